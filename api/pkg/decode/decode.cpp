#include "api/pkg/decode/decode.h"

#include <cmath>

#include "platform/errors/errors.h"

namespace kestrune::api::pkg::decode {

const json::Value* Object::member(std::string_view name) const {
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
  std::optional<timeutil::Time> t;
  if (v->IsString()) t = timeutil::ParseRFC3339(v->AsString());
  if (!t) {
    mismatch_ = true;
    return;
  }
  out = t;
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

void Object::RawField(std::string_view name, std::optional<std::string>& out) {
  const json::Value* v = member(name);
  if (v == nullptr || v->IsNull()) return;
  out = json::Marshal(*v);
}

std::optional<json::Value> ReadDocument(http::Request& r) {
  try {
    return json::Parse(r.ReadAll(), /*first_value_only=*/true);
  } catch (const platform::errors::Error&) {
    return std::nullopt;
  }
}

}  // namespace kestrune::api::pkg::decode
