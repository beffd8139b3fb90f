/*
 * Answers one page of a site's public sitemap as a JSON array, with the total in a header. The
 * query is checked by hand against a short list of sizes, then the use case is asked by the site
 * key from the path. Its errors are not caught here and leave the handler as exceptions.
 */
#include "api/handlers/site/site.h"
#include "api/pkg/response/response.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::handlers::site {

namespace errors = platform::errors;
namespace response = pkg::response;

namespace {

constexpr int64_t kDefaultSitemapSize = 100;

// Refers to an entry without copying it, so the page it came from must outlive the item.
struct sitemapItem {
  const useCases::SitemapEntry& Entry;

  void WriteJSON(platform::json::Writer& w) const {
    w.BeginObject();
    w.Field("url", Entry.URL);
    w.Field("modified_at", platform::timeutil::FormatRFC3339(Entry.ModifiedAt));
    w.Field("noindex", Entry.Noindex);
    w.Field("lang", Entry.Lang);
    w.EndObject();
  }
};

// The first value of the parameter as a decimal, def when absent; nothing
// for a value that does not parse, the empty one included.
std::optional<int64_t> intParam(const platform::url::Values& q, const std::string& key, int64_t def) {
  // An absent parameter takes the default, whereas "page=" is present and empty and so fails to
  // parse.
  if (!q.Has(key)) return def;
  try {
    return platform::text::ParseInt(q.Get(key), 10, 64);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

}  // namespace

SitemapHandler NewSitemapHandler(std::shared_ptr<useCases::ListSitemapUseCase> list) {
  return SitemapHandler{std::move(list)};
}

void SitemapHandler::Sitemap(http::ResponseWriter& w, http::Request& r) const {
  auto q = r.Query();
  auto page = intParam(q, "page", 1);
  auto size = intParam(q, "size", kDefaultSitemapSize);
  // The null tests come first because the later ones dereference both values. Page 0 or size 30
  // gives 400.
  if (!page || !size || *page < 1 || (*size != 25 && *size != 50 && *size != 100 && *size != 500)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  const useCases::SitemapPage result = ListUseCase->List(r.Context(), http::URLParam(r, "key"), *page, *size);
  std::vector<sitemapItem> items;
  items.reserve(result.Entries.size());
  // The items point into result.Entries, which is const and stays in scope until the answer is
  // written.
  for (const auto& e : result.Entries) items.push_back(sitemapItem{e});
  w.Header().Set("X-Total-Count", std::to_string(result.Total));
  response::WriteJSON(w, 200, items);
}

}  // namespace kestrune::api::handlers::site
