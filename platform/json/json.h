#pragma once
// JSON as the rest of the system writes it: byte for byte what Go's
// encoding/json produces (compact; struct members in declared order; map keys
// in ascending byte order; <, >, &, U+2028 and U+2029 escaped as \u003c ...;
// invalid UTF-8 replaced by U+FFFD; float64 in Go's shortest form, exponent
// form below 1e-6 and from 1e21). Parsing is our own: a byte-at-a-time
// scanner that checks the document (and its nesting depth) before values are
// built from it.
//
// Records serialise themselves with a Writer:
//   void WriteJSON(json::Writer& w) const {
//     w.BeginObject(); w.Field("id", id); w.Field("name", name); w.EndObject();
//   }
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::platform::json {

// A decoded JSON value with Go's semantics for `any`: numbers are float64, so
// 1 and 1.0 are the same value; objects are maps (keys sorted on output).
class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(int64_t i) : v_(static_cast<double>(i)) {}
  Value(uint64_t i) : v_(static_cast<double>(i)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
  // Copies share containers; destroying a value takes apart the containers
  // it was the last owner of without recursion, so a document as deep as
  // the parser allows cannot exhaust the stack.
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors; calling the wrong one throws errors::Error.
  bool AsBool() const;
  double AsNumber() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  Array& MutableArray();
  const Object& AsObject() const;
  Object& MutableObject();

  // Member lookup on an object (nullptr when absent or not an object).
  const Value* Find(std::string_view key) const;
  // Case-insensitive member lookup the way Go's decoder matches struct
  // fields: an exact match wins, otherwise the first key equal under
  // Unicode simple folding.
  const Value* FindFold(std::string_view key) const;

  // Deep equality (numbers compare as float64), without recursion.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Containers are shared and copied on write so Values copy cheaply.
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v_;
};

// Parses one JSON document (trailing white space allowed, anything else after
// the value is an error unless first_value_only). Errors carry Go-like texts
// ("unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value").
//
// As Go's decoder does: strings keep valid UTF-8, and each invalid byte or
// unpaired surrogate escape becomes U+FFFD; numbers become float64 (one too
// large for it fails with "json: cannot unmarshal number 1e400 into Go value
// of type float64"); a repeated object key keeps its last value. With
// first_value_only (Go's json.Decoder reading one value), input holding only
// white space fails with "EOF" (ErrEOF) and input ending inside the value
// with "unexpected EOF".
Value Parse(std::string_view text, bool first_value_only = false);
extern const errors::Error ErrSyntax;  // matched by every parse error
extern const errors::Error ErrEOF;     // "EOF": no value at all (first_value_only)

// A malformed document: Go's *json.SyntaxError. Offset counts the bytes read
// when the error was found.
class SyntaxError : public errors::Node {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg(std::move(msg)), offset(offset) {}
  std::string Message() const override { return msg; }
  bool Matches(const errors::Error& target) const override { return target == ErrSyntax; }
  std::string msg;
  int64_t offset;
};

// Go's json.Indent: compact JSON laid out one member per line, each line
// after the first starting with prefix and one indent per level; empty
// objects and arrays stay {} and [].
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

// Go's encoding of a JSON string, quotes included (HTML-safe: <, > and & as
// \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; \b \f \n \r \t short
// escapes, other control bytes as \u00XX; each invalid UTF-8 byte as \ufffd).
std::string QuoteString(std::string_view s);
void AppendQuotedString(std::string& out, std::string_view s);
// The same with <, > and & left as they are when escapeHTML is false.
void AppendQuotedString(std::string& out, std::string_view s, bool escapeHTML);
// Go's encoding of a float64 (NaN and infinities throw errors::Error
// "json: unsupported value: NaN").
std::string FormatFloat(double d);

class Writer {
 public:
  Writer() = default;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's name (objects only).
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  // Time as Go marshals time.Time: RFC 3339 with nanoseconds, UTC.
  void Time(timeutil::Time t);
  // Already-encoded JSON, written as it stands.
  void Raw(std::string_view json);
  void Write(const Value& v);

  // Key + value in one call.
  void Field(std::string_view key, std::string_view v) {
    Key(key);
    String(v);
  }
  void Field(std::string_view key, const std::string& v) {
    Key(key);
    String(v);
  }
  void Field(std::string_view key, const char* v) {
    Key(key);
    String(v);
  }
  void Field(std::string_view key, bool v) {
    Key(key);
    Bool(v);
  }
  void Field(std::string_view key, int v) {
    Key(key);
    Int(v);
  }
  void Field(std::string_view key, long v) {
    Key(key);
    Int(v);
  }
  void Field(std::string_view key, long long v) {
    Key(key);
    Int(v);
  }
  void Field(std::string_view key, unsigned v) {
    Key(key);
    Uint(v);
  }
  void Field(std::string_view key, unsigned long v) {
    Key(key);
    Uint(v);
  }
  void Field(std::string_view key, unsigned long long v) {
    Key(key);
    Uint(v);
  }
  void Field(std::string_view key, double v) {
    Key(key);
    Double(v);
  }
  void Field(std::string_view key, timeutil::Time v) {
    Key(key);
    Time(v);
  }
  void Field(std::string_view key, const Value& v) {
    Key(key);
    Write(v);
  }
  // Optional values: null when empty (a Go pointer field).
  template <typename T>
  void Field(std::string_view key, const std::optional<T>& v) {
    if (v) {
      Field(key, *v);
    } else {
      Key(key);
      Null();
    }
  }
  // Any other member: a record (WriteJSON), a vector (an array), a map with
  // text keys (an object), or a smaller integer type; see Any.
  template <typename T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Any(v);
  }
  // Writes one value of any supported kind: records with WriteJSON, bool,
  // integers, floating point, text, Time, Value, std::optional (null when
  // empty: a nil pointer or slice), std::vector (an array; [] when empty) and
  // maps with text keys (an object, keys in the map's order, which is
  // ascending byte order for std::map<std::string, ...>).
  template <typename T>
  void Any(const T& v);
  // A list of strings; null when absent (a nil slice).
  void StringList(std::string_view key, const std::optional<std::vector<std::string>>& v);
  void StringList(std::string_view key, const std::vector<std::string>& v);  // [] when empty

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Hands what is written so far to drain (which takes the buffer) each time
  // it has reached threshold bytes at the end of an object or an array, so
  // that a long document can go out in pieces while the rest is written.
  // Take then gives what came after the last piece.
  void DrainEvery(size_t threshold, std::function<void(std::string&&)> drain);

 private:
  void BeforeValue();
  void MaybeDrain() {
    if (drain_ && out_.size() >= drain_at_) Drain();
  }
  void Drain();
  std::string out_;
  size_t drain_at_ = 0;
  std::function<void(std::string&&)> drain_;
  // One entry per open container: whether a member was written yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename T>
inline constexpr bool kUnsupported = false;
}  // namespace detail

template <typename T>
void Writer::Any(const T& v) {
  if constexpr (requires(Writer & w) { v.WriteJSON(w); }) {
    v.WriteJSON(*this);
  } else if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    Time(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    Write(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    String(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Any(*v);
    } else {
      Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& item : v) Any(static_cast<const typename T::value_type&>(item));
    EndArray();
  } else if constexpr (detail::IsTextMap<T>::value) {
    BeginObject();
    for (const auto& [k, item] : v) {
      Key(k);
      Any(item);
    }
    EndObject();
  } else {
    static_assert(detail::kUnsupported<T>, "json::Writer cannot write this type");
  }
}

// Encodes a Value.
std::string Marshal(const Value& v);
// Go's json.MarshalIndent of a Value.
std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);

// Encodes any record with a `void WriteJSON(Writer&) const` member, or any
// other value Writer::Any accepts (a list of records, a map...).
template <typename T>
std::string Marshal(const T& record) {
  Writer w;
  w.Any(record);
  return w.Take();
}

}  // namespace kestrune::platform::json
