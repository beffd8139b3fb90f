#pragma once
// Request records whose members the Object helpers do not cover: flags, ids,
// lists of records, and keys whose mere presence matters (a JSON null that
// clears a value). Members are matched as Object matches them; a value of the
// wrong type marks the whole body as undecodable. The single-value
// conversions follow the standard decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace kestrune::api::pkg::decode {

std::optional<bool> AsBool(const platform::json::Value& v);
std::optional<std::string> AsText(const platform::json::Value& v);
// A whole number from 0 to 4294967295; a fraction or a number out of range
// is refused as the decoder refuses it.
std::optional<uint32_t> AsUint32(const platform::json::Value& v);

class Members {
 public:
  // value is an object, or JSON null (no members).
  explicit Members(const platform::json::Value& value) : value_(value) {}

  // The member, or nullptr when the key is absent.
  const platform::json::Value* Find(std::string_view name) const;

  // Null leaves out as it is.
  void Text(std::string_view name, std::string& out);
  void Bool(std::string_view name, bool& out);
  // Null resets out.
  void Text(std::string_view name, std::optional<std::string>& out);
  void Bool(std::string_view name, std::optional<bool>& out);
  void Uint32(std::string_view name, std::optional<uint32_t>& out);

  void Fail() { mismatch_ = true; }
  bool Mismatch() const { return mismatch_; }

 private:
  const platform::json::Value& value_;
  bool mismatch_ = false;
};

// The body's first JSON value when it is an object or null; nothing when it
// is anything else or cannot be read (the cap included).
std::optional<platform::json::Value> ReadObject(platform::http::Request& r);

// Whether the body decoded into record, which reads its members with
// Read(Members&).
template <typename T>
bool ReadRecord(platform::http::Request& r, T& record) {
  std::optional<platform::json::Value> doc = ReadObject(r);
  if (!doc) return false;
  Members m(*doc);
  record.Read(m);
  return !m.Mismatch();
}

// JSON request bodies are read up to this size unless a route names another.
inline constexpr int64_t kMaxJSONBody = int64_t{1} << 20;

}  // namespace kestrune::api::pkg::decode
