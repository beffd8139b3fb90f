/*
 * Runs the relying party against a software authenticator, with no browser involved. The path is
 * the same for registration and sign-in: a begin call yields options and a session, the
 * authenticator turns the options and an origin into an answer, and the finish call checks that
 * answer against the session. Refusals are provoked by a tweak that alters one answer before it is
 * finished, and are then matched by sentinel. An answer is bound to the challenge of its begin
 * call, so options and session must come from the same Begun.
 */
#include "platform/webauthn/webauthn.h"

#include <gtest/gtest.h>

#include "platform/cbor/cbor.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/webauthn/cose.h"
#include "platform/webauthn/testsupport/authenticator.h"

namespace kestrune::platform::webauthn {
namespace {

using testsupport::Answer;
using testsupport::Authenticator;

// This is the second entry of the configured origins, so an answer made from it passes only if the
// whole list is searched.
constexpr std::string_view kOrigin = "https://cms.example.com";

Config config() { return Config{"cms.example.com", "Kestrune", {"https://admin.example.com", std::string(kOrigin)}}; }

// The handle's leading zero bytes must survive encoding: 0, 0, 0, 7 becomes "AAAABw" in the
// options and has to come back as the same four bytes.
UserEntity ada() { return UserEntity{{0, 0, 0, 7}, "ada", "Ada"}; }

// Unpadded URL-safe base64, the form in which WebAuthn's JSON carries binary values.
std::string b64(const Bytes& b) {
  return encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                encoding::Base64::RawURL);
}

// Returns the thrown error by value so that a test can match it after the call has unwound. A call
// that throws nothing gives a default error, and an exception of another type is not caught here
// and fails the test by itself.
errors::Error caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& err) {
    return err;
  }
  return {};
}

// A registered credential and the relying party that took it.
struct Registered {
  // The constructor body uses both rp and authenticator to fill record, which it can do because
  // members are initialised before the body runs.
  RelyingParty rp{config()};
  Authenticator authenticator;
  CredentialRecord record;

  explicit Registered(int64_t alg = kAlgES256, uint8_t flags = kFlagUserPresent | kFlagUserVerified)
      : authenticator(alg) {
    // The flags must be set before Register, since the record takes its flags from that answer and
    // later sign-ins are compared with them.
    authenticator.SetBaseFlags(flags);
    Begun b = rp.BeginRegistration(ada(), {});
    record = rp.FinishRegistration(ada(), b.Session, authenticator.Register(b.OptionsJSON, kOrigin));
  }

  // The handler ignores the id and handle it is given and returns ada with the stored record
  // whatever was asked. A mismatch must therefore be found by the finish step itself, not by the
  // lookup. It captures this, so the Registered object must outlive it.
  DiscoverableHandler handler() const {
    return [this](const Bytes&, const Bytes&) { return std::make_pair(ada(), record); };
  }
};

TEST(RelyingParty, RegistersAndSignsInWithEachKeyKindAndAttestationForm) {
  struct Case {
    int64_t alg;
    std::string format;
  };
  for (const Case& c : std::vector<Case>{{kAlgES256, "none"},
                                         {kAlgES256, "packed"},
                                         {kAlgEdDSA, "none"},
                                         {kAlgEdDSA, "packed"},
                                         {kAlgRS256, "packed"},
                                         {kAlgEdDSA, "packed-x5c"},
                                         {kAlgES384, "none"}}) {
    SCOPED_TRACE(std::to_string(c.alg) + " " + c.format);
    RelyingParty rp(config());
    Authenticator a(c.alg);
    Begun reg = rp.BeginRegistration(ada(), {});
    // The session travels as text between the two steps.
    Session session = Session::Parse(reg.Session.Marshal());
    CredentialRecord rec = rp.FinishRegistration(ada(), session, a.Register(reg.OptionsJSON, kOrigin, [&](Answer& x) {
      // "packed-x5c" is a label of this table only. The statement's format is "packed" in both
      // cases, and setting CertificateOU is what asks for a certificate.
      x.Format = c.format == "packed-x5c" ? "packed" : c.format;
      if (c.format == "packed-x5c") x.CertificateOU = "Authenticator Attestation";
    }));
    EXPECT_EQ(rec.ID, a.CredentialID());
    EXPECT_EQ(rec.PublicKey, a.PublicKeyCOSE());
    EXPECT_EQ(rec.SignCount, 0u);
    EXPECT_TRUE(rec.UserPresent());
    EXPECT_TRUE(rec.UserVerified());
    // The authenticator learnt the handle from the creation options, so this checks that the user
    // id came through their encoding intact.
    EXPECT_EQ(a.UserHandle(), ada().ID);

    Begun login = rp.BeginDiscoverableLogin();
    // Filled by the handler below, to show that it receives the raw id and handle of the answer
    // already decoded.
    Bytes seenID, seenHandle;
    // Signs in from the other configured origin than the one used to register: a credential
    // belongs to the relying party id, not to one origin.
    LoginResult r = rp.FinishDiscoverableLogin(Session::Parse(login.Session.Marshal()),
                                               a.Assert(login.OptionsJSON, "https://admin.example.com"),
                                               [&](const Bytes& id, const Bytes& handle) {
                                                 seenID = id;
                                                 seenHandle = handle;
                                                 return std::make_pair(ada(), rec);
                                               });
    EXPECT_EQ(seenID, a.CredentialID());
    EXPECT_EQ(seenHandle, ada().ID);
    EXPECT_EQ(r.User.ID, ada().ID);
    // The result carries the asserted counter, 1 after the first sign-in, while rec still holds 0.
    // Storing the new value is left to the caller.
    EXPECT_EQ(r.Credential.SignCount, 1u);
    // An exact comparison, so a leftover attested-credential bit from registration would fail
    // here.
    EXPECT_EQ(r.Credential.Flags, kFlagUserPresent | kFlagUserVerified);
  }
}

TEST(RelyingParty, EachRegistrationCheckRefusesItsOwnBrokenField) {
  struct Case {
    std::string name;
    testsupport::Tweak tweak;
    // The sentinel for this one check. The loop also requires it to match ErrVerificationFailed,
    // so a sentinel that comes from authenticator data parsing must match the general error too.
    errors::Error want;
  };
  std::vector<Case> cases = {
      {"client data type of a sign-in", [](Answer& a) { a.Type = "webauthn.get"; }, ErrClientDataType},
      {"another challenge", [](Answer& a) { a.Challenge = "AAAA"; }, ErrChallengeMismatch},
      {"an origin not configured", [](Answer& a) { a.Origin = "https://evil.example.com"; }, ErrOriginNotAllowed},
      {"the origin with a trailing slash", [](Answer& a) { a.Origin = std::string(kOrigin) + "/"; },
       ErrOriginNotAllowed},
      {"made in a cross-origin frame", [](Answer& a) { a.CrossOrigin = true; }, ErrCrossOrigin},
      {"signed for another relying party id", [](Answer& a) { a.RPID = "example.com"; }, ErrRPIDHashMismatch},
      {"user not present", [](Answer& a) { a.Flags &= ~kFlagUserPresent; }, ErrUserNotPresent},
      {"user not verified", [](Answer& a) { a.Flags &= ~kFlagUserVerified; }, ErrUserNotVerified},
      {"backed up but not eligible", [](Answer& a) { a.Flags |= kFlagBackupState; }, ErrBackupFlags},
      {"no attested credential", [](Answer& a) { a.Flags &= ~kFlagAttestedCredential; }, ErrMalformedResponse},
      {"bytes after the key", [](Answer& a) { a.TrailingData = {0x00}; }, ErrMalformedAuthenticatorData},
      {"answer id not the attested credential",
       [](Answer& a) {
         a.CredentialID = {1, 2, 3};
       },
       ErrCredentialMismatch},
      {"packed statement with a broken signature",
       [](Answer& a) {
         a.Format = "packed";
         a.BreakSignature = true;
       },
       ErrAttestation},
      {"packed statement naming another algorithm",
       [](Answer& a) {
         a.Format = "packed";
         // RS256 is among the algorithms the options ask for, so the refusal must come from the
         // statement disagreeing with the key and not from the list of allowed algorithms.
         a.AttestationAlg = kAlgRS256;
       },
       ErrAttestation},
      {"an attestation format not supported", [](Answer& a) { a.Format = "fido-u2f"; }, ErrAttestation},
      {"a certificate statement with a broken signature",
       [](Answer& a) {
         a.Format = "packed";
         a.CertificateOU = "Authenticator Attestation";
         a.BreakSignature = true;
       },
       ErrAttestation},
      {"a certificate of another organizational unit",
       [](Answer& a) {
         a.Format = "packed";
         // The standard fixes the organizational unit of a packed attestation certificate to the
         // text "Authenticator Attestation", so a properly signed statement is still refused here.
         a.CertificateOU = "Sales";
       },
       ErrAttestation},
      {"a certificate authority's certificate",
       [](Answer& a) {
         a.Format = "packed";
         a.CertificateOU = "Authenticator Attestation";
         a.CertificateIsCA = true;
       },
       ErrAttestation},
      {"a certificate statement naming an algorithm its key does not have",
       [](Answer& a) {
         a.Format = "packed";
         a.CertificateOU = "Authenticator Attestation";
         a.AttestationAlg = kAlgEdDSA;
       },
       ErrAttestation},
  };
  RelyingParty rp(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticator a;
    Begun b = rp.BeginRegistration(ada(), {});
    // Made outside caught, so that an error thrown by the authenticator helper is not taken for a
    // refusal by the relying party.
    std::string answer = a.Register(b.OptionsJSON, kOrigin, c.tweak);
    errors::Error err = caught([&] { rp.FinishRegistration(ada(), b.Session, answer); });
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    EXPECT_TRUE(errors::Is(err, ErrVerificationFailed)) << err.Text();
    // The same answer, untouched, passes: only the broken field refused it.
    Authenticator honest;
    Begun again = rp.BeginRegistration(ada(), {});
    EXPECT_NO_THROW(rp.FinishRegistration(ada(), again.Session, honest.Register(again.OptionsJSON, kOrigin)));
  }
}

TEST(RelyingParty, RegistrationRefusesAnotherUsersSessionAndAnUnaskedAlgorithm) {
  RelyingParty rp(config());
  Authenticator a;
  Begun b = rp.BeginRegistration(ada(), {});
  std::string answer = a.Register(b.OptionsJSON, kOrigin);
  // The session carries only the user's handle, not the name, so it is the last byte, 8 against 7,
  // that tells bob from ada.
  UserEntity bob{{0, 0, 0, 8}, "bob", "Bob"};
  EXPECT_TRUE(errors::Is(caught([&] { rp.FinishRegistration(bob, b.Session, answer); }), ErrUserMismatch));

  // Only the algorithm list differs from the session that fits the answer; challenge and user
  // still match. The refusal shows that the list is read from the session and not from
  // DefaultAlgorithms.
  Session onlyRSA = b.Session;
  onlyRSA.CredentialAlgorithms = {kAlgRS256};
  EXPECT_TRUE(errors::Is(caught([&] { rp.FinishRegistration(ada(), onlyRSA, answer); }), ErrAlgorithmNotAllowed));
}

TEST(RelyingParty, EachSignInCheckRefusesItsOwnBrokenField) {
  struct Case {
    std::string name;
    testsupport::Tweak tweak;
    errors::Error want;
  };
  std::vector<Case> cases = {
      {"client data type of a registration", [](Answer& a) { a.Type = "webauthn.create"; }, ErrClientDataType},
      {"another challenge", [](Answer& a) { a.Challenge = "AAAA"; }, ErrChallengeMismatch},
      {"an origin not configured", [](Answer& a) { a.Origin = "http://cms.example.com"; }, ErrOriginNotAllowed},
      {"made in a cross-origin frame", [](Answer& a) { a.CrossOrigin = true; }, ErrCrossOrigin},
      {"signed for another relying party id", [](Answer& a) { a.RPID = "other.example.com"; }, ErrRPIDHashMismatch},
      {"user not present", [](Answer& a) { a.Flags &= ~kFlagUserPresent; }, ErrUserNotPresent},
      {"user not verified", [](Answer& a) { a.Flags &= ~kFlagUserVerified; }, ErrUserNotVerified},
      {"became backup eligible", [](Answer& a) { a.Flags |= kFlagBackupEligible; }, ErrBackupFlags},
      {"a broken signature", [](Answer& a) { a.BreakSignature = true; }, ErrBadSignature},
      {"no user handle", [](Answer& a) { a.UserHandle.clear(); }, ErrUserMismatch},
      {"another user's handle",
       [](Answer& a) {
         a.UserHandle = {0, 0, 0, 8};
       },
       ErrUserMismatch},
      {"another credential id",
       [](Answer& a) {
         // The handler still returns the registered record, so the refusal has to come from
         // comparing the answer's id with that record's.
         a.CredentialID = {9, 9, 9};
       },
       ErrCredentialMismatch},
  };
  // One registration serves all the cases. Its record is not updated between sign-ins and keeps a
  // counter of 0, while each case gets a new challenge.
  Registered r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begun b = r.rp.BeginDiscoverableLogin();
    std::string answer = r.authenticator.Assert(b.OptionsJSON, kOrigin, c.tweak);
    errors::Error err = caught([&] { r.rp.FinishDiscoverableLogin(b.Session, answer, r.handler()); });
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    EXPECT_TRUE(errors::Is(err, ErrVerificationFailed)) << err.Text();
  }
  // An untouched answer from the same authenticator must still pass after all the tweaks, which
  // shows that a tweak lasts for one answer only.
  Begun b = r.rp.BeginDiscoverableLogin();
  EXPECT_NO_THROW(r.rp.FinishDiscoverableLogin(b.Session, r.authenticator.Assert(b.OptionsJSON, kOrigin), r.handler()));
}

TEST(RelyingParty, SignInKeepsBackupEligibilityAndPassesHandlerErrorsOn) {
  // The stored record now has the backup-eligible bit set, the reverse of the "became backup
  // eligible" case above, so losing the bit can be tried as well.
  Registered eligible(kAlgES256, kFlagUserPresent | kFlagUserVerified | kFlagBackupEligible);
  Begun b = eligible.rp.BeginDiscoverableLogin();
  // The backup state may change; eligibility may not.
  LoginResult res = eligible.rp.FinishDiscoverableLogin(
      b.Session, eligible.authenticator.Assert(b.OptionsJSON, kOrigin, [](Answer& a) { a.Flags |= kFlagBackupState; }),
      eligible.handler());
  EXPECT_TRUE(res.Credential.BackupState());
  b = eligible.rp.BeginDiscoverableLogin();
  std::string lost =
      eligible.authenticator.Assert(b.OptionsJSON, kOrigin, [](Answer& a) { a.Flags &= ~kFlagBackupEligible; });
  EXPECT_TRUE(errors::Is(caught([&] { eligible.rp.FinishDiscoverableLogin(b.Session, lost, eligible.handler()); }),
                         ErrBackupFlags));

  const errors::Error unknown = errors::New("unknown credential");
  b = eligible.rp.BeginDiscoverableLogin();
  std::string answer = eligible.authenticator.Assert(b.OptionsJSON, kOrigin);
  errors::Error err = caught([&] {
    eligible.rp.FinishDiscoverableLogin(
        b.Session, answer,
        [&](const Bytes&, const Bytes&) -> std::pair<UserEntity, CredentialRecord> { throw unknown; });
  });
  // Compared for equality rather than with errors::Is, because an error wrapped on its way out
  // would still match there.
  EXPECT_EQ(err, unknown);
}

TEST(RelyingParty, MalformedAnswersAreRefusedAsSuch) {
  Registered r;
  Begun b = r.rp.BeginDiscoverableLogin();
  std::string good = r.authenticator.Assert(b.OptionsJSON, kOrigin);
  json::Value doc = json::Parse(good);
  // Drops one member from the inner response object of a good answer. The lookup of "response" is
  // not checked, which holds because doc is always parsed from a complete answer.
  auto without = [&](std::string_view key) {
    json::Value d = doc;
    d.MutableObject().find("response")->second.MutableObject().erase(std::string(key));
    return json::Marshal(d);
  };
  for (const std::string& answer : {std::string("not json"), std::string("[]"), std::string(R"({"type":"public-key"})"),
                                    without("clientDataJSON"), without("authenticatorData"), without("signature"),
                                    std::string(R"({"id":"AQ","rawId":"AQ","type":"other","response":{}})"),
                                    std::string(R"({"id":"!!","rawId":"!!","type":"public-key","response":{}})")}) {
    SCOPED_TRACE(answer);
    errors::Error err = caught([&] { r.rp.FinishDiscoverableLogin(b.Session, answer, r.handler()); });
    EXPECT_TRUE(errors::Is(err, ErrMalformedResponse)) << err.Text();
  }
}

TEST(RelyingParty, OptionsFollowTheStandardsJSONForms) {
  RelyingParty rp(config());
  Begun reg = rp.BeginRegistration(ada(), {{1, 2, 3}, {4, 5}});
  json::Value o = json::Parse(reg.OptionsJSON);
  const json::Value& pk = *o.Find("publicKey");
  // These comparisons are on marshalled text, so they depend on member order as well as values:
  // the expected strings list their names alphabetically.
  EXPECT_EQ(json::Marshal(*pk.Find("rp")), R"({"id":"cms.example.com","name":"Kestrune"})");
  EXPECT_EQ(json::Marshal(*pk.Find("user")), R"({"displayName":"Ada","id":"AAAABw","name":"ada"})");
  // The bytes 1, 2, 3 encode to "AQID" and 4, 5 to "BAU" without padding.
  EXPECT_EQ(json::Marshal(*pk.Find("excludeCredentials")),
            R"([{"id":"AQID","type":"public-key"},{"id":"BAU","type":"public-key"}])");
  EXPECT_EQ(json::Marshal(*pk.Find("authenticatorSelection")),
            R"({"requireResidentKey":true,"residentKey":"required","userVerification":"required"})");
  EXPECT_EQ(pk.Find("attestation")->AsString(), "none");
  EXPECT_EQ(pk.Find("timeout")->AsNumber(), 300000);
  std::vector<double> algs;
  for (const auto& p : pk.Find("pubKeyCredParams")->AsArray()) {
    EXPECT_EQ(p.Find("type")->AsString(), "public-key");
    algs.push_back(p.Find("alg")->AsNumber());
  }
  // Order matters, since a browser takes the list as an order of preference: ES256 (-7) comes
  // first and EdDSA (-8) last.
  EXPECT_EQ(algs, (std::vector<double>{-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}));
  EXPECT_EQ(pk.Find("challenge")->AsString(), b64(reg.Session.Challenge));
  EXPECT_EQ(reg.Session.Challenge.size(), 32u);
  // With nothing to exclude the member is left out altogether, not sent as an empty array.
  EXPECT_EQ(rp.BeginRegistration(ada(), {}).OptionsJSON.find("excludeCredentials"), std::string::npos);

  Begun login = rp.BeginDiscoverableLogin();
  json::Value lo = json::Parse(login.OptionsJSON);
  const json::Value& lk = *lo.Find("publicKey");
  EXPECT_EQ(lk.Find("allowCredentials"), nullptr);
  EXPECT_EQ(lk.Find("userVerification")->AsString(), "required");
  EXPECT_EQ(lk.Find("rpId")->AsString(), "cms.example.com");
  EXPECT_EQ(lk.Find("timeout")->AsNumber(), 300000);
  // Two begin calls must not share a challenge, otherwise an answer to one would also fit the
  // other.
  EXPECT_NE(login.Session.Challenge, rp.BeginDiscoverableLogin().Session.Challenge);
}

TEST(RelyingParty, SessionsSurviveTheirTextAndRefuseGarbage) {
  RelyingParty rp(config());
  Session s = rp.BeginRegistration(ada(), {}).Session;
  Session back = Session::Parse(s.Marshal());
  EXPECT_EQ(back.Challenge, s.Challenge);
  EXPECT_EQ(back.RPID, "cms.example.com");
  EXPECT_EQ(back.UserID, ada().ID);
  EXPECT_EQ(back.UserVerification, "required");
  EXPECT_EQ(back.CredentialAlgorithms, DefaultAlgorithms());
  EXPECT_TRUE(back.AllowedCredentialIDs.empty());
  std::string hugeAlg = s.Marshal();
  // The first credential parameter's algorithm, far beyond any COSE id.
  hugeAlg.replace(hugeAlg.find(R"("alg":-7)"), 8, R"("alg":1e300)");
  for (std::string_view bad :
       {std::string_view(""), std::string_view("{"), std::string_view("[]"), std::string_view(R"({"challenge":"!!"})"),
        std::string_view(R"({"rpId":"x"})"), std::string_view(hugeAlg)}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(errors::Is(caught([&] { Session::Parse(bad); }), ErrMalformedSession));
  }
}

TEST(RelyingParty, RefusesConfigurationsABrowserCouldNeverMeet) {
  struct Case {
    std::string name;
    Config c;
  };
  // Each entry breaks one part of a configuration that is otherwise acceptable, so the error can
  // be put down to that part.
  std::vector<Case> cases = {
      {"no origin", {"cms.example.com", "K", {}}},
      {"empty id", {"", "K", {"https://cms.example.com"}}},
      {"upper case id", {"CMS.example.com", "K", {"https://cms.example.com"}}},
      {"id with a port", {"cms.example.com:443", "K", {"https://cms.example.com"}}},
      {"id with an empty label", {"cms..example.com", "K", {"https://cms.example.com"}}},
      {"origin with a path", {"cms.example.com", "K", {"https://cms.example.com/admin"}}},
      {"origin of another scheme", {"cms.example.com", "K", {"ftp://cms.example.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = caught([&] { RelyingParty rp(c.c); });
    EXPECT_TRUE(errors::Is(err, ErrInvalidConfig)) << err.Text();
  }
  // Plain http is accepted for localhost, and a port may appear in an origin although it is
  // refused in the id.
  EXPECT_NO_THROW(RelyingParty(Config{"localhost", "K", {"http://localhost:8080"}}));
}

TEST(SignCount, IncreasesOnceEitherSideCounts) {
  struct Case {
    uint32_t stored, asserted;
    bool ok;
  };
  // With 0 on both sides nothing is counted and the answer passes. From 5 only a greater value
  // such as 6 will do, so 5 again is refused. A counter that falls back to 0 is refused too, even
  // from UINT32_MAX, where it could have wrapped.
  for (const Case& c : std::vector<Case>{{0, 0, true},
                                         {0, 7, true},
                                         {5, 6, true},
                                         {5, 5, false},
                                         {5, 4, false},
                                         {7, 0, false},
                                         {UINT32_MAX, 0, false}}) {
    EXPECT_EQ(SignCountAcceptable(c.stored, c.asserted), c.ok) << c.stored << " -> " << c.asserted;
  }
}

}  // namespace
}  // namespace kestrune::platform::webauthn
