#pragma once
// CBOR (RFC 8949) as WebAuthn carries it: a bounded decoder for outside input
// and an encoder. The decoder takes definite-length items only (the CTAP2
// canonical form has no others), refuses tags, duplicate map keys and
// anything past its limits, and never allocates more than the input could
// describe: every declared count is checked against the bytes left before
// anything is reserved.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::cbor {

using Bytes = std::vector<uint8_t>;

// Matched by every decoding failure.
extern const errors::Error ErrMalformed;  // "cbor: malformed input"
// The input is well formed so far but passes a limit; matches ErrMalformed.
extern const errors::Error ErrLimit;  // "cbor: input exceeds the decoder's limits"

struct Limits {
  // Nesting of arrays and maps; a COSE key or an attestation object needs 3.
  size_t MaxDepth = 8;
  // Items of every kind, containers included; an attestation object with a
  // certificate chain holds a few dozen.
  size_t MaxItems = 1024;
};

class Value {
 public:
  enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Float };
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() : kind_(Kind::Null) {}
  static Value Uint(uint64_t v);
  // Any 64-bit integer (negative ones as CBOR major type 1).
  static Value Int(int64_t v);
  // The negative integer -1 - n.
  static Value NegativeFromArgument(uint64_t n);
  static Value ByteString(Bytes b);
  static Value ByteString(std::string_view b);
  static Value TextString(std::string s);
  static Value MakeArray(Array items);
  static Value MakeMap(Map entries);
  static Value Boolean(bool b);
  static Value Null() { return Value(); }
  static Value Undefined();
  static Value Float(double d);

  Kind kind() const { return kind_; }
  bool Is(Kind k) const { return kind_ == k; }
  // The integer when it fits an int64_t (either sign).
  std::optional<int64_t> AsInt() const;
  // The raw argument: the value of an unsigned, n of a negative -1 - n.
  uint64_t Argument() const { return uint_; }
  const Bytes& AsBytes() const { return bytes_; }
  const std::string& AsText() const { return text_; }
  const Array& AsArray() const { return *array_; }
  const Map& AsMap() const { return *map_; }
  bool AsBool() const { return bool_; }
  double AsFloat() const { return float_; }

  // Map member with an integer or a text key; nullptr when absent or when
  // this is not a map.
  const Value* Find(int64_t key) const;
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_;
  uint64_t uint_ = 0;
  bool bool_ = false;
  double float_ = 0;
  Bytes bytes_;
  std::string text_;
  std::shared_ptr<const Array> array_;
  std::shared_ptr<const Map> map_;
};

// The first item of data and the number of bytes it takes; the rest of data
// is left alone. Throws ErrMalformed (or ErrLimit).
std::pair<Value, size_t> DecodeFirst(std::span<const uint8_t> data, const Limits& limits = {});
// Exactly one item filling all of data.
Value Decode(std::span<const uint8_t> data, const Limits& limits = {});

// The encoding in the order the value holds (maps keep their entry order, so
// a caller that wants the canonical form gives the keys sorted).
Bytes Encode(const Value& v);

}  // namespace kestrune::platform::cbor
