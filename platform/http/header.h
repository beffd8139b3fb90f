#pragma once
// HTTP header fields: a multimap whose keys are compared without regard to
// case and kept in canonical form ("Content-Type", "X-Real-Ip"), values in
// the order they were added.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::platform::http {

// A token character of RFC 9110 (tchar): what a field name, a method or a
// cookie name is made of.
bool IsTokenByte(unsigned char c);

// "content-type" -> "Content-Type": the first letter and every letter after a
// "-" upper case, the rest lower case. A key holding a space or a byte that is
// not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of key, or the empty text.
  std::string Get(std::string_view key) const;
  // Every value of key, in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key by value.
  void Set(std::string_view key, std::string value);
  // Adds one more value for key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }

  // Every field in insertion order (keys canonical).
  const std::vector<Field>& Fields() const { return fields_; }

  // Adds a field whose key is already canonical (parsers).
  void AddCanonical(std::string key, std::string value) { fields_.emplace_back(std::move(key), std::move(value)); }

 private:
  std::vector<Field> fields_;
};

// Case-insensitive comparison of ASCII texts.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Not Found"), or the empty text.
std::string_view StatusText(int status);

// Common methods.
inline constexpr std::string_view MethodGet = "GET";
inline constexpr std::string_view MethodHead = "HEAD";
inline constexpr std::string_view MethodPost = "POST";
inline constexpr std::string_view MethodPut = "PUT";
inline constexpr std::string_view MethodPatch = "PATCH";
inline constexpr std::string_view MethodDelete = "DELETE";
inline constexpr std::string_view MethodOptions = "OPTIONS";
inline constexpr std::string_view MethodConnect = "CONNECT";
inline constexpr std::string_view MethodTrace = "TRACE";

}  // namespace kestrune::platform::http
