/*
 * Reads published articles for anonymous visitors and lists a site's pages for its sitemap. Both
 * article reads normalise the language, load the site and its language rows, pick one online
 * version and pass it to present, which renders the body and adds the alternates. The order of the
 * checks decides which error a visitor gets: a malformed tag comes first, then an unknown site,
 * and only then an unsupported language, reported like missing content. The free functions on
 * siblings, alternates and social locales keep no state and work on rows and versions already
 * loaded.
 */
#include "internal/infrastructure/useCases/publicArticleUseCases.h"

#include <algorithm>

#include "internal/domain/article/errors.h"
#include "internal/domain/language/language.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace language = domain::language;
namespace localization = domain::localization;
namespace site = domain::site;
namespace errors = platform::errors;
using platform::context::Context;

namespace {

// The pointer leads into the caller's vector and holds only while that vector lives unchanged;
// null means the site has no row for the tag.
const localization::Row* rowOf(const std::vector<localization::Row>& rows, const std::string& tag) {
  for (const auto& r : rows) {
    if (r.Tag == tag) return &r;
  }
  return nullptr;
}

// The normalised tag and whether it is supported; ErrInvalidLanguageTag for
// a malformed one.
std::pair<std::string, bool> normalizeLanguage(const std::string& lang) {
  try {
    return {language::Normalize(lang), true};
  } catch (const errors::Error& err) {
    // Only the unsupported language is turned into a flag, so that callers can look up the site
    // before they refuse it. Everything else goes on to the caller.
    if (!errors::Is(err, language::ErrUnsupportedLanguage)) throw;
    return {"", false};
  }
}

// The version points into the list that was searched, so that list must outlive this value. Null
// means that nothing fits.
struct chosen {
  bool fellBack = false;
  const article::Article* version = nullptr;
};

// The site is compared as well, because the versions of a story are loaded by story alone and may
// belong to other sites.
const article::Article* firstOnline(const std::vector<article::Article>& versions, uint32_t siteID,
                                    const std::string& tag) {
  for (const auto& v : versions) {
    if (v.SiteID == siteID && v.Lang == tag && v.IsOnline) return &v;
  }
  return nullptr;
}

// With wanted "fr", default "en" and only "en" online, the result is the English version marked as
// a fallback if fallback is set, and nothing otherwise. If "fr" is online it wins and the flag
// stays false.
chosen chooseStoryVersion(const std::vector<article::Article>& versions, const std::string& wanted,
                          const std::string& defaultTag, bool fallback, const site::Site& s) {
  // Without this check an empty tag would match versions that have no language.
  if (wanted.empty()) return {};
  if (const auto* v = firstOnline(versions, s.ID, wanted)) return {false, v};
  if (fallback && !defaultTag.empty() && defaultTag != wanted) {
    if (const auto* v = firstOnline(versions, s.ID, defaultTag)) return {true, v};
  }
  return {};
}

}  // namespace

// A version passes if it is another one than the current, on the same site, online, and in a
// language whose row is enabled. A language without a row counts as not enabled.
std::vector<article::Article> eligibleSiblings(const std::vector<localization::Row>& rows,
                                               const std::vector<article::Article>& versions,
                                               const article::Article& current) {
  std::vector<article::Article> out;
  for (const auto& v : versions) {
    if (v.ID == current.ID || v.SiteID != current.SiteID || !v.IsOnline || v.Lang.empty()) continue;
    const localization::Row* r = rowOf(rows, v.Lang);
    if (r && r->Enabled) out.push_back(v);
  }
  std::string defaultTag = localization::ConfirmedDefaultTag(rows);
  // The stable sort keeps versions with equal tags in the order in which they were loaded.
  std::stable_sort(out.begin(), out.end(), [&](const article::Article& a, const article::Article& b) {
    return localization::CompareTags(defaultTag, a.Lang, b.Lang) < 0;
  });
  return out;
}

std::vector<article::Article> storyVersions(const Context& ctx, article::Repository& articles,
                                            const article::Article& version) {
  // Story 0 stands for no story; asking the store for it would gather unrelated versions.
  if (version.StoryID == 0) return {};
  return articles.ListByStory(ctx, version.StoryID);
}

std::vector<article::Alternate> alternatesOf(const std::vector<article::Article>& siblings, const site::Site& s) {
  std::vector<article::Alternate> out;
  out.reserve(siblings.size());
  for (const auto& v : siblings) {
    out.push_back(article::Alternate{v.ID, v.Lang, v.StoryID, v.Slug, s.PublicURL(v.Lang, v.Slug)});
  }
  return out;
}

std::string socialLocaleOf(const std::vector<localization::Row>& rows, const std::string& tag,
                           const std::optional<std::string>& siteLocale) {
  // A language without a row is treated like an empty row, so the site's locale and the tag can
  // still give a result.
  const localization::Row* r = rowOf(rows, tag);
  localization::Row none;
  return localization::EffectiveSocialLocale(tag, r ? *r : none, siteLocale).value_or("");
}

// The list of versions may hold drafts, other sites' versions and the served one; eligibleSiblings
// drops them. The caller is left as constructed, so the capabilities are those of an anonymous
// visitor.
PublicArticle ResolvePublicArticleUseCase::present(const std::vector<localization::Row>& rows,
                                                   const std::vector<article::Article>& versions,
                                                   const article::BodyFormat& format, const site::Site& s,
                                                   const article::Article& version) {
  PublicArticle out;
  out.Article = renderArticle(*bodyRenderer_, format, version);
  out.Description.Capabilities = capabilitiesFor(out.Caller, version);
  out.Alternates = alternatesOf(eligibleSiblings(rows, versions, version), s);
  return out;
}

PublicArticle ResolvePublicArticleUseCase::ByLangSlug(const Context& ctx, const std::string& siteKey,
                                                      const std::string& lang, const std::string& slug,
                                                      const article::BodyFormat& format) {
  auto [tag, supported] = normalizeLanguage(lang);
  site::Site s = sites_->GetByKeyUncounted(ctx, siteKey);
  // Thrown only after the site lookup, so that an unknown site is reported as such whatever the
  // language.
  if (!supported) throw article::ErrArticleNotFound;
  article::Article v = articles_->GetByLangSlug(ctx, s.ID, tag, slug);
  // A draft gives the same error as a missing article, which keeps its existence hidden.
  if (!v.IsOnline) throw article::ErrArticleNotFound;
  auto rows = localization_->Rows(ctx, s.ID);
  return present(rows, storyVersions(ctx, *articles_, v), format, s, v);
}

PublicArticle ResolvePublicArticleUseCase::ByStory(const Context& ctx, const std::string& siteKey, uint32_t storyID,
                                                   const std::optional<std::string>& lang, bool fallback,
                                                   const article::BodyFormat& format) {
  std::string given;
  bool supported = true;
  if (lang) std::tie(given, supported) = normalizeLanguage(*lang);
  site::Site s = sites_->GetByKeyUncounted(ctx, siteKey);
  auto rows = localization_->Rows(ctx, s.ID);
  if (!supported) throw article::ErrNoPublishedVersion;
  std::string defaultTag = localization::ConfirmedDefaultTag(rows);
  // Story 0 is no story: it would name every version that has none.
  std::vector<article::Article> versions;
  if (storyID != 0) versions = articles_->ListByStory(ctx, storyID);
  // If no language was given and the site has no confirmed default, this is empty and the choice
  // below finds nothing.
  std::string wanted = lang ? given : defaultTag;
  chosen c = chooseStoryVersion(versions, wanted, defaultTag, fallback, s);
  if (!c.version) throw article::ErrNoPublishedVersion;
  // The chosen version lies inside the versions list, which therefore has to stay untouched up to
  // this call.
  PublicArticle out = present(rows, versions, format, s, *c.version);
  // Holds the default tag when the visitor named no language, and the language asked for, not the
  // one served, when the fallback stepped in.
  out.RequestedLang = wanted;
  out.Fallback = c.fellBack;
  return out;
}

SitemapPage ListSitemapUseCase::List(const Context& ctx, const std::string& siteKey, int64_t page, int64_t size) {
  site::Site s = sites_->GetByKeyUncounted(ctx, siteKey);
  auto rows = localization_->Rows(ctx, s.ID);
  // The empty entry lets in versions without a language; disabled languages are left out of the
  // filter.
  std::vector<std::string> langs{""};
  for (const auto& r : rows) {
    if (r.Enabled) langs.push_back(r.Tag);
  }
  article::Filters f;
  f.IsOnline = true;
  f.SiteID = s.ID;
  f.Langs = std::move(langs);
  f.Page = page;
  f.Size = size;
  // A fixed order by ascending id keeps the pages consistent with each other from one request to
  // the next.
  f.Sort = article::Sort{std::string(article::kSortID), std::string(article::kSortAsc)};
  f.WithoutBody = true;
  article::PageResult result = articleRepository_->FindPage(ctx, f);
  SitemapPage out;
  out.Total = result.Total;
  out.Entries.reserve(result.Items.size());
  for (const auto& v : result.Items) {
    out.Entries.push_back(SitemapEntry{s.ArticleURL(v.Lang, v.Slug).first, v.UpdatedAt, v.Noindex, v.Lang});
  }
  return out;
}

}  // namespace kestrune::infrastructure::useCases
