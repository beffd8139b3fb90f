/*
 * Checks session tokens from signing to HTTP refusal, then the cookie writer and reader they
 * travel through. Most token tests build a Fixture, which ties an Auth to a settable clock and a
 * revocation store that can be told to fail and counts the questions put to it. Tokens come either
 * from Encode or from signed_token, which signs hand-written JSON, so a test can present headers
 * and claims that Encode would not write. The middleware tests run a real request through a test
 * server; the cookie tests call the functions directly.
 */
#include "api/pkg/authtoken/authtoken.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>

#include "api/middleware/testsupport/accounts.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/text/text.h"
#include "testsupport/http_client.h"

namespace kestrune::api::pkg::authtoken {
namespace {

namespace encoding = platform::encoding;
namespace httptest = platform::http::testing;
using platform::timeutil::FakeClock;
using platform::timeutil::Time;

// Shared by the Fixture's Auth and signed_token, so hand-built tokens pass the signature check
// unless a case passes another secret.
const std::string kSecret = "a secret of the test";
// 2026-03-01T10:00:00.5Z: half a second into a whole second.
const Time kNow = Time::FromUnix(1772359200, 500000000);

// Encodes one token segment: the URL alphabet without "=" padding, the form Decode expects.
std::string seg(std::string_view json) { return encoding::Base64Encode(json, encoding::Base64::RawURL); }

// Signs the two JSON texts exactly as given, valid or not. The HMAC covers the encoded
// "header.claims" text, not the raw JSON, so a refusal of such a token comes from its content and
// not from a bad signature, unless secret differs.
std::string signed_token(std::string_view header_json, std::string_view claims_json,
                         const std::string& secret = kSecret) {
  std::string input = seg(header_json) + "." + seg(claims_json);
  return input + "." + encoding::Base64Encode(platform::crypto::HmacSha256(secret, input), encoding::Base64::RawURL);
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// The order of the members matters: they are initialised top to bottom, and auth's initialiser
// reads store and clock. Each test makes its own Fixture, so revocations and question counts do
// not carry over.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
  std::shared_ptr<testsupport::Revocations> store = std::make_shared<testsupport::Revocations>();
  std::shared_ptr<Auth> auth =
      std::make_shared<Auth>(kSecret, std::initializer_list<Option>{WithRevocationStore(store), WithClock(clock)});
  // An expiry delta seconds from kNow's whole second, as text to splice into JSON: exp(60) is
  // "1772359260". Because it is text, a case can append ".9" or put quotes around it.
  std::string exp(int64_t delta) const { return std::to_string(kNow.Unix() + delta); }
};

TEST(AuthToken, EncodeWritesTheTokenFormat) {
  Fixture f;
  Claims in{{"user_id", 7}, {"token_version", 3}};
  std::string token = f.auth->Encode(in);

  auto parts = platform::text::Split(token, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  std::string claims = encoding::Base64Decode(parts[1], encoding::Base64::RawURL);
  std::string jti;
  // The pattern fixes the whole payload: no blanks, and the keys in alphabetical order rather than
  // the order given. The two nullptr arguments skip the digit groups, so just the third group, the
  // id, is captured.
  ASSERT_TRUE(re2::RE2::FullMatch(
      claims, R"re(\{"exp":(\d+),"iat":(\d+),"jti":"([A-Z2-7]{26})","token_version":3,"user_id":7\})re", nullptr,
      nullptr, &jti))
      << claims;
  // 24 hours are 86400 seconds, so exp is 1772445600. The half second in kNow must not show up in
  // either number.
  EXPECT_NE(claims.find("\"exp\":" + std::to_string(kNow.Unix() + 86400) + ","), std::string::npos);
  EXPECT_NE(claims.find("\"iat\":" + std::to_string(kNow.Unix()) + ","), std::string::npos);
  // An HMAC-SHA256 is 32 bytes; unpadded base64 writes 30 of them as 40 characters and the last 2
  // as 3 more.
  EXPECT_EQ(parts[2].size(), 43u);
  // The caller's map is left alone.
  EXPECT_EQ(in.size(), 2u);

  Claims out = f.auth->Decode(platform::context::Background(), token);
  EXPECT_EQ(out.at("user_id"), platform::json::Value(7));
  EXPECT_EQ(out.at("jti").AsString(), jti);
  // The claims are the same and the test does not move the clock, so the random jti is what has to
  // make the two tokens differ.
  EXPECT_NE(f.auth->Encode(in), token) << "every token gets a fresh id";
}

// A given exp must survive: 2000000000 lies beyond the default of now plus 24 hours, so an
// overwritten value would show.
TEST(AuthToken, EncodeKeepsPresentClaims) {
  Fixture f;
  std::string token = f.auth->Encode(Claims{{"exp", 2000000000}});
  Claims out = f.auth->Decode(platform::context::Background(), token);
  EXPECT_EQ(out.at("exp"), platform::json::Value(2000000000));
  EXPECT_TRUE(out.contains("iat"));
  EXPECT_TRUE(out.contains("jti"));
  // NaN has no JSON form, which makes it a claim that cannot be written.
  EXPECT_THROW(f.auth->Encode(Claims{{"x", std::nan("")}}), platform::errors::Error);
}

// Each case differs from an acceptable token in one respect, so the error it gets points at one
// check.
TEST(AuthToken, DecodeRefusals) {
  Fixture f;
  // The entry's expiry is kNow itself, and the "jti revoked" case still expects the id to count as
  // revoked.
  f.store->Revoke(platform::context::Background(), "REVOKEDID", kNow);
  std::string valid_claims = R"({"exp":)" + f.exp(60) + R"(,"jti":"OK","user_id":1})";
  // The accepted token itself, with no padding in it; several cases below are made by cutting or
  // extending it, and "padded base64" adds a "=" after its header.
  std::string padded = signed_token(kHeader, valid_claims);
  struct Case {
    std::string name;
    std::string token;
    errors::Error want;  // nil: valid
  };
  // The time cases pin whole-second comparison. With the clock at 1772359200.5, an exp of
  // 1772359200 is expired and 1772359201 is valid. An exp of 1772359200.9 is cut to 1772359200 and
  // refused, although it would still be ahead of the clock if the fraction counted. For nbf the
  // equal second is accepted and the next one refused. The 1e300 case needs an expiry beyond the
  // range of a 64-bit integer to be handled as far in the future.
  std::vector<Case> cases = {
      {"valid", padded, {}},
      {"empty", "", ErrNoToken},
      {"other secret", signed_token(kHeader, valid_claims, "another secret"), ErrTokenInvalid},
      {"algorithm in lower case", signed_token(R"({"alg":"hs256","typ":"JWT"})", valid_claims), ErrTokenInvalid},
      {"algorithm none", signed_token(R"({"alg":"none","typ":"JWT"})", valid_claims), ErrTokenInvalid},
      {"no algorithm", signed_token(R"({"typ":"JWT"})", valid_claims), ErrTokenInvalid},
      {"header not an object", signed_token(R"(["HS256"])", valid_claims), ErrTokenInvalid},
      {"header not JSON", signed_token("HS256", valid_claims), ErrTokenInvalid},
      {"four segments", padded + ".x", ErrTokenInvalid},
      {"two segments", padded.substr(0, padded.rfind('.')), ErrTokenInvalid},
      {"padded base64", padded.substr(0, padded.find('.')) + "=" + padded.substr(padded.find('.')), ErrTokenInvalid},
      {"signature cut", padded.substr(0, padded.size() - 1), ErrTokenInvalid},
      {"claims null", signed_token(kHeader, "null"), ErrTokenInvalid},
      {"claims a list", signed_token(kHeader, "[1]"), ErrTokenInvalid},
      {"exp is this second", signed_token(kHeader, R"({"exp":)" + f.exp(0) + "}"), ErrTokenExpired},
      {"exp past", signed_token(kHeader, R"({"exp":)" + f.exp(-10) + "}"), ErrTokenExpired},
      {"exp next second", signed_token(kHeader, R"({"exp":)" + f.exp(1) + "}"), {}},
      {"exp fraction dropped", signed_token(kHeader, R"({"exp":)" + f.exp(0) + ".9}"), ErrTokenExpired},
      {"no exp", signed_token(kHeader, R"({"user_id":1})"), ErrTokenInvalid},
      {"exp as text", signed_token(kHeader, R"({"exp":")" + f.exp(60) + "\"}"), ErrTokenInvalid},
      {"exp far away", signed_token(kHeader, R"({"exp":1e300})"), {}},
      {"nbf future", signed_token(kHeader, R"({"exp":)" + f.exp(60) + R"(,"nbf":)" + f.exp(1) + "}"),
       ErrTokenNotYetValid},
      {"nbf now", signed_token(kHeader, R"({"exp":)" + f.exp(60) + R"(,"nbf":)" + f.exp(0) + "}"), {}},
      {"nbf as text", signed_token(kHeader, R"({"exp":)" + f.exp(60) + R"(,"nbf":"0"})"), ErrTokenInvalid},
      {"jti a number", signed_token(kHeader, R"({"exp":)" + f.exp(60) + R"(,"jti":5})"), ErrTokenInvalid},
      {"jti revoked", signed_token(kHeader, R"({"exp":)" + f.exp(60) + R"(,"jti":"REVOKEDID"})"), ErrTokenRevoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      f.auth->Decode(platform::context::Background(), c.token);
      // Reached when Decode returned normally, which is right just for the cases with an empty
      // want.
      EXPECT_FALSE(c.want) << "accepted";
    } catch (const errors::Error& err) {
      // Stops here if a token that should be valid was refused, printing the error before the
      // comparison below.
      ASSERT_TRUE(c.want) << err.Text();
      EXPECT_TRUE(err == c.want) << err.Text();
    }
  }
}

// Tests both sides of MaxTokenBytes: 4096 passes and 4097 does not. Both tokens are correctly
// signed and unexpired, so size is the one reason left to refuse the longer.
TEST(AuthToken, SizeCapComesBeforeDecoding) {
  Fixture f;
  // Pad a claim until the whole token is exactly 4096 bytes.
  auto make = [&](size_t total) {
    // The token with n padding bytes in its claims, signed anew each time because the signature
    // covers the padding.
    auto with = [&](size_t n) {
      return signed_token(kHeader, R"({"exp":)" + f.exp(60) + R"(,"pad":")" + std::string(n, 'x') + "\"}");
    };
    // Each padding byte adds 4/3 of a character; start just below the size.
    size_t n = (total - with(0).size()) * 3 / 4 - 4;
    while (with(n).size() < total) n++;
    // Unpadded base64 grows by one or two characters per byte, so some sizes cannot be hit and the
    // callers assert the result. Header, signature and dots take 36 + 43 + 2 = 81 characters. That
    // leaves 4015 for the claims at 4096, which is 3011 bytes, and 4016 at 4097, which is 3012
    // bytes.
    return with(n);
  };
  std::string at_cap = make(4096);
  ASSERT_EQ(at_cap.size(), 4096u);
  EXPECT_NO_THROW(f.auth->Decode(platform::context::Background(), at_cap));
  std::string over = make(4097);
  ASSERT_EQ(over.size(), 4097u);
  try {
    f.auth->Decode(platform::context::Background(), over);
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& err) {
    EXPECT_TRUE(err == ErrTokenInvalid);
  }
}

// A store that cannot answer must not let a token through: Decode fails closed, but just for
// tokens with an id to ask about.
TEST(AuthToken, FailingStoreInvalidatesTokensWithAnID) {
  Fixture f;
  auto store_down = errors::New("store down");
  f.store->Fail(store_down);
  try {
    // Encode adds a jti, and that is what makes Decode turn to the failing store.
    f.auth->Decode(platform::context::Background(), f.auth->Encode(Claims{{"user_id", 1}}));
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& err) {
    // One thrown error has to match both: ErrTokenInvalid for callers that sort refusals, and the
    // store's own error so that the cause is not lost.
    EXPECT_TRUE(errors::Is(err, ErrTokenInvalid));
    EXPECT_TRUE(errors::Is(err, store_down));
  }
  // Without a jti nothing asks the store.
  EXPECT_NO_THROW(
      f.auth->Decode(platform::context::Background(), signed_token(kHeader, R"({"exp":)" + f.exp(60) + "}")));
}

// Pins the order inside Decode: signature, then times, then the store. Asking earlier would let
// unsigned input cause store lookups.
TEST(AuthToken, ForgedTokensNeverReachTheStore) {
  Fixture f;
  std::string claims = R"({"exp":)" + f.exp(60) + R"(,"jti":"ABC"})";
  EXPECT_THROW(f.auth->Decode(platform::context::Background(), signed_token(kHeader, claims, "forger")), errors::Error);
  // Correctly signed but a second past its expiry, so this one gets beyond the signature check and
  // must stop at the times.
  EXPECT_THROW(f.auth->Decode(platform::context::Background(),
                              signed_token(kHeader, R"({"exp":)" + f.exp(-1) + R"(,"jti":"ABC"})")),
               errors::Error);
  EXPECT_EQ(f.store->Questions(), 0);
  f.auth->Decode(platform::context::Background(), signed_token(kHeader, claims));
  // The same claims with the right secret lead to exactly one question, which shows the zero above
  // was not a counter that never moves.
  EXPECT_EQ(f.store->Questions(), 1);
}

TEST(AuthToken, Revoke) {
  Fixture f;
  auto ctx = platform::context::Background();
  f.auth->Revoke(ctx, Claims{{"user_id", 1}, {"exp", 2000000000}});
  EXPECT_TRUE(f.store->Revoked().empty()) << "no jti, nothing revoked";
  // The fraction of exp is dropped, so 2000000000.7 is stored as 2000000000, matching how Decode
  // compares times.
  f.auth->Revoke(ctx, Claims{{"jti", "ID1"}, {"exp", 2000000000.7}});
  EXPECT_EQ(f.store->Revoked().at("ID1"), Time::FromUnix(2000000000));
  try {
    f.auth->Revoke(ctx, Claims{{"jti", "ID2"}});
    ADD_FAILURE() << "revoked without exp";
  } catch (const errors::Error& err) {
    EXPECT_TRUE(err == ErrTokenInvalid);
  }
  Auth without_store(kSecret);
  // These claims lack an exp as well, yet nothing is thrown: the missing store is noticed before
  // the missing exp.
  EXPECT_NO_THROW(without_store.Revoke(ctx, Claims{{"jti", "ID3"}}));
  std::string token = f.auth->Encode(Claims{{"user_id", 1}});
  // The full round trip: the id Encode made is read back by Decode, revoked, and then refused with
  // the token otherwise unchanged.
  f.auth->Revoke(ctx, f.auth->Decode(ctx, token));
  try {
    f.auth->Decode(ctx, token);
    ADD_FAILURE() << "revoked token accepted";
  } catch (const errors::Error& err) {
    EXPECT_TRUE(err == ErrTokenRevoked);
  }
}

TEST(AuthToken, VerifierReadsTheTokenFromTheRequest) {
  Fixture f;
  std::string good = f.auth->Encode(Claims{{"user_id", 5}});
  std::string other = f.auth->Encode(Claims{{"user_id", 6}});
  // Shows the verdict as the body: the error text, or the user id. Reading claims without a null
  // check relies on FromContext, which sets err whenever there are no claims.
  http::Handler show = [](http::ResponseWriter& w, http::Request& r) {
    auto v = FromContext(r.Context());
    (void)w.Write(v.err ? v.err.Text() : platform::json::Marshal(v.claims->at("user_id")));
  };
  httptest::TestServer server(Verifier(f.auth)(show));
  struct Case {
    std::string name;
    std::string headers;
    std::string want;
  };
  // A Bearer value shuts out the cookie even when it is nonsense. The cookie is read when there is
  // no such value: no header, another scheme, or the word "Bearer" with nothing after it. Just one
  // blank belongs to the scheme, so with two the token starts with a blank and is invalid.
  std::vector<Case> cases = {
      {"nothing", "", "no token found"},
      {"bearer header", "Authorization: Bearer " + good + "\r\n", "5"},
      {"scheme in lower case", "Authorization: bearer " + good + "\r\n", "5"},
      {"cookie", "Cookie: theme=dark; jwt=" + good + "\r\n", "5"},
      {"scheme word alone falls back to the cookie", "Authorization: Bearer\r\nCookie: jwt=" + good + "\r\n", "5"},
      {"another scheme falls back to the cookie", "Authorization: Basic dTpw\r\nCookie: jwt=" + good + "\r\n", "5"},
      {"header wins over the cookie", "Authorization: Bearer " + other + "\r\nCookie: jwt=" + good + "\r\n", "6"},
      {"an invalid header still wins", "Authorization: Bearer nonsense\r\nCookie: jwt=" + good + "\r\n",
       "token is invalid"},
      {"two blanks leave one in the token", "Authorization: Bearer  " + good + "\r\n", "token is invalid"},
      {"an API key is no token", "Authorization: Bearer ktrn_abc\r\n", "token is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = httptest::Do(server.Port(), "GET", "/", c.headers);
    // The status is 200 even for a bad token, since Verifier records the verdict and lets the
    // request go on.
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.Body, c.want);
  }
}

TEST(AuthToken, RepeatedVerifierAsksTheStoreOnce) {
  Fixture f;
  std::string token = f.auth->Encode(Claims{{"user_id", 5}});
  auto verify = Verifier(f.auth);
  http::Handler ok = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); };
  // The outer Verifier decodes and stores the verdict; the inner one finds it and passes the
  // request on, and Authenticator reads the same verdict. A second decode would raise the question
  // count to 2.
  httptest::TestServer server(verify(verify(Authenticator(ok))));
  auto resp = httptest::Do(server.Port(), "GET", "/", "Cookie: jwt=" + token + "\r\n");
  EXPECT_EQ(resp.Body, "ok");
  EXPECT_EQ(f.store->Questions(), 1);
}

TEST(AuthToken, AuthenticatorRefusesWithoutValidClaims) {
  Fixture f;
  http::Handler ok = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); };
  httptest::TestServer server(Verifier(f.auth)(Authenticator(ok)));
  std::string expired = signed_token(kHeader, R"({"exp":)" + f.exp(0) + "}");
  // No token, an expired one and a malformed one must give the same answer, so the response does
  // not tell which check failed.
  for (const std::string& headers :
       {std::string(), "Cookie: jwt=" + expired + "\r\n", std::string("Authorization: Bearer x.y.z\r\n")}) {
    auto resp = httptest::Do(server.Port(), "GET", "/", headers);
    EXPECT_EQ(resp.Status, 401);
    EXPECT_EQ(resp.Body, "You must be logged in to access this resource.\n");
    EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.Header.Get("X-Content-Type-Options"), "nosniff");
  }
  // Encode without claims yields a token with iat, exp and jti but no user_id. Authenticator
  // accepts it, so handlers behind it cannot take a user id for granted.
  auto resp = httptest::Do(server.Port(), "GET", "/", "Cookie: jwt=" + f.auth->Encode() + "\r\n");
  EXPECT_EQ(resp.Status, 200);
}

TEST(AuthToken, FromContextWithoutVerdict) {
  auto v = FromContext(platform::context::Background());
  EXPECT_TRUE(v.err == ErrNoToken);
  // A verdict with neither claims nor an error reads as ErrNoToken, just like no verdict at all.
  auto ctx = NewContext(platform::context::Background(), std::nullopt, {});
  EXPECT_TRUE(FromContext(ctx).err == ErrNoToken);
  ctx = NewContext(ctx, Claims{{"user_id", 1}}, {});
  // The hidden verdict held valid claims, so this also shows that FromContext does not fall back
  // to them.
  ctx = NewContext(ctx, std::nullopt, ErrTokenExpired);
  EXPECT_TRUE(FromContext(ctx).err == ErrTokenExpired) << "a later verdict hides an earlier one";
}

TEST(Cookie, SetCookieForms) {
  Time at = Time::FromCivil(2026, 3, 1, 10, 0, 0);
  EXPECT_EQ(ExpiredCookie(true, at).String(),
            "jwt=; Path=/; Expires=Sun, 01 Mar 2026 10:00:00 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(ExpiredCookie(false, at).String(),
            "jwt=; Path=/; Expires=Sun, 01 Mar 2026 10:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax");
  // Filled by position: after Expires come MaxAge 0, Secure false and HttpOnly true. Swapping the
  // two flags in the struct would still compile and change the meaning here.
  Cookie session{"jwt", "a.b-c_d", "/", "", at.Add(std::chrono::hours(24)), 0, false, true, SameSite::Lax};
  EXPECT_EQ(session.String(), "jwt=a.b-c_d; Path=/; Expires=Mon, 02 Mar 2026 10:00:00 GMT; HttpOnly; SameSite=Lax");
  // The semicolon, the quote and the backslash are dropped, leaving "a bc"; its blank then causes
  // the surrounding quotes.
  EXPECT_EQ((Cookie{"n", "a b;\"c\\"}).String(), "n=\"a bc\"");
  // A blank is not allowed in a name, and the result is empty rather than a repaired name.
  EXPECT_EQ((Cookie{"bad name", "v"}).String(), "");
  http::ResponseRecorder rec;
  SetCookie(rec, ExpiredCookie(false, at));
  EXPECT_EQ(rec.Header().Values("Set-Cookie").size(), 1u);
}

TEST(Cookie, RequestCookie) {
  // Each entry of lines becomes a separate Cookie header; want is empty when no usable cookie is
  // expected.
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // Names match by exact case and the first usable value wins. A bare "jwt" counts as present with
  // an empty value, which differs from nothing. A value with a backslash or a non-ASCII byte is
  // skipped in favour of a later one, and an unclosed quote in another cookie does not swallow the
  // semicolon after it.
  std::vector<Case> cases = {
      {{"jwt=abc"}, "abc"},
      {{"a=1; jwt=abc; jwt=def"}, "abc"},
      {{" a=1 ;  jwt=\"abc\" "}, "abc"},
      {{"jwt=a\\b; jwt=second"}, "second"},
      {{"a=1", "jwt=from-second-line"}, "from-second-line"},
      {{"JWT=abc"}, std::nullopt},
      {{"jwt"}, ""},
      {{}, std::nullopt},
      // A browser sends every cookie of the domain: another application's
      // cookies that are no cookie text are passed over, before or after.
      {{"pref=caf\xe9; jwt=abc"}, "abc"},
      {{"jwt=abc; pref=caf\xe9"}, "abc"},
      {{"caf\xe9=1; jwt=abc"}, "abc"},
      {{"pref=\xff\xfe", "jwt=abc"}, "abc"},
      {{"pref=\"caf\xe9; jwt=abc"}, "abc"},
      {{"pref=caf\xe9"}, std::nullopt},
      // A session cookie that is no cookie text is not ours either.
      {{"jwt=caf\xe9; jwt=abc"}, "abc"},
      {{"jwt=caf\xe9"}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& l : c.lines) r.Header.Add("Cookie", l);
    EXPECT_EQ(RequestCookie(r, "jwt"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

}  // namespace
}  // namespace kestrune::api::pkg::authtoken
