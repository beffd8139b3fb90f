/*
 * Checks the length, alphabet and lack of repeats of the random texts, since their values cannot
 * be predicted.
 */
#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/encoding/encoding.h"

namespace kestrune::platform::random {
namespace {

// Also true for an empty string, so the callers check the size as well.
bool AllIn(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Random, TextsHaveTheirShapes) {
  EXPECT_EQ(Bytes(0), "");
  EXPECT_EQ(Bytes(33).size(), 33u);
  std::string b32 = Base32Text();
  // 16 bytes are 128 bits; at 5 bits a character that takes 26, the last one partly filled.
  EXPECT_EQ(b32.size(), 26u);
  EXPECT_TRUE(AllIn(b32, "abcdefghijklmnopqrstuvwxyz234567")) << b32;
  std::string hex = Hex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(AllIn(hex, "0123456789abcdef")) << hex;
  std::string b64 = Base64URL(32);
  // 32 bytes are 256 bits, 6 to a character: 42 full characters and one for the last 4 bits.
  EXPECT_EQ(b64.size(), 43u);
  EXPECT_TRUE(AllIn(b64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) << b64;
  EXPECT_EQ(encoding::Base64Decode(b64, encoding::Base64::RawURL).size(), 32u);
}

TEST(Random, UUIDv4IsCanonical) {
  for (int i = 0; i < 50; ++i) {
    std::string u = UUIDv4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(u[pos], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    // The variant fixes the top two bits of this digit at 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    std::string digits = u;
    std::erase(digits, '-');
    EXPECT_TRUE(AllIn(digits, "0123456789abcdef")) << u;
  }
}

TEST(Random, ValuesDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(seen.insert(Base32Text()).second);
    EXPECT_TRUE(seen.insert(UUIDv4()).second);
  }
}

}  // namespace
}  // namespace kestrune::platform::random
