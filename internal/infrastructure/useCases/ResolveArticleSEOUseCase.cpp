/*
 * Works out the head metadata of an article version through chains of fallbacks, noting in
 * Fallbacks which source supplied the title, description, canonical address and image. Resolve
 * does the reading first, in the order article, site, image and language context, and hands the
 * results to buildResolvedSEO, which needs no repository. Inside that function the order counts:
 * the social texts, JSON-LD, Open Graph and Twitter values reuse the title, description and
 * canonical address settled before them.
 */
#include "internal/infrastructure/useCases/ResolveArticleSEOUseCase.h"

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/useCases/articleSEO.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/publicArticleUseCases.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace image = domain::image;
namespace localization = domain::localization;
namespace site = domain::site;
namespace errors = platform::errors;
namespace text = platform::text;
using platform::context::Context;

namespace {

constexpr std::string_view kDefaultTitleTemplate = "%title% | %site%";
constexpr std::string_view kSchemaContext = "https://schema.org";

// The canonical address and its source.
std::pair<std::string, std::string> resolveCanonical(const article::Article& v, const site::Site& s) {
  // An address set on the version is taken as it stands. Otherwise the site builds one from
  // language and slug, and the flag it returns chooses between "pattern" and "site" as the source.
  if (!v.CanonicalURL.empty()) return {v.CanonicalURL, "canonical_url"};
  auto [url, fromPattern] = s.ArticleURL(v.Lang, v.Slug);
  return {std::move(url), fromPattern ? "pattern" : "site"};
}

article::SEOJSONLD buildJSONLD(const std::string& headline, const std::string& description,
                               const std::vector<article::SEOAuthor>& authors, const std::string& canonical,
                               const std::string& imageURL, const std::optional<std::string>& published,
                               const std::string& modified) {
  article::SEOJSONLD ld;
  ld.Context = kSchemaContext;
  ld.Type = "Article";
  ld.Headline = headline;
  ld.Description = description;
  // Without an image the field stays at its default, so no list with an empty address is produced.
  if (!imageURL.empty()) ld.Image = {imageURL};
  for (const auto& a : authors) ld.Author.push_back({"Person", a.Name, a.URL, a.SameAs});
  ld.DatePublished = published.value_or("");
  ld.DateModified = modified;
  ld.MainEntityOfPage = {"WebPage", canonical};
  return ld;
}

}  // namespace

std::string applyTitleTemplate(const std::string& tmpl, const std::string& title, const std::string& siteName) {
  std::string t = tmpl.empty() ? std::string(kDefaultTitleTemplate) : tmpl;
  // One pass, so a title holding "%site%" is not expanded again.
  std::string out;
  // Inserted text is not scanned again: with the default template, the title "A %site%" and the
  // site "B" give "A %site% | B". compare stops at the end of the string, so a cut-off tail such
  // as "%ti" does not match and is copied character by character.
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 7, "%title%") == 0) {
      out += title;
      i += 7;
    } else if (t.compare(i, 6, "%site%") == 0) {
      out += siteName;
      i += 6;
    } else {
      out += t[i++];
    }
  }
  // Only the ends are trimmed, so a separator stays: title "A" with an empty site name gives "A |
  // " and then "A |".
  return std::string(text::TrimSpace(out));
}

std::string formatSEOTime(platform::timeutil::Time t) { return platform::timeutil::FormatRFC3339(t); }

article::ResolvedSEO buildResolvedSEO(const seoImageChoice& img, const article::Article& v, const site::Site& s,
                                      const seoLanguage& lang) {
  article::ResolvedSEO out;
  // Kept apart from out.Title because the JSON-LD headline uses this text without the site's
  // template.
  const std::string& metaTitle = v.SEOTitle.empty() ? v.Title : v.SEOTitle;
  out.Fallbacks.Title = v.SEOTitle.empty() ? "title" : "seo_title";
  out.Title = applyTitleTemplate(s.TitleTemplate, metaTitle, s.SiteName);

  bool useSiteText = useSiteTextFor(v, lang.DefaultTag);
  seoDescription d = resolveDescription(analyzeBody(v.Body), useSiteText, v, s);
  out.Description = d.Text;
  out.Fallbacks.Description = d.Source;
  // True only when no description was found although the site has a default one.
  out.Fallbacks.SiteTextSkipped = d.Source == kDescriptionNone && !s.DefaultDescription.empty();

  auto [canonical, canonicalSource] = resolveCanonical(v, s);
  out.CanonicalURL = canonical;
  out.Fallbacks.Canonical = canonicalSource;

  for (const auto& b : v.Authors) {
    article::SEOAuthor a;
    a.Name = b.Name;
    a.URL = b.Website.value_or("");
    for (const auto& link : b.SocialLinks) a.SameAs.push_back(link.URL);
    out.Authors.push_back(std::move(a));
  }

  // The fallback is the finished title with the template applied, so a version without a social
  // title is shared as "A | B", not as "A".
  std::string socialTitle = v.SocialTitle.empty() ? out.Title : v.SocialTitle;
  std::string socialDescription = v.SocialDescription.empty() ? out.Description : v.SocialDescription;
  // An offline version shows no publication time even if it has a stored one; buildJSONLD then
  // gets an empty optional and writes an empty DatePublished.
  if (v.IsOnline && v.PublishedAt) out.PublishedAt = formatSEOTime(*v.PublishedAt);
  // Either side can forbid indexing. A version cannot lift a site-wide "noindex", because its flag
  // can only add the ban.
  out.Robots = v.Noindex || s.DefaultRobots == "noindex" ? "noindex, nofollow" : "index, follow";
  out.ModifiedAt = formatSEOTime(v.UpdatedAt);
  out.JSONLD =
      buildJSONLD(metaTitle, out.Description, out.Authors, out.CanonicalURL, img.URL, out.PublishedAt, out.ModifiedAt);

  out.OG = article::SEOOpenGraph{"article",  socialTitle, socialDescription,    img.URL, img.Alt, canonical,
                                 s.SiteName, lang.Locale, lang.LocaleAlternates};
  // The large card is chosen only when there is an image to fill it.
  out.Twitter = article::SEOTwitter{img.URL.empty() ? "summary" : "summary_large_image", socialTitle, socialDescription,
                                    img.URL, img.Alt};
  out.Image = article::SEOImage{img.URL, img.Alt, img.Source};
  out.Fallbacks.Image = img.Source;
  out.Lang = v.Lang;
  out.Alternates = lang.Alternates;
  return out;
}

// Tries the version's social image, then its cover, then the site's default, and takes the first
// that still exists. Only the cover brings an alternative text; the other two leave it empty.
seoImageChoice ResolveArticleSEOUseCase::resolveImage(const Context& ctx, const article::Article& v,
                                                      const site::Site& s) {
  struct candidate {
    std::optional<uint32_t> id;
    std::string alt;
    std::string source;
  };
  const candidate candidates[] = {
      {v.SocialImageID, "", "social"},
      {v.CoverImageID, v.CoverImageAlt, "cover"},
      {s.DefaultSocialImageID, "", "site"},
  };
  for (const auto& c : candidates) {
    if (!c.id) continue;
    try {
      image::Image img = images_->Get(ctx, *c.id);
      return {s.BaseURL + img.Path, c.alt, c.source};
    } catch (const errors::Error& err) {
      // An image deleted since it was chosen gives way to the next one.
      if (!errors::Is(err, image::ErrImageNotFound)) throw;
    }
  }
  // The empty URL is what buildResolvedSEO and buildJSONLD test to leave the image out.
  return {"", "", "none"};
}

seoLanguage ResolveArticleSEOUseCase::languageOf(const Context& ctx, const article::Article& v, const site::Site& s) {
  seoLanguage out;
  // A version without a language gets the site's own locale, if set, and nothing else: no default
  // tag and no alternates, and the localization rows are not read.
  if (v.Lang.empty()) {
    out.Locale = s.Locale.value_or("");
    return out;
  }
  auto rows = localization_->Rows(ctx, v.SiteID);
  auto siblings = eligibleSiblings(rows, storyVersions(ctx, *articleRepository_, v), v);
  out.Locale = socialLocaleOf(rows, v.Lang, s.Locale);
  // Alternate locales are listed only beside a known locale of the version itself, and a sibling
  // for which none is found is skipped.
  if (!out.Locale.empty()) {
    for (const auto& sib : siblings) {
      std::string l = socialLocaleOf(rows, sib.Lang, s.Locale);
      if (!l.empty()) out.LocaleAlternates.push_back(std::move(l));
    }
  }
  // buildResolvedSEO passes this tag to useSiteTextFor to decide whether the site's texts may
  // stand in for this version.
  out.DefaultTag = localization::ConfirmedDefaultTag(rows);
  out.Alternates = alternatesOf(siblings, s);
  return out;
}

article::ResolvedSEO ResolveArticleSEOUseCase::Resolve(const Context& ctx, uint32_t id,
                                                       const domain::access::ContentCaller& caller) {
  article::Article v = articleRepository_->Get(ctx, id);
  // An unreadable version gives the same error as a missing one, so the answer does not reveal
  // that it exists. The check comes before the site, image and language reads.
  if (!canRead(caller, v)) throw article::ErrArticleNotFound;
  site::Site s = sites_->Get(ctx, v.SiteID);
  seoImageChoice img = resolveImage(ctx, v, s);
  seoLanguage lang = languageOf(ctx, v, s);
  return buildResolvedSEO(img, v, s, lang);
}

}  // namespace kestrune::infrastructure::useCases
