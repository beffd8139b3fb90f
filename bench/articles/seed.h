#pragma once
// Published articles on the default site of a migrated database, English as
// its one language: half with ~2 KB bodies, half with ~20 KB, or all of about
// bodyBytes when that is given.
#include <string>

#include "bench/articles/body.h"
#include "internal/domain/localization/localization.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::bench {

inline void SeedArticles(const platform::sql::DB& db, int count, size_t bodyBytes = 0) {
  namespace repos = infrastructure::persistence::repositories;
  auto ctx = platform::context::Background();
  auto sites = repos::NewSiteRepository(db);
  auto languages = repos::NewLocalizationRepository(db);
  auto articles = repos::NewArticleListingRepository(db);
  uint32_t site = sites->GetDefault(ctx).ID;
  domain::localization::Row en;
  en.Tag = "en";
  en.IsDefault = en.Enabled = en.Confirmed = true;
  languages->Replace(ctx, site, {en});
  std::string small = ArticleBody(2 * 1024), large = ArticleBody(20 * 1024);
  if (bodyBytes > 0) small = large = ArticleBody(bodyBytes);
  for (int i = 0; i < count; ++i) {
    domain::article::Article a;
    a.Title = "Benchmark article number " + std::to_string(i);
    a.Body = i % 2 ? large : small;
    a.SiteID = site;
    a.Lang = "en";
    a.Slug = "benchmark-article-" + std::to_string(i);
    a.CreatedBy = 1;
    auto created = articles->Create(ctx, a);
    articles->UpdateIsOnline(ctx, created.ID, true, platform::timeutil::Now());
  }
}

}  // namespace kestrune::bench
