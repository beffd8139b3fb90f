#pragma once
// Test-only: the small builders the article use case tests share: a caller
// holding exactly some grants, a site's language row, and the error a call
// throws.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/role/role.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases::testsupport {

// A caller whose role holds exactly these grants; apiKey 0 for a session.
inline domain::access::ContentCaller CallerWith(uint32_t userID, std::vector<domain::role::Grant> grants,
                                                uint32_t apiKey = 0) {
  domain::role::Role r;
  r.Grants = std::move(grants);
  return domain::access::ContentCaller{userID, r.GrantSet(), apiKey};
}

// A confirmed language row of a site.
inline domain::localization::Row LanguageRow(std::string tag, bool isDefault, bool enabled = true) {
  domain::localization::Row r;
  r.Tag = std::move(tag);
  r.IsDefault = isDefault;
  r.Enabled = enabled;
  r.Confirmed = true;
  return r;
}

// The error f throws, or none when it returns.
template <typename F>
platform::errors::Error Caught(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return platform::errors::From(e);
  }
  return {};
}

}  // namespace kestrune::infrastructure::useCases::testsupport
