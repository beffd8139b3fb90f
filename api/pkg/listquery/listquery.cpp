/*
 * Reads whole-number query parameters and checks page sizes as two separate steps: 7 parses as a
 * number, and IsPageSize then refuses it.
 */
#include "api/pkg/listquery/listquery.h"

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::api::pkg::listquery {

std::optional<int64_t> IntQueryParam(const platform::url::Values& query, const std::string& key, int64_t def) {
  // A present but empty value goes on to the parser and fails there, instead of taking def.
  if (!query.Has(key)) return def;
  try {
    return platform::text::ParseInt(query.Get(key), 10, 64);
  } catch (const platform::errors::Error&) {
    return std::nullopt;
  }
}

bool IsPageSize(int64_t size) { return size == 5 || size == 25 || size == 50 || size == 100; }

}  // namespace kestrune::api::pkg::listquery
