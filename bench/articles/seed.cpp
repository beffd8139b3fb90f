// Fills a prepared database with published articles on the default site:
// half with ~2 KB bodies, half with ~20 KB. All in one transaction, so that
// tens of thousands go in within seconds rather than one commit each.
//
//   bench_articles_seed DB_FILE COUNT               (SQLite)
//   bench_articles_seed DRIVER CONNECTION COUNT     (sqlite, mysql or postgres,
//                                                    the string start-up builds)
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

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DB_FILE COUNT\n       %s DRIVER CONNECTION COUNT\n", argv[0], argv[0]);
    return 2;
  }
  const std::string driver = argc == 4 ? argv[1] : "sqlite";
  const std::string dsn = argv[argc - 2];
  const int count = std::stoi(argv[argc - 1]);
  auto conn = kestrune::infrastructure::persistence::database::Connect(driver, dsn, std::nullopt);
  auto ctx = kestrune::platform::context::Background();
  conn.DB.Transaction([&](const kestrune::platform::sql::DB& tx) {
    auto sites = repos::NewSiteRepository(tx);
    auto languages = repos::NewLocalizationRepository(tx);
    auto articles = repos::NewArticleListingRepository(tx);
    uint32_t site = sites->GetDefault(ctx).ID;
    kestrune::domain::localization::Row en;
    en.Tag = "en";
    en.IsDefault = en.Enabled = en.Confirmed = true;
    languages->Replace(ctx, site, {en});
    std::string small = kestrune::bench::ArticleBody(2 * 1024), large = kestrune::bench::ArticleBody(20 * 1024);
    for (int i = 0; i < count; ++i) {
      article::Article a;
      a.Title = "Benchmark article number " + std::to_string(i);
      a.Body = i % 2 ? large : small;
      a.SiteID = site;
      a.Lang = "en";
      a.Slug = "benchmark-article-" + std::to_string(i);
      a.CreatedBy = 1;
      auto created = articles->Create(ctx, a);
      articles->UpdateIsOnline(ctx, created.ID, true, kestrune::platform::timeutil::Now());
    }
  });
  conn.DB.Close();
  std::printf("%d articles\n", count);
}
