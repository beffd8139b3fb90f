#pragma once
// The values that travel between the program and the three databases: one
// model for statement arguments and for fetched columns. Times are UTC
// instants; each database keeps them at its own precision (SQLite: the
// nanosecond, as text; PostgreSQL: the microsecond; MySQL/MariaDB: the
// column's fraction, rounded by the server from microseconds).
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::platform::sql {

// A byte string, kept apart from text so that it binds as a blob / bytea.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value;

// Integer types that bind as numbers (not bool, not the character types).
template <typename T>
concept IntegerArgument =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

// A list argument: the placeholder that receives it becomes "?, ?, ..." (one
// per element; NULL for an empty list, so "IN (?)" matches nothing).
Value List(std::vector<Value> items);
template <typename T>
Value In(const std::vector<T>& items);

class Value {
 public:
  enum class Kind : uint8_t { kNull, kInt, kUint, kDouble, kBool, kText, kBytes, kTime, kList };

  Value() = default;
  // Out of line: keeps the variant's internals out of every caller's code.
  ~Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <typename T>
  requires(IntegerArgument<T>&& std::is_signed_v<T>) Value(T v) : v_(std::in_place_index<1>, static_cast<int64_t>(v)) {}
  template <typename T>
  requires(IntegerArgument<T>&& std::is_unsigned_v<T>) Value(T v)
      : v_(std::in_place_index<2>, static_cast<uint64_t>(v)) {}
  Value(bool v) : v_(std::in_place_index<4>, v) {}
  Value(double v) : v_(std::in_place_index<3>, v) {}
  Value(float v) : v_(std::in_place_index<3>, static_cast<double>(v)) {}
  Value(const char* v) : v_(std::in_place_index<5>, v) {}
  Value(std::string v) : v_(std::in_place_index<5>, std::move(v)) {}
  Value(std::string_view v) : v_(std::in_place_index<5>, std::string(v)) {}
  Value(Bytes v) : v_(std::in_place_index<6>, std::move(v)) {}
  Value(timeutil::Time v) : v_(std::in_place_index<7>, v) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // Direct access; the kind must match (checked: throws otherwise).
  int64_t int_value() const;
  uint64_t uint_value() const;
  double double_value() const;
  bool bool_value() const;
  // The characters of a text or the bytes of a byte string.
  const std::string& str() const;
  timeutil::Time time_value() const;
  const std::vector<Value>& list() const;

  // Conversion with the usual database-client rules (integers range-checked,
  // NULL only into optional<T>, text parsed where it names a number, a flag or
  // a time). Supported T: every integer type, bool, double, std::string,
  // Bytes, timeutil::Time, Value, and std::optional of these. Throws
  // errors::Error when the value does not convert.
  template <typename T>
  T As() const;

  // In-place setters for fetch loops (a held string's storage is reused).
  void SetNull() { v_.template emplace<0>(); }
  void SetInt(int64_t v) { v_.template emplace<1>(v); }
  void SetUint(uint64_t v) { v_.template emplace<2>(v); }
  void SetDouble(double v) { v_.template emplace<3>(v); }
  void SetBool(bool v) { v_.template emplace<4>(v); }
  void SetTime(timeutil::Time v) { v_.template emplace<7>(v); }
  void SetText(std::string_view s);
  void SetBytes(std::string_view s);

  // A short description for messages ("NULL", "int64 12", "text \"x\"").
  std::string Describe() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  friend Value List(std::vector<Value> items);
  std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Bytes, timeutil::Time,
               std::shared_ptr<const std::vector<Value>>>
      v_;
};

template <typename T>
Value In(const std::vector<T>& items) {
  std::vector<Value> vs;
  vs.reserve(items.size());
  for (const auto& it : items) vs.emplace_back(it);
  return List(std::move(vs));
}

// Go's %v form of a float64: the shortest text that reads back as the same
// number, in exponent form ("1.234567e+06", "1e-05") when the decimal
// exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// The text form SQLite stores a time in: "2006-01-02 15:04:05.999999999+00:00"
// (fraction without trailing zeros, no point when it is zero).
std::string FormatSQLiteTime(timeutil::Time t);
// The text PostgreSQL reads a timestamptz from: UTC, microseconds (cut, not
// rounded), "+00" offset.
std::string FormatPostgresTime(timeutil::Time t);

// Reads the time forms the three databases give back: date, a space or "T",
// time with optional seconds and fraction (up to 9 digits), then optionally
// "Z" or an offset (+hh, +hh:mm, +hh:mm:ss, +hhmm); the date alone; without an
// offset the time is UTC. Nothing when the text is none of these.
std::optional<timeutil::Time> ParseTime(std::string_view s);

namespace detail {
// Throws the conversion error for a value that cannot become type_name.
[[noreturn]] void ThrowConversion(const Value& v, std::string_view type_name, std::string_view why = {});
int64_t ToInt64(const Value& v, int64_t min, int64_t max, std::string_view type_name);
uint64_t ToUint64(const Value& v, uint64_t max, std::string_view type_name);
double ToDouble(const Value& v);
bool ToBool(const Value& v);
std::string ToString(const Value& v);
Bytes ToBytes(const Value& v);
timeutil::Time ToTime(const Value& v);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
T Value::As() const {
  if constexpr (detail::IsOptional<T>::value) {
    if (IsNull()) return std::nullopt;
    return As<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, Value>) {
    return *this;
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::ToBool(*this);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<T>(detail::ToInt64(*this, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                          sizeof(T) == 8   ? "int64"
                                          : sizeof(T) == 4 ? "int32"
                                          : sizeof(T) == 2 ? "int16"
                                                           : "int8"));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(detail::ToUint64(*this, std::numeric_limits<T>::max(),
                                           sizeof(T) == 8   ? "uint64"
                                           : sizeof(T) == 4 ? "uint32"
                                           : sizeof(T) == 2 ? "uint16"
                                                            : "uint8"));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(detail::ToDouble(*this));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::ToString(*this);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return detail::ToBytes(*this);
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    return detail::ToTime(*this);
  } else {
    static_assert(sizeof(T) == 0, "unsupported conversion target");
  }
}

}  // namespace kestrune::platform::sql
