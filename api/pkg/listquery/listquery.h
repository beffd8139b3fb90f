#pragma once
// The paging parameters of list routes: "page" and "size" read from the
// query as decimal integers, with the sizes a list may be asked for.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/url/url.h"

namespace kestrune::api::pkg::listquery {

// The first value of key as a decimal integer, def when the key is absent,
// nothing when the value is not a whole number (an empty value included).
std::optional<int64_t> IntQueryParam(const platform::url::Values& query, const std::string& key, int64_t def);

// Whether size is one of 5, 25, 50 and 100.
bool IsPageSize(int64_t size);

}  // namespace kestrune::api::pkg::listquery
