/*
 * Checks the codec from outside: values survive encoding and decoding, DecodeFirst stops at the
 * end of the first item, and a table of bad inputs is refused with the expected error. The inputs
 * are mostly written as hex and turned into bytes by one helper. The table is decoded with the
 * default limits, and two of its rows go past them on purpose.
 */
#include "platform/cbor/cbor.h"

#include <gtest/gtest.h>

namespace kestrune::platform::cbor {
namespace {

// Hex digits; blanks between them are only for reading.
Bytes hex(std::string_view h) {
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  Bytes out;
  // Two digits make one byte; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(CBOR, RoundTripsTheKindsWebAuthnUses) {
  // The keys 1 and -2 share the argument 1 and differ only in kind, so this map also shows that
  // the duplicate check keeps the signs apart.
  Value v = Value::MakeMap({
      {Value::Int(1), Value::Int(2)},
      {Value::Int(-1), Value::Int(-300000)},
      {Value::TextString("fmt"), Value::TextString("packed")},
      {Value::TextString("sig"), Value::ByteString(Bytes(70, 0xab))},
      {Value::TextString("x5c"), Value::MakeArray({Value::ByteString("cert"), Value::Boolean(true), Value::Null()})},
      {Value::Int(-2), Value::Uint(UINT64_MAX)},
  });
  Bytes encoded = Encode(v);
  EXPECT_EQ(Decode(encoded), v);
  EXPECT_EQ(Decode(encoded).Find(-1)->AsInt(), -300000);
  EXPECT_EQ(Decode(encoded).Find("fmt")->AsText(), "packed");
  EXPECT_EQ(Decode(encoded).Find(-2)->AsInt(), std::nullopt);  // beyond int64
  // The smallest negative int64 survives the trip.
  EXPECT_EQ(Decode(Encode(Value::Int(INT64_MIN))).AsInt(), INT64_MIN);
}

TEST(CBOR, DecodeFirstLeavesTheRest) {
  Bytes data =
      hex("a10102"
          "ff");  // {1: 2}, then a stray byte
  auto [v, used] = DecodeFirst(data);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(v.Find(1)->AsInt(), 2);
  EXPECT_THROW(Decode(data), errors::Error);
}

TEST(CBOR, RefusesWhatWebAuthnNeverSendsAndWhatLies) {
  struct Case {
    std::string name;
    Bytes data;
    errors::Error want;
  };
  // The ninth array already passes the default MaxDepth of 8.
  Bytes deep(20, 0x81);  // twenty nested one-item arrays
  deep.push_back(0x00);
  Bytes wide = hex("99ffff");         // an array of 65535 items...
  wide.insert(wide.end(), 10, 0x00);  // ...with 10 given
  // The count fits the 2003 bytes, so open() lets it through; the array is item 1, and the 1024th
  // zero is item 1025, one past the limit.
  Bytes many = hex("9907d0");         // 2000 items, all given: past MaxItems
  many.insert(many.end(), 2000, 0x00);
  std::vector<Case> cases = {
      {"empty", {}, ErrMalformed},
      {"truncated text", hex("6461"), ErrMalformed},
      {"truncated header", hex("19"), ErrMalformed},
      {"reserved additional information", hex("1c"), ErrMalformed},
      {"indefinite array", hex("9f01ff"), ErrMalformed},
      {"indefinite byte string", hex("5f4101ff"), ErrMalformed},
      {"tag", hex("c0006161"), ErrMalformed},
      {"duplicate integer key", hex("a2 0102 0103"), ErrMalformed},
      {"duplicate text key", hex("a2 6161 01 6161 02"), ErrMalformed},
      {"a count of 4 billion items in 5 bytes", hex("9affffffff"), ErrMalformed},
      {"a map count beyond the input", hex("bb00000000ffffffff"), ErrMalformed},
      {"more items declared than given", wide, ErrMalformed},
      {"nesting past the limit", deep, ErrLimit},
      {"items past the limit", many, ErrLimit},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Decode(c.data);
      ADD_FAILURE() << "decoded";
    } catch (const errors::Error& err) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
      // Holds for the ErrLimit rows too, because that error wraps ErrMalformed.
      EXPECT_TRUE(errors::Is(err, ErrMalformed));
    }
  }
}

}  // namespace
}  // namespace kestrune::platform::cbor
