#pragma once
// The editors' lists: article versions one per row, and stories one per row
// (or one version per story in one language), each filtered by what the
// caller may read, with counts and the stored SEO summaries.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/author/author.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/useCases/GetArticleUseCase.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// Recomputes the stored SEO summaries that writes left stale; every list
// runs it first so that SEO filters and counts read current summaries. It
// may leave the work to finish after it returns (a listing waits for it
// only so long), so a list can show summaries one refresh old.
class StaleSEORefresher {
 public:
  virtual ~StaleSEORefresher() = default;
  virtual void RefreshForListing(const platform::context::Context& ctx) = 0;
};

struct ArticleListQuery {
  domain::article::BodyFormat Format;
  domain::access::ContentCaller Caller;
  int64_t Page = 1;
  int64_t Size = 25;
  std::string Q;
  std::string Status;
  domain::article::Sort Sort;
  std::optional<std::string> Site;
  std::string SEO;
  std::string Lang;
  std::optional<uint32_t> Author;
  // The caller ran RefreshSummaries for this listing already.
  bool SummariesRefreshed = false;
};

struct StoryListQuery : ArticleListQuery {
  // "missing" selects the missing view.
  std::string Tab;
};

struct ArticleListPage {
  std::vector<domain::article::Article> Items;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;
  domain::article::Counts Counts;
  std::map<uint32_t, domain::article::SEOSummary> SEO;
};

struct StoryRow {
  domain::article::Article Article;
  domain::article::SEOSummary SEO;
  platform::timeutil::Time UpdatedAt;
  std::vector<domain::author::Byline> Authors;
  std::vector<CoverageEntry> Coverage;
  std::vector<std::string> MissingLangs;
  bool ExcludedFromPublic = false;
  std::vector<std::string> Capabilities;
};

struct StoryListPage {
  std::vector<StoryRow> Items;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;
  domain::article::StoryCounts Counts;
};

class ListArticlesUseCase {
 public:
  // seo may be null while no summaries are computed.
  ListArticlesUseCase(std::shared_ptr<domain::article::ListingRepository> articles,
                      std::shared_ptr<domain::article::BodyRenderer> bodyRenderer,
                      std::shared_ptr<domain::site::Repository> sites,
                      std::shared_ptr<domain::localization::Repository> localization,
                      std::shared_ptr<StaleSEORefresher> seo)
      : articleRepository_(std::move(articles)),
        bodyRenderer_(std::move(bodyRenderer)),
        sites_(std::move(sites)),
        localization_(std::move(localization)),
        seo_(std::move(seo)) {}

  ArticleListPage ListArticlesPage(const platform::context::Context& ctx, const ArticleListQuery& q);
  // The refresh of the stale SEO summaries that the listings begin with, on
  // its own: it may queue behind the writers.
  void RefreshSummaries(const platform::context::Context& ctx);
  // The stamp of the data a page would be read from now (see
  // ListingRepository::Stamp); nothing where the store gives none.
  std::optional<domain::article::DataStamp> Stamp(const platform::context::Context& ctx);
  // See ListingRepository::LastChange.
  uint64_t LastChange(uint64_t tables);
  // Which of the callers see the same article list: the part of a caller a
  // page of ListArticlesPage follows from.
  static std::string Audience(const domain::access::ContentCaller& caller);
  StoryListPage ListStoriesPage(const platform::context::Context& ctx, const StoryListQuery& q);

 private:
  // The site's id, or none when the key names no site.
  std::optional<uint32_t> siteIDOf(const platform::context::Context& ctx, const std::string& key);

  std::shared_ptr<domain::article::ListingRepository> articleRepository_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::localization::Repository> localization_;
  std::shared_ptr<StaleSEORefresher> seo_;
};

}  // namespace kestrune::infrastructure::useCases
