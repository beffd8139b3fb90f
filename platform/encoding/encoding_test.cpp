/*
 * Pins the encoders to exact texts and the decoders to exact error messages, offsets included.
 * Valid data is encoded and decoded back from the same tables. Failures go through DecodeError,
 * which turns the thrown error into its text and checks on the way that it matches ErrCorrupt.
 */
#include "platform/encoding/encoding.h"

#include <gtest/gtest.h>

namespace kestrune::platform::encoding {
namespace {

// Returns an empty text when nothing is thrown, so a decoder that wrongly accepts its input shows
// up as a mismatch with the expected message.
std::string DecodeError(const std::function<std::string()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrCorrupt)) << e.Text();
    return e.Text();
  }
  return "";
}

TEST(Encoding, Base64Variants) {
  struct Case {
    std::string data, std, url, raw_std, raw_url;
  };
  // Lengths 0 to 4 cover every remainder modulo 3, and so every amount of padding. The bytes fb ff
  // split into 62, 63 and 60, where 62 and 63 are the values on which the two alphabets differ.
  // The last row needs an explicit length because it starts with a NUL.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {std::string("\x00\x10\x83\x10\x51\x87", 6), "ABCDEFGH", "ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64Encode(c.data, Base64::URL), c.url);
    EXPECT_EQ(Base64Encode(c.data, Base64::RawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.data, Base64::RawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std), c.data);
    EXPECT_EQ(Base64Decode(c.url, Base64::URL), c.data);
    EXPECT_EQ(Base64Decode(c.raw_std, Base64::RawStd), c.data);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::RawURL), c.data);
  }
  // Newlines fall inside a quantum, between two quanta and between the two = signs.
  EXPECT_EQ(Base64Decode("Zm\n9v\r\nYg=\n="), "foob");
}

TEST(Encoding, Base64DecodeErrorsLikeGo) {
  struct Case {
    std::string in;
    Base64 variant;
    std::string err;
  };
  // Text that ends too early is reported at the start of its quantum, as with "Zm9vZg" at 4, and a
  // foreign character at its own position, as with "Zm9v!". Padding is illegal at its first = when
  // it comes too soon ("Z===") or when the variant is raw.
  const Case cases[] = {
      {"Zg=", Base64::Std, "illegal base64 data at input byte 3"},
      {"Zg", Base64::Std, "illegal base64 data at input byte 0"},
      {"Zm9vZg", Base64::Std, "illegal base64 data at input byte 4"},
      {"Z===", Base64::Std, "illegal base64 data at input byte 1"},
      {"Zm9v!", Base64::Std, "illegal base64 data at input byte 4"},
      {"Zg==x", Base64::Std, "illegal base64 data at input byte 4"},
      {"Zg=x", Base64::Std, "illegal base64 data at input byte 2"},
      {"-_8=", Base64::Std, "illegal base64 data at input byte 0"},
      {"+/8=", Base64::URL, "illegal base64 data at input byte 0"},
      {"Zg==", Base64::RawURL, "illegal base64 data at input byte 2"},
      {"Z", Base64::RawURL, "illegal base64 data at input byte 0"},
      {"Zm9vY", Base64::RawStd, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError([&] { return Base64Decode(c.in, c.variant); }), c.err) << c.in;
}

TEST(Encoding, Base32) {
  struct Case {
    std::string data, padded, raw;
  };
  // One to five bytes need 6, 4, 3, 1 and 0 padding characters, and "foobar" spills into a second
  // quantum.
  const Case cases[] = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.data), c.padded);
    EXPECT_EQ(Base32Encode(c.data, false), c.raw);
    EXPECT_EQ(Base32Decode(c.padded), c.data);
    EXPECT_EQ(Base32Decode(c.raw, false), c.data);
  }
  // Five = signs stand where six are needed, so the text runs out and the offset is its length, 7.
  EXPECT_EQ(DecodeError([] { return Base32Decode("MY=====", true); }), "illegal base32 data at input byte 7");
  // Lower-case letters are outside the alphabet, so decoding stops at the first character.
  EXPECT_EQ(DecodeError([] { return Base32Decode("my======", true); }), "illegal base32 data at input byte 0");
  EXPECT_EQ(DecodeError([] { return Base32Decode("M1", false); }), "illegal base32 data at input byte 1");
}

TEST(Encoding, Hex) {
  // The literal is split because a hex escape takes all the hex digits that follow it, and would
  // swallow "ab". The length 4 keeps the leading NUL.
  EXPECT_EQ(HexEncode(std::string("\x00\xff"
                                  "ab",
                                  4)),
            "00ff6162");
  EXPECT_EQ(HexDecode("00FFab"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode(""), "");
  struct Case {
    std::string in, err;
  };
  // "ab\x01" has an odd length too, but the invalid last byte takes precedence. In "0g" it is the
  // second digit of the pair that fails, and "zz" names the first.
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},         {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},           {"ab\x01", "encoding/hex: invalid byte: U+0001"},
      {"a\xff", "encoding/hex: invalid byte: U+00FF '\u00ff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError([&] { return HexDecode(c.in); }), c.err) << c.in;
}

}  // namespace
}  // namespace kestrune::platform::encoding
