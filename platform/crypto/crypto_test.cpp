/*
 * Checks the hashes, MACs and signatures against known answers, with altered and cut inputs for
 * the signature check. The prepared HMAC key is compared with the one-shot function, first in
 * sequence over several key and message sizes, then from eight threads sharing one key.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/encoding/encoding.h"

namespace kestrune::platform::crypto {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    // The raw digest has 32 bytes, where its hex form has 64 characters.
    EXPECT_EQ(Sha256(c.in).size(), 32u);
  }
}

TEST(Crypto, HmacSha256KnownVectors) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex);
  EXPECT_EQ(HmacSha256("k", "d").size(), 32u);
}

TEST(Crypto, APreparedKeySignsAsTheOneShotDoesFromEveryThread) {
  // The 200-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it down first; the
  // others fit in a block. The empty key exercises the non-null pointer substitute in both
  // implementations.
  const std::string keys[] = {"", "Jefe", std::string(20, '\x0b'), std::string(200, 'k')};
  const std::string messages[] = {"", "Hi There", "what do ya want for nothing?", std::string(10000, 'm')};
  for (const auto& key : keys) {
    HmacSha256Key prepared(key);
    for (const auto& m : messages) EXPECT_EQ(prepared.Sum(m), HmacSha256(key, m)) << key.size() << " " << m.size();
  }
  // One key, many threads, each with its own messages: the prepared state
  // is only read.
  HmacSha256Key shared("token-signing-key");
  std::vector<std::thread> threads;
  // Threads only count mismatches here, and the single expectation runs after they have all
  // finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The shared key and
    // the counter are captured by reference and outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Texts such as "3/17" are unique across threads, so state leaking from one call into
        // another would give a wrong sum.
        std::string m = std::to_string(t) + "/" + std::to_string(i);
        if (shared.Sum(m) != HmacSha256("token-signing-key", m)) ++wrong;
      }
    });
  }
  // Joining comes before the counter is read and before the shared key goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  // The difference is in the last byte, so a comparison that stopped short would miss it.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // One text is a prefix of the other, so only the length tells them apart.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret!"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(Crypto, Ed25519VerifyKnownVectors) {
  // The first two vectors of RFC 8032, section 7.1.
  struct Case {
    std::string key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
       "5bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
       "302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    // The vectors are written in hex: the first message decodes to no bytes at all, the second to
    // the single byte 0x72.
    const std::string key = encoding::HexDecode(c.key);
    const std::string message = encoding::HexDecode(c.message);
    const std::string signature = encoding::HexDecode(c.signature);
    EXPECT_TRUE(Ed25519Verify(key, message, signature));
    EXPECT_FALSE(Ed25519Verify(key, message + "x", signature));
    std::string flipped = signature;
    // Flipping one bit keeps the length at 64, so the rejection has to come from the verification
    // and not from the size check.
    flipped[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(key, message, flipped));
    // One byte short in the signature, then in the key: both stop at the size check before OpenSSL
    // is called.
    EXPECT_FALSE(Ed25519Verify(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(Ed25519Verify(key.substr(0, 31), message, signature));
  }
}

}  // namespace
}  // namespace kestrune::platform::crypto
