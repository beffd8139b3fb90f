/*
 * Copies members of a parsed JSON object into typed fields, one overload per field type. An absent
 * member leaves its field alone, and null does so for plain fields but empties the optional ones
 * that Field reads. A value of the wrong type sets a flag that stays set and leaves the field
 * unchanged; the record's remaining members are still read, so the flag counts only once ReadJSON
 * has returned. ReadDocument supplies the parsed body these objects point into.
 */
#include "api/pkg/decode/decode.h"

#include <cmath>

#include "platform/errors/errors.h"
#include "platform/json/strict.h"

namespace kestrune::api::pkg::decode {

const json::Value* Object::member(std::string_view name) const {
  // A null document or list element has no members, so each lookup finds nothing and the record
  // keeps its defaults.
  if (members_ == nullptr) return nullptr;
  return members_->FindFold(name);
}

void Object::Field(std::string_view name, std::string& out) {
  const json::Value* v = member(name);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) {
    mismatch_ = true;
    return;
  }
  out = v->AsString();
}

void Object::Field(std::string_view name, std::optional<std::string>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  if (!v->IsString()) {
    mismatch_ = true;
    return;
  }
  out = v->AsString();
}

void Object::Field(std::string_view name, std::optional<timeutil::Time>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  // Stays empty both for a value that is not text and for text that does not parse, so one test
  // covers both.
  std::optional<timeutil::Time> t;
  if (v->IsString()) t = timeutil::ParseRFC3339(v->AsString());
  if (!t) {
    mismatch_ = true;
    return;
  }
  out = t;
}

void Object::Field(std::string_view name, uint32_t& out) {
  const json::Value* v = member(name);
  if (v == nullptr || v->IsNull()) return;
  auto n = AsUint32(*v);
  if (!n) {
    mismatch_ = true;
    return;
  }
  out = *n;
}

void Object::Field(std::string_view name, std::optional<uint32_t>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  auto n = AsUint32(*v);
  if (!n) {
    mismatch_ = true;
    return;
  }
  out = n;
}

void Object::Field(std::string_view name, std::optional<int64_t>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  // 2^63 is exact in a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  double d = v->IsNumber() ? v->AsNumber() : 0.5;
  // -2^63 fits and passes. NaN differs from itself and infinity is past the limits, so the cast
  // below only sees values int64_t can hold.
  if (!v->IsNumber() || std::trunc(d) != d || d >= kLimit || d < -kLimit) {
    mismatch_ = true;
    return;
  }
  out = static_cast<int64_t>(d);
}

void Object::Field(std::string_view name, std::optional<bool>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  if (!v->IsBool()) {
    mismatch_ = true;
    return;
  }
  out = v->AsBool();
}

// Accepts any type, so it never sets the mismatch flag. Unlike the optional overloads of Field,
// null returns early and keeps what out held.
void Object::RawField(std::string_view name, std::optional<std::string>& out) {
  const json::Value* v = member(name);
  if (v == nullptr || v->IsNull()) return;
  out = json::Marshal(*v);
}

void Object::Field(std::string_view name, std::optional<std::vector<uint32_t>>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  if (!v->IsArray()) {
    mismatch_ = true;
    return;
  }
  // Built aside so that a bad element, as in [1,-1], leaves out as it was. An empty array gives a
  // present, empty list, unlike null.
  std::vector<uint32_t> list;
  for (const auto& e : v->AsArray()) {
    auto n = AsUint32(e);
    if (!n) {
      mismatch_ = true;
      return;
    }
    list.push_back(*n);
  }
  out = std::move(list);
}

void Object::Field(std::string_view name, std::optional<std::vector<std::string>>& out) {
  const json::Value* v = member(name);
  if (v == nullptr) return;
  if (v->IsNull()) {
    out.reset();
    return;
  }
  if (!v->IsArray()) {
    mismatch_ = true;
    return;
  }
  std::vector<std::string> list;
  for (const auto& e : v->AsArray()) {
    if (!e.IsString()) {
      mismatch_ = true;
      return;
    }
    list.push_back(e.AsString());
  }
  out = std::move(list);
}

std::optional<json::Value> ReadDocument(http::Request& r) {
  // A failed read and a failed parse end alike here; the request itself tells whether the cap was
  // the cause.
  try {
    return json::ParseStrict(r.ReadAll(), /*first_value_only=*/true);
  } catch (const platform::errors::Error&) {
    return std::nullopt;
  }
}

}  // namespace kestrune::api::pkg::decode
