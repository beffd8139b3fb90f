#include "api/pkg/claims/claims.h"

#include <cmath>

#include "api/pkg/authtoken/authtoken.h"

namespace kestrune::api::pkg::claims {

namespace {

const platform::json::Value* Claim(const http::Request& r, std::string_view name) {
  auto verdict = authtoken::FromContext(r.Context());
  if (verdict.err || !verdict.claims) return nullptr;
  auto it = verdict.claims->find(name);
  if (it == verdict.claims->end() || !it->second.IsNumber()) return nullptr;
  // The verdict's claims live as long as the request's context.
  return &it->second;
}

}  // namespace

std::optional<uint32_t> UserId(const http::Request& r) {
  auto verdict = authtoken::FromContext(r.Context());
  if (verdict.err || !verdict.claims) return std::nullopt;
  return authtoken::UserIDOf(*verdict.claims);
}

std::optional<uint32_t> TokenVersion(const http::Request& r) {
  const auto* v = Claim(r, "token_version");
  if (!v) return std::nullopt;
  double d = std::trunc(v->AsNumber());
  // Beyond the 64-bit range the integer part has no low bits to keep.
  if (!(std::fabs(d) < 9223372036854775808.0)) return uint32_t{0};
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

}  // namespace kestrune::api::pkg::claims
