/*
 * Loads one article version for a caller and builds the editorial description that accompanies it.
 * GetArticle fetches, checks the right to read and then renders; Describe takes a version already
 * loaded and combines it with its site's language rows, its story's other versions and its source.
 * The free functions work on the values passed in and touch no repository, so the story listing
 * can apply the same coverage and language rules.
 */
#include "internal/infrastructure/useCases/GetArticleUseCase.h"

#include <algorithm>
#include <set>

#include "internal/domain/article/errors.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace localization = domain::localization;
namespace role = domain::role;
namespace errors = platform::errors;
using platform::context::Context;

namespace {

// The pointer refers into rows, so it is valid while that vector lives unchanged; null means the
// site has no row for the tag.
const localization::Row* rowOf(const std::vector<localization::Row>& rows, const std::string& tag) {
  for (const auto& r : rows) {
    if (r.Tag == tag) return &r;
  }
  return nullptr;
}

// A tag without a row counts as disabled.
bool languageEnabled(const std::vector<localization::Row>& rows, const std::string& tag) {
  const localization::Row* r = rowOf(rows, tag);
  return r && r->Enabled;
}

}  // namespace

article::Article GetArticleUseCase::GetArticle(const Context& ctx, uint32_t id, const article::BodyFormat& format,
                                               const access::ContentCaller& caller) {
  article::Article v = articleRepository_->Get(ctx, id);
  // Checked before rendering, and answered like a missing id, so the caller cannot tell a hidden
  // version from one that does not exist.
  if (!canRead(caller, v)) throw article::ErrArticleNotFound;
  return renderArticle(*bodyRenderer_, format, std::move(v));
}

bool excludedFromPublic(const article::Article& version, const std::vector<localization::Row>& rows) {
  return version.Lang.empty() || !languageEnabled(rows, version.Lang);
}

CoverageEntry coverageEntryOf(const access::ContentCaller& caller, const article::Article& version,
                              const std::vector<article::Article>& described,
                              const std::vector<localization::Row>& rows) {
  CoverageEntry e;
  article::Translation& t = e.Translation;
  t.ID = version.ID;
  t.Lang = version.Lang;
  t.Title = version.Title;
  t.IsOnline = version.IsOnline;
  // A version without a language reports its language as enabled although excludedFromPublic is
  // true for it: no disabled language is what keeps it back.
  t.LanguageEnabled = version.Lang.empty() || languageEnabled(rows, version.Lang);
  t.ExcludedFromPublic = excludedFromPublic(version, rows);
  // A source outside the described versions leaves the id unset, so the entry does not reveal a
  // version the list leaves out.
  if (version.SourceArticleID) {
    for (const auto& d : described) {
      if (d.ID == *version.SourceArticleID) {
        t.SourceArticleID = version.SourceArticleID;
        break;
      }
    }
  }
  t.Capabilities = capabilitiesFor(caller, version);
  e.Schedule = version.Schedule;
  return e;
}

std::vector<std::string> missingLanguages(const std::vector<article::Article>& versions,
                                          const std::vector<localization::Row>& rows, bool mayCreate) {
  if (!mayCreate) return {};
  std::set<std::string> held;
  for (const auto& v : versions) {
    if (!v.Lang.empty()) held.insert(v.Lang);
  }
  // Versions that all lack a language give no list at all, rather than every enabled language of
  // the site.
  if (held.empty()) return {};
  std::string defaultTag;
  for (const auto& r : rows) {
    if (r.IsDefault) {
      defaultTag = r.Tag;
      break;
    }
  }
  // With versions in "fr" and the enabled rows "en" (default), "fr" and "de", the result is "en",
  // "de"; disabled rows are not offered.
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.Enabled && !held.count(r.Tag)) out.push_back(r.Tag);
  }
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    return localization::CompareTags(defaultTag, a, b) < 0;
  });
  return out;
}

ArticleDescription DescribeArticleUseCase::Describe(const Context& ctx, const access::ContentCaller& caller,
                                                    const article::Article& version) {
  auto rows = localization_->Rows(ctx, version.SiteID);
  ArticleDescription d;
  d.Capabilities = capabilitiesFor(caller, version);
  d.ExcludedFromPublic = excludedFromPublic(version, rows);
  d.PartialView = caller.Grants.ScopeFor("content.read", kArticleTypeKey) != role::ScopeAll;
  // Callers without a user id get the capabilities and the two flags; coverage, missing languages
  // and source stay empty.
  if (caller.UserID == 0) return d;

  std::vector<article::Article> all;
  std::vector<article::Article> readable;
  if (version.StoryID != 0) {
    all = articles_->ListByStory(ctx, version.StoryID);
    readable = readableVersions(caller, all);
  } else {
    // Without a story the version stands alone, and it is taken as readable because the caller
    // already holds it.
    all = {version};
    readable = all;
  }
  for (const auto& v : sortByLanguage(readable, rows)) d.Coverage.push_back(coverageEntryOf(caller, v, readable, rows));
  bool mayCreate = caller.Grants.ScopeFor("content.create", kArticleTypeKey) != role::ScopeNone;
  // Counted over the whole story, not just the readable part, so a language held by a hidden
  // version is not offered as missing.
  d.MissingLangs = missingLanguages(all, rows, mayCreate);

  if (version.SourceArticleID) {
    try {
      article::Article source = articles_->Get(ctx, *version.SourceArticleID);
      if (canRead(caller, source)) {
        d.Source = article::Source{source.ID, version.SourceRevision};
      } else {
        // An unreadable source and a deleted one set the same flag; other store errors reach the
        // caller.
        d.SourceUnavailable = true;
      }
    } catch (const errors::Error& err) {
      if (!errors::Is(err, article::ErrArticleNotFound)) throw;
      d.SourceUnavailable = true;
    }
  }
  return d;
}

}  // namespace kestrune::infrastructure::useCases
