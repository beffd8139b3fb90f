/*
 * Converts single JSON values to C++ types and reads named members into record fields through two
 * templates, which differ in what null does. A failed conversion marks the Members object and
 * reading goes on, so the mark is to be checked after the record's last member. ReadObject first
 * narrows a body to an object or null.
 */
#include "api/pkg/decode/values.h"

#include <cmath>

#include "api/pkg/decode/decode.h"

namespace kestrune::api::pkg::decode {

std::optional<bool> AsBool(const json::Value& v) {
  if (!v.IsBool()) return std::nullopt;
  return v.AsBool();
}

std::optional<std::string> AsText(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return v.AsString();
}

std::optional<uint32_t> AsUint32(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  double d = v.AsNumber();
  // The range is tested before the cast, because converting a double that does not fit is
  // undefined. 4294967295 passes; 4294967296, -1 and 1.5 do not.
  if (!std::isfinite(d) || d < 0 || d > 4294967295.0 || std::floor(d) != d) return std::nullopt;
  return static_cast<uint32_t>(d);
}

const json::Value* Members::Find(std::string_view name) const {
  // A null document has no members, so fields keep their defaults.
  if (!value_.IsObject()) return nullptr;
  return value_.FindFold(name);
}

namespace {

template <typename T, typename Convert>
void readPlain(Members& m, std::string_view name, T& out, Convert convert) {
  const json::Value* v = m.Find(name);
  if (v == nullptr || v->IsNull()) return;
  // out is written only after a successful conversion.
  if (auto got = convert(*v)) {
    out = *got;
  } else {
    m.Fail();
  }
}

template <typename T, typename Convert>
void readNullable(Members& m, std::string_view name, std::optional<T>& out, Convert convert) {
  const json::Value* v = m.Find(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  if (auto got = convert(*v)) {
    out = std::move(*got);
  } else {
    m.Fail();
  }
}

}  // namespace

void Members::Text(std::string_view name, std::string& out) { readPlain(*this, name, out, AsText); }
void Members::Bool(std::string_view name, bool& out) { readPlain(*this, name, out, AsBool); }
void Members::Text(std::string_view name, std::optional<std::string>& out) { readNullable(*this, name, out, AsText); }
void Members::Bool(std::string_view name, std::optional<bool>& out) { readNullable(*this, name, out, AsBool); }
void Members::Uint32(std::string_view name, std::optional<uint32_t>& out) { readNullable(*this, name, out, AsUint32); }

std::optional<json::Value> ReadObject(http::Request& r) {
  std::optional<json::Value> doc = ReadDocument(r);
  // JSON null is returned as a value, distinct from the empty result of a refused body.
  if (!doc || !(doc->IsObject() || doc->IsNull())) return std::nullopt;
  return doc;
}

}  // namespace kestrune::api::pkg::decode
