#pragma once
// Request bodies read into request records the way the standard JSON decoder
// reads them into structs: the first JSON value of the body, members matched
// to fields by name (an exact match first, then without regard to letter
// case), unknown members ignored, null leaving a field as it was. Malformed
// JSON, an empty body, a body that cannot be read and a value of the wrong
// type (a number for a text, anything but an object for the record) fail the
// decoding; the handlers answer those with one 400 text.
//
// A record names its members:
//   struct LoginCredentials {
//     std::string Identifier;
//     std::optional<platform::timeutil::Time> ExpiresAt;
//     void ReadJSON(decode::Object& o) {
//       o.Field("identifier", Identifier);
//       o.Field("expires_at", ExpiresAt);  // RFC 3339 text or null
//     }
//   };
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/decode/values.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::pkg::decode {

namespace http = platform::http;
namespace json = platform::json;
namespace timeutil = platform::timeutil;

// The members of one decoded object.
class Object {
 public:
  // members is an object value, or nullptr for JSON null.
  explicit Object(const json::Value* members) : members_(members) {}

  void Field(std::string_view name, std::string& out);
  void Field(std::string_view name, std::optional<std::string>& out);
  void Field(std::string_view name, std::optional<timeutil::Time>& out);
  // A whole number from 0 to 4294967295.
  void Field(std::string_view name, std::optional<uint32_t>& out);
  void Field(std::string_view name, std::optional<std::vector<uint32_t>>& out);
  void Field(std::string_view name, std::optional<std::vector<std::string>>& out);
  // An integral number from 0 to 4294967295; anything else is a mismatch.
  void Field(std::string_view name, uint32_t& out);
  // A list of records, each read like the body's record.
  template <typename T>
  requires requires(T& t, Object& o) { t.ReadJSON(o); }
  void Field(std::string_view name, std::vector<T>& out) {
    const json::Value* v = member(name);
    if (v == nullptr || v->IsNull()) return;
    if (!v->IsArray()) {
      mismatch_ = true;
      return;
    }
    out.clear();
    for (const auto& item : v->AsArray()) {
      if (!item.IsObject() && !item.IsNull()) {
        mismatch_ = true;
        return;
      }
      Object o(item.IsNull() ? nullptr : &item);
      T record;
      record.ReadJSON(o);
      if (o.Mismatch()) {
        mismatch_ = true;
        return;
      }
      out.push_back(std::move(record));
    }
  }
  // A whole number; a fraction or a number outside int64 is a mismatch.
  void Field(std::string_view name, std::optional<int64_t>& out);
  void Field(std::string_view name, std::optional<bool>& out);
  // Any JSON value, kept as its compact JSON text (a raw message); null
  // leaves it absent.
  void RawField(std::string_view name, std::optional<std::string>& out);

  // The member as decoded (nullptr when absent), for members of other types;
  // a record that finds it of the wrong type calls Mismatched.
  const json::Value* Raw(std::string_view name) const { return member(name); }
  void Mismatched() { mismatch_ = true; }

  // Whether a member had a value of the wrong type.
  bool Mismatch() const { return mismatch_; }

 private:
  const json::Value* member(std::string_view name) const;

  const json::Value* members_;
  bool mismatch_ = false;
};

// The first JSON value of the body, or nothing when there is none or it is
// malformed or the body cannot be read.
std::optional<json::Value> ReadDocument(http::Request& r);

// Whether the body decoded into record (see above). On failure the record may
// be partly filled.
template <typename T>
bool JSONBody(http::Request& r, T& record) {
  std::optional<json::Value> doc = ReadDocument(r);
  if (!doc) return false;
  if (doc->IsNull()) {
    Object none(nullptr);
    record.ReadJSON(none);
    return true;
  }
  if (!doc->IsObject()) return false;
  Object o(&*doc);
  record.ReadJSON(o);
  return !o.Mismatch();
}

// The handlers' first step for a request body: decodes it into record
// (failure: 400 with the shared bad-body text, 413 past the body cap) and
// validates it (failure: 400 with the validator's text). False when an answer
// has been written.
template <typename T>
bool DecodeAndValidate(http::ResponseWriter& w, http::Request& r, T& record) {
  if (!JSONBody(r, record)) {
    WriteUndecodable(w, r);
    return false;
  }
  if (auto err = validator::SharedValidator().Struct(record)) {
    http::Error(w, err.Text(), 400);
    return false;
  }
  return true;
}

}  // namespace kestrune::api::pkg::decode
