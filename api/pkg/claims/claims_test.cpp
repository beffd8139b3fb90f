/*
 * Checks how a claim's JSON value becomes an optional uint32_t, with no token parsed: the helper
 * puts a claim map straight into a request's context, where the readers look for it. A user id
 * outside its range yields nothing, while a token version is cut down to 32 bits. The last test
 * covers a context without a verdict and one whose verdict failed.
 */
#include "api/pkg/claims/claims.h"

#include <gtest/gtest.h>

#include "api/pkg/authtoken/authtoken.h"

namespace kestrune::api::pkg::claims {
namespace {

namespace json = platform::json;

http::Request withClaim(const char* name, json::Value v) {
  http::Request r;
  // The empty last argument means a verdict without an error.
  r.SetContext(authtoken::NewContext(r.Context(), authtoken::Claims{{name, std::move(v)}}, {}));
  return r;
}

TEST(Claims, UserId) {
  struct Case {
    json::Value value;
    std::optional<uint32_t> want;
  };
  std::vector<Case> cases = {
      {json::Value(12), 12u},
      {json::Value(0), 0u},
      {json::Value(4294967295.0), 4294967295u},
      {json::Value(4294967296.0), std::nullopt},
      {json::Value(-1), std::nullopt},
      {json::Value(12.5), std::nullopt},
      {json::Value("12"), std::nullopt},
      {json::Value(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserId(withClaim("user_id", c.value)), c.want) << json::Marshal(c.value);
  }
}

TEST(Claims, TokenVersion) {
  struct Case {
    json::Value value;
    std::optional<uint32_t> want;
  };
  // -1 becomes 64 set bits, whose low half is 4294967295; 4294967297 is 2^32 + 1 and leaves 1.
  std::vector<Case> cases = {
      {json::Value(3), 3u},
      {json::Value(12.9), 12u},
      {json::Value(4294967297.0), 1u},  // low 32 bits, no range check
      {json::Value(-1), 4294967295u},
      {json::Value(1e300), 0u},
      {json::Value("3"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenVersion(withClaim("token_version", c.value)), c.want) << json::Marshal(c.value);
  }
}

TEST(Claims, NothingWithoutValidClaims) {
  http::Request none;
  EXPECT_EQ(UserId(none), std::nullopt);
  http::Request refused;
  // Both claims are well formed, so only the error can empty the results.
  refused.SetContext(authtoken::NewContext(refused.Context(), authtoken::Claims{{"user_id", 1}, {"token_version", 1}},
                                           authtoken::ErrTokenExpired));
  EXPECT_EQ(UserId(refused), std::nullopt);
  EXPECT_EQ(TokenVersion(refused), std::nullopt);
}

}  // namespace
}  // namespace kestrune::api::pkg::claims
