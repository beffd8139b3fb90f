/*
 * Holds a database value as one of several kinds and converts it, strictly, to the type a caller
 * asks for. The accessors give back just the kind that is stored, while the detail::To...
 * functions convert between kinds where nothing but floating-point precision can be lost. Both
 * report a mismatch by throwing, and a conversion error goes through ThrowConversion, which quotes
 * the value by way of Describe. NULL has no conversion here, so a caller that allows it must test
 * for it first. Times are written in UTC in the SQLite or PostgreSQL layout, and ParseTime reads
 * both layouts back.
 */
#include "platform/sql/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrune::platform::sql {

namespace {

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kInt:
      return "int64";
    case Value::Kind::kUint:
      return "uint64";
    case Value::Kind::kDouble:
      return "float64";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kBytes:
      return "bytes";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kList:
      return "list";
  }
  return "?";
}

// Being noreturn lets str() end on this call without a return of its own.
[[noreturn]] void ThrowKind(const Value& v, const char* want) {
  throw errors::New(std::string("sql: value is ") + KindName(v.kind()) + ", not " + want);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Parses n digits at s[pos]; advances pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out has changed. Callers ask for at most six digits, so v cannot
  // overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Expects 0 to 99 and pads with a zero: 7 gives "07".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendDateTime(std::string& out, const timeutil::Time::Civil& c) {
  char buf[16];
  // Four digits is a minimum, so year 12024 takes five. The buffer has room for any int, so n is
  // also the length written.
  int n = std::snprintf(buf, sizeof buf, "%04d", c.year);
  out.append(buf, static_cast<size_t>(n));
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back(' ');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
}

// The fraction with `digits` places, trailing zeros dropped; nothing when zero.
void AppendFraction(std::string& out, int nanos, int digits) {
  // Cuts rather than rounds: with 6 digits div becomes 1000, and 123456789 ns turns into 123456.
  if (digits < 9) {
    int div = 1;
    for (int i = digits; i < 9; i++) div *= 10;
    nanos /= div;
  }
  // Tested after the division, so 999 ns at 6 digits leaves no bare point behind.
  if (nanos == 0) return;
  char buf[10];
  // The zero padding keeps each digit in its place: 5000000 ns at 9 digits is "005000000", which
  // is then trimmed to ".005". The buffer fits nine digits and the terminator.
  std::snprintf(buf, sizeof buf, "%0*d", digits, nanos);
  std::string_view f(buf, static_cast<size_t>(digits));
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  out.push_back('.');
  out.append(f);
}

}  // namespace

Value::~Value() = default;
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;

// The items sit behind a shared pointer to const, so copying a list value shares them instead of
// copying each one.
Value List(std::vector<Value> items) {
  Value v;
  v.v_.emplace<8>(std::make_shared<const std::vector<Value>>(std::move(items)));
  return v;
}

// This and the accessors below never convert: a kUint holding 5 throws here too. The kind is
// checked before std::get so that the error names both kinds. The index given to std::get must
// stay in step with the order of the alternatives in v_.
int64_t Value::int_value() const {
  if (kind() != Kind::kInt) ThrowKind(*this, "int64");
  return std::get<1>(v_);
}
uint64_t Value::uint_value() const {
  if (kind() != Kind::kUint) ThrowKind(*this, "uint64");
  return std::get<2>(v_);
}
double Value::double_value() const {
  if (kind() != Kind::kDouble) ThrowKind(*this, "float64");
  return std::get<3>(v_);
}
bool Value::bool_value() const {
  if (kind() != Kind::kBool) ThrowKind(*this, "bool");
  return std::get<4>(v_);
}
// Serves text and bytes alike, which lets the conversions below parse either through one call. The
// reference lasts only until the value is changed or destroyed.
const std::string& Value::str() const {
  if (kind() == Kind::kText) return std::get<5>(v_);
  if (kind() == Kind::kBytes) return std::get<6>(v_).data;
  ThrowKind(*this, "text");
}
timeutil::Time Value::time_value() const {
  if (kind() != Kind::kTime) ThrowKind(*this, "time");
  return std::get<7>(v_);
}
const std::vector<Value>& Value::list() const {
  if (kind() != Kind::kList) ThrowKind(*this, "list");
  return *std::get<8>(v_);
}

// A value that is already text keeps its string and can reuse the buffer. Otherwise emplace
// destroys the old content before it reads s, so s must not point into this value's own bytes.
void Value::SetText(std::string_view s) {
  if (auto* p = std::get_if<5>(&v_)) {
    p->assign(s.data(), s.size());
  } else {
    v_.emplace<5>(s);
  }
}

void Value::SetBytes(std::string_view s) {
  if (auto* p = std::get_if<6>(&v_)) {
    p->data.assign(s.data(), s.size());
  } else {
    // The copy of s is made before emplace drops the old content.
    v_.emplace<6>(Bytes{std::string(s)});
  }
}

// Keeps error messages short: a text of 45 bytes shows its first 40 and "...", while bytes and
// lists show only their size. The cut counts bytes, so it may fall inside a UTF-8 character.
std::string Value::Describe() const {
  switch (kind()) {
    case Kind::kNull:
      return "NULL";
    case Kind::kInt:
      return "int64 " + std::to_string(std::get<1>(v_));
    case Kind::kUint:
      return "uint64 " + std::to_string(std::get<2>(v_));
    case Kind::kDouble:
      return "float64 " + FormatFloat(std::get<3>(v_));
    case Kind::kBool:
      return std::get<4>(v_) ? "bool true" : "bool false";
    case Kind::kText: {
      const std::string& s = std::get<5>(v_);
      std::string shown = s.size() > 40 ? s.substr(0, 40) + "..." : s;
      return "text \"" + shown + "\"";
    }
    case Kind::kBytes:
      return "bytes of length " + std::to_string(std::get<6>(v_).data.size());
    case Kind::kTime:
      return "time " + timeutil::FormatRFC3339Nano(std::get<7>(v_));
    case Kind::kList:
      return "list of " + std::to_string(std::get<8>(v_)->size());
  }
  return "?";
}

// Writes the shortest digits that read back as the same double. The scientific form is made first
// because its exponent decides the layout. NaN and the infinities must leave early, as they have
// no 'e' to search for.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 123456 has exponent 5 and is printed as "123456"; 1000000 has exponent 6 and stays "1e+06". At
  // the low end 0.0001 is fixed and 0.00001 is "1e-05".
  if (exp < -4 || exp >= 6) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

// Half a second past 07:08:09 gives "2024-03-05 07:08:09.5+00:00"; all nine places are kept when
// needed.
std::string FormatSQLiteTime(timeutil::Time t) {
  auto c = t.UTC();
  std::string out;
  out.reserve(36);
  AppendDateTime(out, c);
  AppendFraction(out, c.nanos, 9);
  out += "+00:00";
  return out;
}

// Keeps microseconds only, so finer digits are lost when the text is read back.
std::string FormatPostgresTime(timeutil::Time t) {
  auto c = t.UTC();
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c);
  AppendFraction(out, c.nanos, 6);
  out += "+00";
  return out;
}

// Accepts a date, optionally followed by a space or 'T' and hh:mm, then optional seconds, fraction
// and zone. Anything else, including trailing characters, gives nullopt. A time without a zone is
// taken as UTC.
std::optional<timeutil::Time> ParseTime(std::string_view s) {
  size_t pos = 0;
  size_t ydigits = 0;
  while (ydigits < s.size() && s[ydigits] >= '0' && s[ydigits] <= '9') ydigits++;
  // The year's length is measured first since it may vary; an unseparated date such as "20240305"
  // has eight digits and is refused here.
  if (ydigits < 4 || ydigits > 6) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  if (!Digits(s, pos, ydigits, year)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, day)) return std::nullopt;
  // Has to come before the range checks below, which refuse month 0.
  if (year == 0 && month == 0 && day == 0) {
    // MySQL's zero date stands for the zero time.
    std::string_view rest = s.substr(pos);
    // Whatever follows the point is not looked at. A zero date with any other time or with a zone
    // is refused.
    if (rest.empty() || rest == " 00:00:00" || rest.substr(0, 10) == " 00:00:00.") return timeutil::Time();
    return std::nullopt;
  }
  int offset = 0;  // seconds east of UTC
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    pos++;
    if (!Digits(s, pos, 2, hour)) return std::nullopt;
    if (pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, minute)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      pos++;
      if (!Digits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        pos++;
        size_t start = pos;
        // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
        // digits scale reaches 0, and further digits are skipped without rounding.
        int scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (scale > 0) {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
          }
          pos++;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (pos < s.size()) {
      char sign = s[pos];
      if (sign == 'Z' && pos + 1 == s.size()) {
        pos++;
      } else if (sign == '+' || sign == '-') {
        pos++;
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size()) {
          if (s[pos] == ':') pos++;
          if (!Digits(s, pos, 2, om)) return std::nullopt;
          if (pos < s.size()) {
            if (s[pos] == ':') pos++;
            if (!Digits(s, pos, 2, os)) return std::nullopt;
          }
        }
        if (om > 59 || os > 59) return std::nullopt;
        // "+05:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19800.
        offset = oh * 3600 + om * 60 + os;
        if (sign == '-') offset = -offset;
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes kDays. February has 29 there, and the next line
  // refuses that day outside leap years: 2000 passes, 1900 does not.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  if (month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return std::nullopt;
  // A leap second (60) and "24:00:00" are both refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto t = timeutil::Time::FromCivil(year, month, day, hour, minute, second, nanos);
  // An offset east of UTC is ahead of it, so it is subtracted: 12:00+05:30 becomes 06:30 UTC.
  return t.Add(std::chrono::seconds(-offset));
}

namespace detail {

// An empty reason means that the kind has no conversion to this type at all. It always throws, and
// the switches below rely on that where a case ends on it with no break or return.
void ThrowConversion(const Value& v, std::string_view type_name, std::string_view why) {
  std::string msg = "converting ";
  msg += v.Describe();
  msg += " to ";
  msg += type_name;
  if (why.empty()) {
    msg += " is unsupported";
  } else {
    msg += ": ";
    msg += why;
  }
  throw errors::New(std::move(msg));
}

namespace {

// from_chars reads a minus but not a plus, so one plus is dropped first. The whole text must be
// used up. A number too large for int64 also returns false, so ToInt64 reports it as invalid
// syntax, not as out of range.
bool ParseSigned(std::string_view s, int64_t& out) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty();
}

bool ParseUnsigned(std::string_view s, uint64_t& out) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // Refuses any minus, even "-0", as well as an empty text or a lone plus.
  if (!AllDigits(t)) return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

}  // namespace

// min and max are the limits of the caller's type, and type_name serves only the error. A number
// outside them throws instead of wrapping: 300 with a max of 127 is out of range.
int64_t ToInt64(const Value& v, int64_t min, int64_t max, std::string_view type_name) {
  int64_t n = 0;
  switch (v.kind()) {
    case Value::Kind::kInt:
      n = v.int_value();
      break;
    case Value::Kind::kUint:
      // Compared as unsigned, so that values above the int64 range are caught before the cast.
      // This needs a max that is not negative.
      if (v.uint_value() > static_cast<uint64_t>(max)) ThrowConversion(v, type_name, "value out of range");
      return static_cast<int64_t>(v.uint_value());
    case Value::Kind::kBool:
      return v.bool_value() ? 1 : 0;
    case Value::Kind::kDouble: {
      double d = v.double_value();
      // The bounds are -2^63 and 2^63. The upper one is excluded because int64 ends one below it,
      // and casting a double outside the range is undefined. NaN fails the first test, since it
      // never equals itself; the infinities fail the bounds.
      if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        ThrowConversion(v, type_name, "not an integer");
      n = static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      if (!ParseSigned(v.str(), n)) ThrowConversion(v, type_name, "invalid syntax");
      break;
    default:
      ThrowConversion(v, type_name);
  }
  if (n < min || n > max) ThrowConversion(v, type_name, "value out of range");
  return n;
}

uint64_t ToUint64(const Value& v, uint64_t max, std::string_view type_name) {
  uint64_t n = 0;
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (v.int_value() < 0) ThrowConversion(v, type_name, "value out of range");
      n = static_cast<uint64_t>(v.int_value());
      break;
    case Value::Kind::kUint:
      n = v.uint_value();
      break;
    case Value::Kind::kBool:
      return v.bool_value() ? 1 : 0;
    case Value::Kind::kDouble: {
      double d = v.double_value();
      // The upper bound is 2^64, excluded for the same reason as in ToInt64.
      if (std::trunc(d) != d || d < 0 || d >= 1.8446744073709552e19) ThrowConversion(v, type_name, "not an integer");
      n = static_cast<uint64_t>(d);
      break;
    }
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      if (!ParseUnsigned(v.str(), n)) ThrowConversion(v, type_name, "invalid syntax");
      break;
    default:
      ThrowConversion(v, type_name);
  }
  if (n > max) ThrowConversion(v, type_name, "value out of range");
  return n;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Booleans are
// refused, unlike in the integer conversions.
double ToDouble(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDouble:
      return v.double_value();
    case Value::Kind::kInt:
      return static_cast<double>(v.int_value());
    case Value::Kind::kUint:
      return static_cast<double>(v.uint_value());
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string& s = v.str();
      double d = 0;
      // No plus is stripped here, so "+1.5" is invalid although "+1" is fine for an integer.
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty())
        ThrowConversion(v, "float64", "invalid syntax");
      return d;
    }
    default:
      ThrowConversion(v, "float64");
  }
}

// Only 0 and 1 count among the integers, and only the exact spellings below among texts, so 2 and
// "yes" throw. Doubles are not converted.
bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.bool_value();
    case Value::Kind::kInt:
      if (v.int_value() == 0 || v.int_value() == 1) return v.int_value() == 1;
      ThrowConversion(v, "bool", "value out of range");
    case Value::Kind::kUint:
      if (v.uint_value() <= 1) return v.uint_value() == 1;
      ThrowConversion(v, "bool", "value out of range");
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string& s = v.str();
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
      ThrowConversion(v, "bool", "invalid syntax");
    }
    default:
      ThrowConversion(v, "bool");
  }
}

// NULL and lists throw rather than turning into some text that could pass for data.
std::string ToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return v.str();
    case Value::Kind::kInt:
      return std::to_string(v.int_value());
    case Value::Kind::kUint:
      return std::to_string(v.uint_value());
    case Value::Kind::kDouble:
      return FormatFloat(v.double_value());
    case Value::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case Value::Kind::kTime:
      return timeutil::FormatRFC3339Nano(v.time_value());
    default:
      ThrowConversion(v, "string");
  }
}

// Numbers, booleans and times are not formatted into bytes; only text and bytes are copied,
// unchanged.
Bytes ToBytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return Bytes{v.str()};
    default:
      ThrowConversion(v, "bytes");
  }
}

// Numbers are not read as timestamps; a text must be in a form ParseTime knows.
timeutil::Time ToTime(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kTime:
      return v.time_value();
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      auto t = ParseTime(v.str());
      if (!t) ThrowConversion(v, "time", "unrecognised time format");
      return *t;
    }
    default:
      ThrowConversion(v, "time");
  }
}

}  // namespace detail

}  // namespace kestrune::platform::sql
