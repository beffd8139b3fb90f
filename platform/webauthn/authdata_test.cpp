#include "platform/webauthn/authdata.h"

#include <gtest/gtest.h>

#include "platform/cbor/cbor.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/webauthn/cose.h"
#include "platform/webauthn/testsupport/authenticator.h"
#include "platform/webauthn/webauthn.h"

namespace kestrune::platform::webauthn {
namespace {

Bytes fixedPart(uint8_t flags, uint32_t count) {
  Bytes out(32, 0xaa);
  out.push_back(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(count >> shift));
  return out;
}

Bytes attested(Bytes id, const Bytes& key) {
  Bytes out(16, 0x11);
  out.push_back(static_cast<uint8_t>(id.size() >> 8));
  out.push_back(static_cast<uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The authenticator data of a real registration answer.
Bytes registrationAuthData() {
  RelyingParty rp(Config{"localhost", "K", {"http://localhost"}});
  testsupport::Authenticator a;
  Begun b = rp.BeginRegistration(UserEntity{{0, 0, 0, 1}, "a", "A"}, {});
  json::Value answer = json::Parse(a.Register(b.OptionsJSON, "http://localhost"));
  std::string att =
      encoding::Base64Decode(answer.Find("response")->Find("attestationObject")->AsString(), encoding::Base64::RawURL);
  return cbor::Decode(Bytes(att.begin(), att.end())).Find("authData")->AsBytes();
}

TEST(AuthenticatorData, ReadsFlagsCounterCredentialAndExtensions) {
  Bytes key = cbor::Encode(cbor::Value::MakeMap({{cbor::Value::Int(1), cbor::Value::Int(2)}}));
  Bytes ext = cbor::Encode(cbor::Value::MakeMap({{cbor::Value::TextString("credProtect"), cbor::Value::Int(2)}}));
  Bytes data = join(join(fixedPart(0x45 | kFlagExtensions, 0x01020304), attested({7, 8, 9}, key)), ext);
  AuthenticatorData ad = ParseAuthenticatorData(data);
  EXPECT_EQ(ad.Flags, 0xc5);
  EXPECT_EQ(ad.SignCount, 0x01020304u);
  EXPECT_TRUE(ad.Has(kFlagUserPresent));
  EXPECT_TRUE(ad.Has(kFlagUserVerified));
  ASSERT_TRUE(ad.Attested);
  EXPECT_EQ(ad.Attested->CredentialID, (Bytes{7, 8, 9}));
  EXPECT_EQ(ad.Attested->PublicKey, key);
  EXPECT_EQ(ad.Attested->AAGUID[0], 0x11);
  EXPECT_EQ(ad.Extensions, ext);

  AuthenticatorData plain = ParseAuthenticatorData(fixedPart(0x05, 9));
  EXPECT_FALSE(plain.Attested);
  EXPECT_EQ(plain.SignCount, 9u);
}

TEST(AuthenticatorData, RefusesShortLyingAndTrailingData) {
  Bytes key = cbor::Encode(cbor::Value::MakeMap({{cbor::Value::Int(1), cbor::Value::Int(2)}}));
  Bytes longID(kMaxCredentialIDBytes + 1, 1);
  struct Case {
    std::string name;
    Bytes data;
  };
  Bytes lying = fixedPart(0x45, 0);
  lying.insert(lying.end(), 16, 0);
  lying.push_back(0x01);  // an id of 256 bytes...
  lying.push_back(0x00);
  lying.insert(lying.end(), 10, 0);  // ...with 10 given
  std::vector<Case> cases = {
      {"shorter than the fixed part", Bytes(36, 0)},
      {"AT set without the credential", fixedPart(0x45, 0)},
      {"a credential id longer than the input", lying},
      {"a credential id past 1023 bytes", join(fixedPart(0x45, 0), attested(longID, key))},
      {"an empty credential id", join(fixedPart(0x45, 0), attested({}, key))},
      {"a key that is not a map", join(fixedPart(0x45, 0), attested({1}, cbor::Encode(cbor::Value::Int(1))))},
      {"ED set without extensions", fixedPart(0x85, 0)},
      {"bytes after everything", join(fixedPart(0x05, 0), {0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseAuthenticatorData(c.data);
      ADD_FAILURE() << "parsed";
    } catch (const errors::Error& err) {
      EXPECT_TRUE(errors::Is(err, ErrMalformedAuthenticatorData)) << err.Text();
      EXPECT_TRUE(errors::Is(err, ErrMalformedResponse));
    }
  }
}

// Every truncation and every single-bit change of a real registration's
// authenticator data, through the parser and the key reader: each either
// parses or fails with one of our errors, and nothing reads out of bounds
// (the sanitizers watch). The fuzz target beside this file explores further.
TEST(AuthenticatorData, SurvivesEveryTruncationAndBitFlip) {
  Bytes good = registrationAuthData();
  auto tryOne = [](const Bytes& data) {
    try {
      AuthenticatorData ad = ParseAuthenticatorData(data);
      if (ad.Attested) PublicKey::ParseCOSE(ad.Attested->PublicKey);
    } catch (const errors::Error&) {
    }
  };
  size_t parsed = 0;
  for (size_t n = 0; n <= good.size(); ++n) tryOne(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes m = good;
      m[i] ^= static_cast<uint8_t>(1 << bit);
      tryOne(m);
      ++parsed;
    }
  }
  EXPECT_EQ(parsed, good.size() * 8);
  EXPECT_NO_THROW(PublicKey::ParseCOSE(ParseAuthenticatorData(good).Attested->PublicKey));
}

}  // namespace
}  // namespace kestrune::platform::webauthn
