/*
 * Issues the options for registration and discoverable sign-in and checks the answers that come
 * back. Each Begin method returns options for the browser and a Session for the caller to keep;
 * the matching Finish method needs that Session, which can travel as text through Marshal and
 * Parse in between. A Finish method takes the answer apart, ties it to the session's challenge and
 * the configured origins, checks the authenticator's flags, and then settles the key and its
 * signature. The RelyingParty methods are const and share only the configuration, so new counters
 * and keys leave through the returned records.
 */
#include "platform/webauthn/webauthn.h"

#include <cmath>

#include "platform/cbor/cbor.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/webauthn/cose.h"

namespace kestrune::platform::webauthn {

// Defined first because refusal builds the errors below from it, and namespace-scope objects in
// one source file are initialised from top to bottom. Each error made by refusal has its own text
// but still matches this one through errors::Is.
const errors::Error ErrVerificationFailed = errors::New("webauthn: verification failed");

namespace {
errors::Error refusal(std::string_view what) {
  return errors::WithText("webauthn: " + std::string(what), ErrVerificationFailed);
}
}  // namespace

const errors::Error ErrMalformedResponse = refusal("malformed response");
// Defined here, after the error it matches, so it is built after it.
const errors::Error ErrMalformedAuthenticatorData =
    errors::WithText("webauthn: malformed authenticator data", ErrMalformedResponse);
const errors::Error ErrClientDataType = refusal("wrong client data type");
const errors::Error ErrChallengeMismatch = refusal("challenge mismatch");
const errors::Error ErrOriginNotAllowed = refusal("origin not allowed");
const errors::Error ErrCrossOrigin = refusal("cross-origin answer");
const errors::Error ErrRPIDHashMismatch = refusal("relying party id hash mismatch");
const errors::Error ErrUserNotPresent = refusal("user not present");
const errors::Error ErrUserNotVerified = refusal("user not verified");
const errors::Error ErrBackupFlags = refusal("inconsistent backup flags");
const errors::Error ErrAlgorithmNotAllowed = refusal("credential algorithm not allowed");
const errors::Error ErrAttestation = refusal("invalid attestation statement");
const errors::Error ErrBadSignature = refusal("invalid signature");
const errors::Error ErrUserMismatch = refusal("user mismatch");
const errors::Error ErrCredentialMismatch = refusal("credential id mismatch");
// This and ErrInvalidConfig do not match ErrVerificationFailed: they concern stored session text
// and the configuration, not a refused answer.
const errors::Error ErrMalformedSession = errors::New("webauthn: malformed session");
const errors::Error ErrInvalidConfig = errors::New("webauthn: invalid configuration");

namespace {

namespace json = platform::json;
using Kind = cbor::Value::Kind;

constexpr size_t kChallengeBytes = 32;
constexpr std::string_view kPublicKey = "public-key";
constexpr std::string_view kRequired = "required";
constexpr std::string_view kAttestationOU = "Authenticator Attestation";

std::string b64(const Bytes& b) {
  return encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                encoding::Base64::RawURL);
}

// Base64url as browsers write it; trailing padding is tolerated.
std::optional<Bytes> unb64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A decoding error becomes an empty optional so that each caller can choose its own error. With
  // the padding gone, "QQ==" is decoded as "QQ" and gives the single byte 0x41.
  try {
    std::string raw = encoding::Base64Decode(text, encoding::Base64::RawURL);
    return Bytes(raw.begin(), raw.end());
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes sha256(std::span<const uint8_t> data) {
  std::string d = crypto::Sha256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return Bytes(d.begin(), d.end());
}

bool sameBytes(const Bytes& a, const Bytes& b) {
  return crypto::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                   std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The caller passes the error to throw, so the same lookups serve answers with
// ErrMalformedResponse and stored sessions with ErrMalformedSession. The reference points into obj
// and must not outlive it.
const json::Value& member(const json::Value& obj, std::string_view key, const errors::Error& err) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr) throw err;
  return *v;
}

const std::string& textMember(const json::Value& obj, std::string_view key, const errors::Error& err) {
  const json::Value& v = member(obj, key, err);
  if (!v.IsString()) throw err;
  return v.AsString();
}

Bytes binaryMember(const json::Value& obj, std::string_view key, const errors::Error& err) {
  std::optional<Bytes> b = unb64(textMember(obj, key, err));
  if (!b) throw err;
  return *b;
}

// The common frame of both answers: {id, rawId, type, response}.
struct Answer {
  json::Value doc;
  Bytes rawID;
  // Points into doc, so it is usable only while that document lives; a copied Answer would still
  // point into the original.
  const json::Value* response = nullptr;
};

Answer parseAnswer(std::string_view text) {
  Answer a;
  try {
    a.doc = json::Parse(text);
  } catch (const errors::Error&) {
    throw ErrMalformedResponse;
  }
  if (!a.doc.IsObject()) throw ErrMalformedResponse;
  if (textMember(a.doc, "type", ErrMalformedResponse) != kPublicKey) throw ErrMalformedResponse;
  a.rawID = binaryMember(a.doc, "rawId", ErrMalformedResponse);
  Bytes id = binaryMember(a.doc, "id", ErrMalformedResponse);
  // An empty or overlong id counts as malformed, while a well-formed id that differs from rawId is
  // a mismatch. The two are compared as decoded bytes, so padding on one of them makes no
  // difference.
  if (a.rawID.empty() || a.rawID.size() > kMaxCredentialIDBytes) throw ErrMalformedResponse;
  if (id != a.rawID) throw ErrCredentialMismatch;
  a.response = a.doc.Find("response");
  if (a.response == nullptr || !a.response->IsObject()) throw ErrMalformedResponse;
  return a;
}

// Checks the client data and gives its hash.
Bytes checkClientData(const Bytes& raw, std::string_view wantType, const Session& session, const Config& config) {
  json::Value cd;
  try {
    cd = json::Parse(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  } catch (const errors::Error&) {
    throw ErrMalformedResponse;
  }
  if (!cd.IsObject()) throw ErrMalformedResponse;
  if (textMember(cd, "type", ErrMalformedResponse) != wantType) throw ErrClientDataType;
  std::optional<Bytes> challenge = unb64(textMember(cd, "challenge", ErrMalformedResponse));
  // An empty session challenge is refused outright; without that test, a session lacking one would
  // match an answer whose challenge is also empty.
  if (!challenge || session.Challenge.empty() || !sameBytes(*challenge, session.Challenge)) {
    throw ErrChallengeMismatch;
  }
  const std::string& origin = textMember(cd, "origin", ErrMalformedResponse);
  bool allowed = false;
  for (const auto& o : config.Origins) allowed = allowed || o == origin;
  if (!allowed) throw ErrOriginNotAllowed;
  // An absent member counts as false, but one of another type is malformed rather than ignored.
  if (const json::Value* cross = cd.Find("crossOrigin")) {
    if (!cross->IsBool()) throw ErrMalformedResponse;
    if (cross->AsBool()) throw ErrCrossOrigin;
  }
  // The hash is taken over the bytes as received, because the signature covers the hash of that
  // exact text. Writing the JSON anew could change its order or spacing and break verification.
  return sha256(raw);
}

void checkFlags(const AuthenticatorData& ad, const Session& session, const Config& config) {
  Bytes want = sha256(span(config.RPID));
  // The session must have been begun under the currently configured id, so one kept across a
  // change of RPID is refused. std::equal gets no end for RPIDHash, which must therefore hold at
  // least the 32 bytes of want.
  if (session.RPID != config.RPID || !std::equal(want.begin(), want.end(), ad.RPIDHash.begin())) {
    throw ErrRPIDHashMismatch;
  }
  if (!ad.Has(kFlagUserPresent)) throw ErrUserNotPresent;
  // Every ceremony of this relying party asks for user verification.
  if (!ad.Has(kFlagUserVerified)) throw ErrUserNotVerified;
  // A credential cannot be backed up without being eligible for it, so the state flag alone is a
  // contradiction.
  if (ad.Has(kFlagBackupState) && !ad.Has(kFlagBackupEligible)) throw ErrBackupFlags;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Checks a packed statement, whose signature covers the authenticator data followed by the client
// data hash. The certificate branch reads ad.Attested without testing it, so the caller must have
// made sure it is set, as FinishRegistration does.
void verifyPacked(const cbor::Value& stmt, const AuthenticatorData& ad, const Bytes& authData, const Bytes& cdHash,
                  const PublicKey& credentialKey) {
  const cbor::Value* algV = stmt.Find("alg");
  const cbor::Value* sig = stmt.Find("sig");
  std::optional<int64_t> alg = algV ? algV->AsInt() : std::nullopt;
  if (!alg || sig == nullptr || !sig->Is(Kind::Bytes)) throw ErrAttestation;
  Bytes signedData = concat(authData, cdHash);
  const cbor::Value* x5c = stmt.Find("x5c");
  if (x5c == nullptr) {
    // Self attestation: signed by the credential's own key.
    if (*alg != credentialKey.Algorithm()) throw ErrAttestation;
    if (!credentialKey.Verify(signedData, sig->AsBytes())) throw ErrAttestation;
    return;
  }
  // With x5c present, the key in the first certificate made the signature, and alg describes that
  // key instead of the credential's. An empty array is refused rather than treated as self
  // attestation.
  if (!x5c->Is(Kind::Array) || x5c->AsArray().empty() || !x5c->AsArray()[0].Is(Kind::Bytes)) throw ErrAttestation;
  try {
    AttestationCertificate cert = ParseAttestationCertificate(x5c->AsArray()[0].AsBytes(), *alg);
    if (!cert.Key.Verify(signedData, sig->AsBytes())) throw ErrAttestation;
    if (cert.Version != 3 || cert.IsCA || !cert.HasCountry || !cert.HasOrganization || !cert.HasCommonName ||
        cert.OrganizationalUnit != kAttestationOU) {
      throw ErrAttestation;
    }
    // The extension may be absent, but if present it must equal the AAGUID in the authenticator
    // data. Both ranges are given with their ends, so a value of another length fails instead of
    // being compared in part.
    if (cert.AAGUID &&
        !std::equal(cert.AAGUID->begin(), cert.AAGUID->end(), ad.Attested->AAGUID.begin(), ad.Attested->AAGUID.end())) {
      throw ErrAttestation;
    }
  } catch (const errors::Error& err) {
    // The ErrAttestation thrown inside the try block also arrives here and leaves again through
    // the rethrow. An unreadable certificate or unfitting key is turned into that same error.
    if (errors::Is(err, ErrInvalidPublicKey)) throw ErrAttestation;
    throw;
  }
}

bool isDomainString(std::string_view id) {
  if (id.empty() || id.size() > 253) return false;
  size_t start = 0;
  // The <= allows one more round after a final dot: for "example.com." start becomes 12, equal to
  // the size, so the label is empty and the name is refused. Two dots in a row fail the same way.
  // Upper case letters are refused as well, not folded.
  while (start <= id.size()) {
    size_t dot = id.find('.', start);
    std::string_view label = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool isOrigin(std::string_view o) {
  std::string_view rest;
  if (o.starts_with("https://")) {
    rest = o.substr(8);
  } else if (o.starts_with("http://")) {
    rest = o.substr(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.find_first_of("/?#@ ") == std::string_view::npos;
}

void writeDescriptors(json::Writer& w, std::string_view key, const std::vector<Bytes>& ids) {
  w.Key(key);
  w.BeginArray();
  for (const auto& id : ids) {
    w.BeginObject();
    w.Field("type", kPublicKey);
    w.Field("id", b64(id));
    w.EndObject();
  }
  w.EndArray();
}

Bytes newChallenge() {
  std::string c = random::Bytes(kChallengeBytes);
  return Bytes(c.begin(), c.end());
}

}  // namespace

const std::vector<int64_t>& DefaultAlgorithms() {
  // The list is sent in this order as pubKeyCredParams, which browsers read from most to least
  // preferred, so moving an entry can change the kind of key that new credentials get.
  static const std::vector<int64_t> algs = {kAlgES256, kAlgES384, kAlgES512, kAlgRS256, kAlgRS384,
                                            kAlgRS512, kAlgPS256, kAlgPS384, kAlgPS512, kAlgEdDSA};
  return algs;
}

// Two zeros stand for an authenticator that keeps no counter. Otherwise the count has to grow: a
// stored 5 accepts 6 but refuses 5 and 0, so a counter that wrapped round to 0 is refused too.
bool SignCountAcceptable(uint32_t stored, uint32_t asserted) {
  if (stored == 0 && asserted == 0) return true;
  return asserted > stored;
}

std::string Session::Marshal() const {
  json::Writer w;
  w.BeginObject();
  w.Field("challenge", b64(Challenge));
  w.Field("rpId", RPID);
  // Left out when empty, as in a sign-in session. Parse then leaves UserID empty again, so the
  // round trip keeps the difference between the two kinds of session.
  if (!UserID.empty()) w.Field("user_id", b64(UserID));
  w.Key("allowed_credentials");
  w.BeginArray();
  for (const auto& id : AllowedCredentialIDs) w.String(b64(id));
  w.EndArray();
  w.Field("userVerification", UserVerification);
  // Parse does not read extensions or expires; both are written as null.
  w.Key("extensions");
  w.Null();
  if (!CredentialAlgorithms.empty()) {
    w.Key("credParams");
    w.BeginArray();
    for (int64_t alg : CredentialAlgorithms) {
      w.BeginObject();
      w.Field("type", kPublicKey);
      w.Field("alg", static_cast<long long>(alg));
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("expires");
  w.Null();
  w.EndObject();
  return w.Take();
}

Session Session::Parse(std::string_view text) {
  json::Value doc;
  try {
    doc = json::Parse(text);
  } catch (const errors::Error&) {
    throw ErrMalformedSession;
  }
  if (!doc.IsObject()) throw ErrMalformedSession;
  Session s;
  s.Challenge = binaryMember(doc, "challenge", ErrMalformedSession);
  if (s.Challenge.empty()) throw ErrMalformedSession;
  s.RPID = textMember(doc, "rpId", ErrMalformedSession);
  if (doc.Find("user_id")) s.UserID = binaryMember(doc, "user_id", ErrMalformedSession);
  // Unlike user_id and credParams, this member must be present even when it is empty, which
  // matches what Marshal writes.
  const json::Value& allowed = member(doc, "allowed_credentials", ErrMalformedSession);
  if (!allowed.IsArray()) throw ErrMalformedSession;
  for (const auto& id : allowed.AsArray()) {
    std::optional<Bytes> b = id.IsString() ? unb64(id.AsString()) : std::nullopt;
    if (!b) throw ErrMalformedSession;
    s.AllowedCredentialIDs.push_back(*b);
  }
  s.UserVerification = textMember(doc, "userVerification", ErrMalformedSession);
  if (const json::Value* params = doc.Find("credParams")) {
    if (!params->IsArray()) throw ErrMalformedSession;
    for (const auto& p : params->AsArray()) {
      const json::Value* alg = p.Find("alg");
      // COSE algorithm ids are small integers; anything else is not ours.
      double d = alg && alg->IsNumber() ? alg->AsNumber() : 0.5;
      // A missing or non-numeric alg has become 0.5, which fails the whole-number test, so one
      // condition covers these cases and real fractions. NaN fails it as well, and the range limit
      // keeps the cast to int64_t well defined.
      if (d != std::trunc(d) || d < -65536 || d > 65536) throw ErrMalformedSession;
      s.CredentialAlgorithms.push_back(static_cast<int64_t>(d));
    }
  }
  return s;
}

// Refuses a bad configuration at construction, so the other methods can count on a well-formed id
// and at least one origin.
RelyingParty::RelyingParty(Config config) : config_(std::move(config)) {
  if (!isDomainString(config_.RPID)) {
    throw errors::WithText(ErrInvalidConfig.Text() + ": the relying party id " + json::QuoteString(config_.RPID) +
                               " is not a valid domain string",
                           ErrInvalidConfig);
  }
  if (config_.Origins.empty()) {
    throw errors::WithText(ErrInvalidConfig.Text() + ": no origin is allowed", ErrInvalidConfig);
  }
  for (const auto& o : config_.Origins) {
    if (!isOrigin(o)) {
      throw errors::WithText(ErrInvalidConfig.Text() + ": " + json::QuoteString(o) + " is not an origin",
                             ErrInvalidConfig);
    }
  }
}

Begun RelyingParty::BeginRegistration(const UserEntity& user, const std::vector<Bytes>& exclude) const {
  Begun out;
  out.Session.Challenge = newChallenge();
  out.Session.RPID = config_.RPID;
  out.Session.UserID = user.ID;
  out.Session.UserVerification = std::string(kRequired);
  // Kept in the session so that FinishRegistration checks the new key against what was really
  // offered, even if the default list changes between the two calls.
  out.Session.CredentialAlgorithms = DefaultAlgorithms();

  json::Writer w;
  w.BeginObject();
  w.Key("publicKey");
  w.BeginObject();
  w.Key("rp");
  w.BeginObject();
  w.Field("name", config_.RPDisplayName);
  w.Field("id", config_.RPID);
  w.EndObject();
  w.Key("user");
  w.BeginObject();
  w.Field("name", user.Name);
  w.Field("displayName", user.DisplayName);
  w.Field("id", b64(user.ID));
  w.EndObject();
  w.Field("challenge", b64(out.Session.Challenge));
  w.Key("pubKeyCredParams");
  w.BeginArray();
  for (int64_t alg : out.Session.CredentialAlgorithms) {
    w.BeginObject();
    w.Field("type", kPublicKey);
    w.Field("alg", static_cast<long long>(alg));
    w.EndObject();
  }
  w.EndArray();
  // The count goes out in the duration's own unit, and browsers read timeout as milliseconds.
  w.Field("timeout", static_cast<long long>(config_.RegistrationTimeout.count()));
  if (!exclude.empty()) writeDescriptors(w, "excludeCredentials", exclude);
  w.Key("authenticatorSelection");
  w.BeginObject();
  // A resident key is kept on the authenticator together with its user handle.
  // BeginDiscoverableLogin depends on this, since its options name no credential.
  w.Field("requireResidentKey", true);
  w.Field("residentKey", kRequired);
  w.Field("userVerification", kRequired);
  w.EndObject();
  w.Field("attestation", "none");
  w.EndObject();
  w.EndObject();
  out.OptionsJSON = w.Take();
  return out;
}

Begun RelyingParty::BeginDiscoverableLogin() const {
  Begun out;
  // UserID, AllowedCredentialIDs and CredentialAlgorithms stay empty because the account is not
  // known until the answer brings a user handle.
  out.Session.Challenge = newChallenge();
  out.Session.RPID = config_.RPID;
  out.Session.UserVerification = std::string(kRequired);

  json::Writer w;
  w.BeginObject();
  w.Key("publicKey");
  w.BeginObject();
  w.Field("challenge", b64(out.Session.Challenge));
  w.Field("timeout", static_cast<long long>(config_.LoginTimeout.count()));
  w.Field("rpId", config_.RPID);
  w.Field("userVerification", kRequired);
  w.EndObject();
  w.EndObject();
  out.OptionsJSON = w.Take();
  return out;
}

CredentialRecord RelyingParty::FinishRegistration(const UserEntity& user, const Session& session,
                                                  std::string_view response) const {
  // Compared before the answer is parsed, so a registration begun for one user cannot be finished
  // for another. The separate test for empty also turns away sign-in sessions, even when user.ID
  // is empty too.
  if (session.UserID.empty() || session.UserID != user.ID) throw ErrUserMismatch;
  Answer a = parseAnswer(response);
  Bytes clientData = binaryMember(*a.response, "clientDataJSON", ErrMalformedResponse);
  Bytes attestationObject = binaryMember(*a.response, "attestationObject", ErrMalformedResponse);
  Bytes cdHash = checkClientData(clientData, "webauthn.create", session, config_);

  cbor::Value att;
  try {
    att = cbor::Decode(attestationObject);
  } catch (const errors::Error&) {
    throw ErrMalformedResponse;
  }
  const cbor::Value* fmt = att.Find("fmt");
  const cbor::Value* stmt = att.Find("attStmt");
  const cbor::Value* authDataV = att.Find("authData");
  if (!fmt || !fmt->Is(Kind::Text) || !stmt || !stmt->Is(Kind::Map) || !authDataV || !authDataV->Is(Kind::Bytes)) {
    throw ErrMalformedResponse;
  }
  // This refers into att, which must stay alive until verifyPacked is done. The raw bytes are
  // needed beside the parsed form because the signature is made over them.
  const Bytes& authData = authDataV->AsBytes();
  AuthenticatorData ad = ParseAuthenticatorData(authData);
  checkFlags(ad, session, config_);
  // Must come before the uses of ad.Attested below, including those in verifyPacked.
  if (!ad.Attested) throw ErrMalformedResponse;
  if (ad.Attested->CredentialID != a.rawID) throw ErrCredentialMismatch;

  // PublicKey has no default constructor, so the optional lets it be built inside the try block
  // and used after it.
  std::optional<PublicKey> key;
  try {
    key.emplace(PublicKey::ParseCOSE(ad.Attested->PublicKey));
  } catch (const errors::Error& err) {
    if (errors::Is(err, ErrInvalidPublicKey)) throw ErrMalformedResponse;
    throw;
  }
  // An empty list in the session allows no algorithm at all, so such a registration ends here.
  bool asked = false;
  for (int64_t alg : session.CredentialAlgorithms) asked = asked || alg == key->Algorithm();
  if (!asked) throw ErrAlgorithmNotAllowed;

  if (fmt->AsText() == "none") {
    // The format "none" makes no claim, so its statement has to be an empty map; content in it is
    // refused, not skipped.
    if (!stmt->AsMap().empty()) throw ErrAttestation;
  } else if (fmt->AsText() == "packed") {
    verifyPacked(*stmt, ad, authData, cdHash, *key);
  } else {
    throw ErrAttestation;
  }
  return CredentialRecord{ad.Attested->CredentialID, ad.Attested->PublicKey, ad.SignCount, ad.Flags};
}

LoginResult RelyingParty::FinishDiscoverableLogin(const Session& session, std::string_view response,
                                                  const DiscoverableHandler& handler) const {
  Answer a = parseAnswer(response);
  Bytes clientData = binaryMember(*a.response, "clientDataJSON", ErrMalformedResponse);
  Bytes authData = binaryMember(*a.response, "authenticatorData", ErrMalformedResponse);
  Bytes signature = binaryMember(*a.response, "signature", ErrMalformedResponse);
  // A discoverable sign-in names its account only through the handle.
  const json::Value* handleV = a.response->Find("userHandle");
  if (handleV == nullptr || !handleV->IsString()) throw ErrUserMismatch;
  std::optional<Bytes> handle = unb64(handleV->AsString());
  if (!handle || handle->empty()) throw ErrUserMismatch;

  // The handler supplies the stored public key, so it has to run before the challenge and
  // signature can be checked. At this point both ids are unproven claims, and a call to it does
  // not mean that the sign-in succeeds.
  auto [user, credential] = handler(a.rawID, *handle);
  // The handler's result is compared with what the answer named, so a lookup that returns another
  // account or credential stops here.
  if (user.ID != *handle) throw ErrUserMismatch;
  if (credential.ID != a.rawID) throw ErrCredentialMismatch;

  Bytes cdHash = checkClientData(clientData, "webauthn.get", session, config_);
  AuthenticatorData ad = ParseAuthenticatorData(authData);
  checkFlags(ad, session, config_);
  // Backup eligibility is fixed when a credential is created, so a difference from the record is
  // refused. The backup state may change between sign-ins and is not compared.
  if (ad.Has(kFlagBackupEligible) != credential.BackupEligible()) throw ErrBackupFlags;

  std::optional<PublicKey> key;
  try {
    key.emplace(PublicKey::ParseCOSE(credential.PublicKey));
  } catch (const errors::Error& err) {
    // A stored key that cannot be read cannot confirm the signature, so the sign-in ends with the
    // same error as a failed verification.
    if (errors::Is(err, ErrInvalidPublicKey)) throw ErrBadSignature;
    throw;
  }
  if (!key->Verify(concat(authData, cdHash), signature)) throw ErrBadSignature;

  // Copied only after the signature has held, because until then the counter and flags are
  // unproven. They reach the caller in the returned record; nothing is saved here.
  credential.SignCount = ad.SignCount;
  credential.Flags = ad.Flags;
  return LoginResult{std::move(user), std::move(credential)};
}

}  // namespace kestrune::platform::webauthn
