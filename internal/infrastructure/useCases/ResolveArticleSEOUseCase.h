#pragma once
// The head metadata of one version as a reader's page gets it: the title
// with the site's template, description, canonical address, robots,
// Open Graph and Twitter values, the sharing image, authors, times, the
// language alternates and a JSON-LD object, each chained value with the
// source it came from. Nothing is stored or recorded.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/article/seo.h"
#include "internal/domain/image/image.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// Every %title% and %site% of the template ("%title% | %site%" when empty)
// replaced, blanks trimmed.
std::string applyTitleTemplate(const std::string& tmpl, const std::string& title, const std::string& siteName);

// UTC, RFC 3339, whole seconds, "Z".
std::string formatSEOTime(platform::timeutil::Time t);

// The language context of one version.
struct seoLanguage {
  std::string DefaultTag;
  std::string Locale;
  std::vector<domain::article::Alternate> Alternates;
  std::vector<std::string> LocaleAlternates;
};

struct seoImageChoice {
  std::string URL;
  std::string Alt;
  std::string Source;
};

domain::article::ResolvedSEO buildResolvedSEO(const seoImageChoice& image, const domain::article::Article& version,
                                              const domain::site::Site& site, const seoLanguage& language);

class ResolveArticleSEOUseCase {
 public:
  ResolveArticleSEOUseCase(std::shared_ptr<domain::article::Repository> articles,
                           std::shared_ptr<domain::site::Repository> sites,
                           std::shared_ptr<domain::image::Repository> images,
                           std::shared_ptr<domain::localization::Repository> localization)
      : articleRepository_(std::move(articles)),
        sites_(std::move(sites)),
        images_(std::move(images)),
        localization_(std::move(localization)) {}

  // ErrArticleNotFound for an offline version the caller may not read; an
  // online one is resolved for anyone.
  domain::article::ResolvedSEO Resolve(const platform::context::Context& ctx, uint32_t id,
                                       const domain::access::ContentCaller& caller);

 private:
  seoImageChoice resolveImage(const platform::context::Context& ctx, const domain::article::Article& version,
                              const domain::site::Site& site);
  seoLanguage languageOf(const platform::context::Context& ctx, const domain::article::Article& version,
                         const domain::site::Site& site);

  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::localization::Repository> localization_;
};

}  // namespace kestrune::infrastructure::useCases
