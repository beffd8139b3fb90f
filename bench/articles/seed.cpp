// Fills a prepared SQLite database with published articles on the default
// site: half with ~2 KB bodies, half with ~20 KB, or all of about
// BODY_BYTES when that is given.
// Usage: bench_articles_seed DB_FILE COUNT [BODY_BYTES]
#include <cstdio>
#include <string>

#include "bench/articles/body.h"
#include "internal/domain/localization/localization.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "platform/timeutil/timeutil.h"

namespace repos = kestrune::infrastructure::persistence::repositories;
namespace article = kestrune::domain::article;

// Runs in one pass over a single connection: it looks up the default site, gives it a one-row
// language list, then creates the articles one by one. The site's ID links the steps, as both the
// language row and each article are stored under it. Each article takes two calls, since setting
// it online needs the ID that creating it returns.
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DB_FILE COUNT [BODY_BYTES]\n", argv[0]);
    return 2;
  }
  auto conn = kestrune::infrastructure::persistence::database::Connect("sqlite", argv[1], std::nullopt);
  auto ctx = kestrune::platform::context::Background();
  auto sites = repos::NewSiteRepository(conn.DB);
  auto languages = repos::NewLocalizationRepository(conn.DB);
  auto articles = repos::NewArticleListingRepository(conn.DB);
  uint32_t site = sites->GetDefault(ctx).ID;
  kestrune::domain::localization::Row en;
  en.Tag = "en";
  en.IsDefault = en.Enabled = en.Confirmed = true;
  languages->Replace(ctx, site, {en});
  // Both sizes are lower bounds: whole sections are appended until the size is reached, so a body
  // can run over by up to one section.
  std::string small = kestrune::bench::ArticleBody(2 * 1024), large = kestrune::bench::ArticleBody(20 * 1024);
  // With both bodies equal, the odd/even choice in the loop no longer matters. A size of 0 gives
  // empty bodies.
  if (argc == 4) small = large = kestrune::bench::ArticleBody(std::stoul(argv[3]));
  int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    article::Article a;
    a.Title = "Benchmark article number " + std::to_string(i);
    // Even numbers get the small body, so a COUNT of 5 makes three small (0, 2, 4) and two large
    // (1, 3).
    a.Body = i % 2 ? large : small;
    a.SiteID = site;
    a.Lang = "en";
    // Numbering starts at 0 on every run, so a second run on the same database produces the same
    // slugs again.
    a.Slug = "benchmark-article-" + std::to_string(i);
    a.CreatedBy = 1;
    auto created = articles->Create(ctx, a);
    articles->UpdateIsOnline(ctx, created.ID, true, kestrune::platform::timeutil::Now());
  }
  conn.DB.Close();
  std::printf("%d articles\n", count);
}
