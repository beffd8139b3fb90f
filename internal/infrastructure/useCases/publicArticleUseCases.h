#pragma once
// Published content for anyone: a version by site, language and slug, a
// story in a requested language with an explicit fallback to the site's
// default, and the paged sitemap of a site. Also the choice of a version's
// sibling languages and their addresses, which the resolved SEO metadata
// shares.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/article/seo.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/useCases/GetArticleUseCase.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// The other published languages of the version's story on its site whose
// language the site has enabled: the default language first, then by tag.
std::vector<domain::article::Article> eligibleSiblings(const std::vector<domain::localization::Row>& rows,
                                                       const std::vector<domain::article::Article>& versions,
                                                       const domain::article::Article& current);
// Every version of the version's story; none for a version without story.
std::vector<domain::article::Article> storyVersions(const platform::context::Context& ctx,
                                                    domain::article::Repository& articles,
                                                    const domain::article::Article& version);
std::vector<domain::article::Alternate> alternatesOf(const std::vector<domain::article::Article>& siblings,
                                                     const domain::site::Site& site);
// The social locale of a language of the site, or empty text.
std::string socialLocaleOf(const std::vector<domain::localization::Row>& rows, const std::string& tag,
                           const std::optional<std::string>& siteLocale);

struct PublicArticle {
  // The served version with its body rendered.
  domain::article::Article Article;
  // Always anonymous.
  domain::access::ContentCaller Caller;
  ArticleDescription Description;
  std::vector<domain::article::Alternate> Alternates;
  // Story reads only.
  std::string RequestedLang;
  bool Fallback = false;
};

class ResolvePublicArticleUseCase {
 public:
  ResolvePublicArticleUseCase(std::shared_ptr<domain::article::Repository> articles,
                              std::shared_ptr<domain::site::Repository> sites,
                              std::shared_ptr<domain::localization::Repository> localization,
                              std::shared_ptr<domain::article::BodyRenderer> bodyRenderer)
      : articles_(std::move(articles)),
        sites_(std::move(sites)),
        localization_(std::move(localization)),
        bodyRenderer_(std::move(bodyRenderer)) {}

  // ErrInvalidLanguageTag, ErrSiteNotFound, ErrArticleNotFound (also for an
  // unsupported language or a draft).
  PublicArticle ByLangSlug(const platform::context::Context& ctx, const std::string& siteKey, const std::string& lang,
                           const std::string& slug, const domain::article::BodyFormat& format);
  // ErrInvalidLanguageTag, ErrSiteNotFound, ErrNoPublishedVersion. Without a
  // language the site's confirmed default is wanted; the default stands in
  // for a missing language only when fallback is asked for.
  PublicArticle ByStory(const platform::context::Context& ctx, const std::string& siteKey, uint32_t storyID,
                        const std::optional<std::string>& lang, bool fallback,
                        const domain::article::BodyFormat& format);

 private:
  PublicArticle present(const std::vector<domain::localization::Row>& rows,
                        const std::vector<domain::article::Article>& versions,
                        const domain::article::BodyFormat& format, const domain::site::Site& site,
                        const domain::article::Article& version);

  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::localization::Repository> localization_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
};

struct SitemapEntry {
  std::string URL;
  platform::timeutil::Time ModifiedAt;
  bool Noindex = false;
  std::string Lang;
};

struct SitemapPage {
  std::vector<SitemapEntry> Entries;
  int64_t Total = 0;
};

class ListSitemapUseCase {
 public:
  ListSitemapUseCase(std::shared_ptr<domain::article::Repository> articles,
                     std::shared_ptr<domain::site::Repository> sites,
                     std::shared_ptr<domain::localization::Repository> localization)
      : articleRepository_(std::move(articles)), sites_(std::move(sites)), localization_(std::move(localization)) {}

  // The published versions of the site without a language or in an enabled
  // one, by id, one page, with the number over all pages; ErrSiteNotFound.
  SitemapPage List(const platform::context::Context& ctx, const std::string& siteKey, int64_t page, int64_t size);

 private:
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::localization::Repository> localization_;
};

}  // namespace kestrune::infrastructure::useCases
