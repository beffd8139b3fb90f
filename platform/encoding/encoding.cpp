/*
 * Turns bytes into base64, base32 and hex text and back. Base64 and base32 share one Codec, set up
 * by alphabet, group width and padding, while hex has its own loops. Bad input is thrown as a
 * CorruptError, which carries a specific text yet matches ErrCorrupt, so callers can test for it
 * with errors::Is.
 */
#include "platform/encoding/encoding.h"

#include <array>
#include <cstdint>

#include "platform/text/text.h"

namespace kestrune::platform::encoding {

const errors::Error ErrCorrupt = errors::New("corrupt input");

namespace {

class CorruptError : public errors::Node {
 public:
  explicit CorruptError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  // Each failure is a new node, so identity alone would never equal the sentinel; this override is
  // what makes errors::Is succeed.
  bool Matches(const errors::Error& target) const override { return target == ErrCorrupt; }

 private:
  std::string text_;
};

errors::Error Corrupt(std::string text) { return errors::Make<CorruptError>(std::move(text)); }

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kInvalid = 0xFF;

// Builds the reverse of an alphabet. With 256 entries any byte can be an index, and kInvalid lies
// above the largest real value, 63.
std::array<uint8_t, 256> DecodeMap(const char* alphabet, size_t n) {
  std::array<uint8_t, 256> map;
  map.fill(kInvalid);
  for (size_t i = 0; i < n; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// The generic RFC 4648 codec for 5-bit (base32) and 6-bit (base64) groups,
// following Go's encoding/base32 and encoding/base64 quantum decoders.
struct Codec {
  const char* alphabet;
  int bits;  // 5 or 6
  bool padding;
  const char* name;  // "base64", "base32"

  size_t InChars() const { return bits == 6 ? 4 : 8; }
  size_t OutBytes() const { return bits == 6 ? 3 : 5; }

  // Collects bits in acc and emits a character for each full group, high bits first. For "f"
  // (01100110) in base64, 011001 is 25, 'Z'; the remaining 10 is filled to 100000, which is 32,
  // 'g', and padding makes it "Zg==".
  std::string Encode(std::string_view data) const {
    std::string out;
    uint64_t acc = 0;
    int acc_bits = 0;
    const uint64_t mask = (1u << bits) - 1;
    for (unsigned char c : data) {
      // Bits already emitted are not cleared: the mask hides them and they finally shift out of
      // the top. At most 12 bits are pending at a time, so acc has ample room.
      acc = (acc << 8) | c;
      acc_bits += 8;
      while (acc_bits >= bits) {
        acc_bits -= bits;
        out += alphabet[(acc >> acc_bits) & mask];
      }
    }
    // The leftover bits move to the high end of the last group, with zeros below them.
    if (acc_bits > 0) out += alphabet[(acc << (bits - acc_bits)) & mask];
    if (padding) {
      while (out.size() % InChars() != 0) out += '=';
    }
    return out;
  }

  errors::Error Illegal(size_t offset) const {
    return Corrupt("illegal " + std::string(name) + " data at input byte " + std::to_string(offset));
  }

  // Each round of the outer loop gathers one quantum, 4 characters for base64 or 8 for base32,
  // into dbuf and turns it into at most 3 or 5 bytes. An error discards what was decoded so far.
  std::string Decode(std::string_view src) const {
    const auto map = DecodeMap(alphabet, size_t{1} << bits);
    const size_t quantum = InChars();
    std::string out;
    size_t si = 0;
    while (si < src.size()) {
      uint8_t dbuf[8] = {};
      size_t dlen = quantum;
      bool end = false;
      for (size_t j = 0; j < quantum; ++j) {
        if (si == src.size()) {
          // The text ended on a quantum boundary, perhaps after trailing newlines.
          if (j == 0) return out;
          // Without padding a partial quantum ends the input; a single
          // character can never make a byte.
          if (j == 1 || padding) throw Illegal(si - j);
          dlen = j;
          end = true;
          break;
        }
        char in = src[si++];
        uint8_t v = map[static_cast<unsigned char>(in)];
        if (v != kInvalid) {
          dbuf[j] = v;
          continue;
        }
        if (IsNewline(in)) {
          // Cancels the loop's increment so a newline takes no slot. At j 0 this wraps around,
          // which is well defined for size_t, and the increment brings it back to 0.
          --j;
          continue;
        }
        if (!padding || in != '=') throw Illegal(si - 1);
        // Padding: how many = the quantum needs from here.
        size_t need = PadNeeded(j);
        if (need == 0) throw Illegal(si - 1);
        // Starts at 1 because the first = is already consumed.
        for (size_t k = 1; k < need; ++k) {
          while (si < src.size() && IsNewline(src[si])) ++si;
          if (si == src.size()) throw Illegal(src.size());
          // A wrong character is reported one position before itself, so "Zg=x" gives 2, while
          // padding that runs out is reported at the end of the text.
          if (src[si] != '=') throw Illegal(si - 1);
          ++si;
        }
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si < src.size()) throw Illegal(si);  // trailing garbage
        dlen = j;
        end = true;
        break;
      }
      // Join the groups and keep the whole bytes they make.
      uint64_t acc = 0;
      // All slots are joined, the unused ones as zeros, so the bytes sit at the same place in acc
      // for short and full quanta.
      for (size_t j = 0; j < quantum; ++j) acc = (acc << bits) | dbuf[j];
      // For "Zm8=" dlen is 3, and 18 bits give 2 bytes. The 2 bits left over are dropped whatever
      // their value.
      size_t nbytes = dlen * static_cast<size_t>(bits) / 8;
      for (size_t k = 0; k < nbytes; ++k) out += static_cast<char>((acc >> (8 * (OutBytes() - 1 - k))) & 0xFF);
      if (end) break;
    }
    return out;
  }

  // Number of = that must follow when the first = comes at position j of a
  // quantum (0 when padding cannot start there).
  size_t PadNeeded(size_t j) const {
    // Padding may start only where the last character completed another byte. In base32 2, 4, 5
    // and 7 characters hold 1, 2, 3 and 4 bytes, while 1, 3 or 6 would include a character that
    // adds none.
    if (bits == 6) {
      if (j == 2) return 2;
      if (j == 3) return 1;
      return 0;
    }
    switch (j) {
      case 2:
        return 6;
      case 4:
        return 4;
      case 5:
        return 3;
      case 7:
        return 1;
      default:
        return 0;
    }
  }
};

Codec Base64Codec(Base64 variant) {
  switch (variant) {
    case Base64::Std:
      return {kStd64, 6, true, "base64"};
    case Base64::URL:
      return {kURL64, 6, true, "base64"};
    case Base64::RawStd:
      return {kStd64, 6, false, "base64"};
    case Base64::RawURL:
      return {kURL64, 6, false, "base64"};
  }
  // Reached only for a value outside the enumerators, which is treated as Std.
  return {kStd64, 6, true, "base64"};
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte: U+0067 'g' (the character only when printable).
errors::Error InvalidHexByte(unsigned char c) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kUpper[c >> 4];
  text += kUpper[c & 0xF];
  // The byte is taken as a code point, so 0xFF is shown as U+00FF with its character in UTF-8, and
  // 0x01 gets no quoted part.
  if (text::IsPrint(c)) {
    text += " '";
    text::AppendRune(text, c);
    text += "'";
  }
  return Corrupt(std::move(text));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64 variant) { return Base64Codec(variant).Encode(data); }

std::string Base64Decode(std::string_view text, Base64 variant) { return Base64Codec(variant).Decode(text); }

std::string Base32Encode(std::string_view data, bool padding) {
  return Codec{kStd32, 5, padding, "base32"}.Encode(data);
}

std::string Base32Decode(std::string_view text, bool padding) {
  return Codec{kStd32, 5, padding, "base32"}.Decode(text);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kLower[c >> 4];
    out += kLower[c & 0xF];
  }
  return out;
}

std::string HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j is the second digit of a pair and j - 1 the first. With an odd length the loop leaves j - 1
  // on the unpaired last digit: for "abc" it ends at j 3, and text[2] is 'c'.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    auto p = static_cast<unsigned char>(text[j - 1]);
    auto q = static_cast<unsigned char>(text[j]);
    int a = HexValue(p), b = HexValue(q);
    // The first digit is checked before the second, so the error names the earliest bad byte.
    if (a < 0) throw InvalidHexByte(p);
    if (b < 0) throw InvalidHexByte(q);
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // An invalid character is the earlier problem.
    auto last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) < 0) throw InvalidHexByte(last);
    throw Corrupt("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace kestrune::platform::encoding
