/*
 * Builds the article and story lists for editors. Both first turn the caller's read scope into a
 * visibility that goes into the repository filters, and refresh stale SEO summaries before
 * counting unless the query says that was done. Counts are taken before the page itself, so
 * several early returns can give an empty page that still carries them. The story list then loads
 * the versions behind the page's references, checks them against the caller again and assembles
 * rows, with the bodies rendered together at the end.
 */
#include "internal/infrastructure/useCases/ListArticlesUseCase.h"

#include <set>
#include <unordered_map>

#include "internal/domain/role/role.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "internal/infrastructure/useCases/renderArticleBody.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace access = domain::access;
namespace article = domain::article;
namespace localization = domain::localization;
namespace role = domain::role;
namespace site = domain::site;
namespace errors = platform::errors;
using platform::context::Context;

namespace {

// How much of the list the caller sees.
struct visibility {
  bool onlineOnly = false;
  // When set, the user whose own versions the list is limited to.
  std::optional<uint32_t> visibleTo;
  role::Scope scope;
};

// Full scope sets no limit, own scope limits to the signed-in user, and everything else sees
// online versions. Own scope without a user id falls into the last case, as there is no owner to
// match.
visibility visibilityOf(const access::ContentCaller& caller) {
  visibility v;
  v.scope = caller.Grants.ScopeFor("content.read", kArticleTypeKey);
  if (v.scope == role::ScopeAll) return v;
  if (v.scope == role::ScopeOwn && caller.UserID != 0) {
    v.visibleTo = caller.UserID;
  } else {
    v.onlineOnly = true;
  }
  return v;
}

// Statuses an online version cannot have, which lets a list limited to online versions skip the
// query.
bool offlineOnlyStatus(const std::string& status) {
  return status == article::kStatusDraft || status == article::kStatusScheduled ||
         status == article::kStatusScheduleFailed;
}

}  // namespace

// An unknown key becomes none, which the lists answer with an empty page instead of an error.
std::optional<uint32_t> ListArticlesUseCase::siteIDOf(const Context& ctx, const std::string& key) {
  try {
    return sites_->GetByKey(ctx, key).ID;
  } catch (const errors::Error& err) {
    if (errors::Is(err, site::ErrSiteNotFound)) return std::nullopt;
    throw;
  }
}

std::optional<article::DataStamp> ListArticlesUseCase::Stamp(const Context& ctx) {
  return articleRepository_->Stamp(ctx);
}

uint64_t ListArticlesUseCase::LastChange(uint64_t tables) { return articleRepository_->LastChange(tables); }

// Must cover whatever visibilityOf makes a page depend on. User 7 with own scope gives
// "member,own:7", a visitor without read scope "anonymous,online", and two members with full scope
// share "member".
std::string ListArticlesUseCase::Audience(const access::ContentCaller& caller) {
  visibility vis = visibilityOf(caller);
  // Signed in or not changes the items' keys as well.
  std::string audience = caller.UserID != 0 ? "member" : "anonymous";
  if (vis.onlineOnly) audience += ",online";
  if (vis.visibleTo) audience += ",own:" + std::to_string(*vis.visibleTo);
  return audience;
}

void ListArticlesUseCase::RefreshSummaries(const Context& ctx) {
  if (seo_) seo_->RefreshForListing(ctx);
}

ArticleListPage ListArticlesUseCase::ListArticlesPage(const Context& ctx, const ArticleListQuery& q) {
  visibility vis = visibilityOf(q.Caller);
  if (!q.SummariesRefreshed) RefreshSummaries(ctx);

  // Holds the visibility alone, so the counts do not shift with search text, status, site or
  // author.
  article::Filters seen;
  if (vis.onlineOnly) seen.IsOnline = true;
  seen.VisibleTo = vis.visibleTo;

  ArticleListPage page;
  page.Page = q.Page;
  page.Size = q.Size;
  if (!q.Lang.empty()) {
    article::Filters f = seen;
    f.Lang = q.Lang;
    page.Counts = articleRepository_->CountVersions(ctx, f);
    // Suggestions are counted with the filter that lacks the language, so they cover the other
    // languages too.
    page.Counts.Suggestions = articleRepository_->CountSuggestions(ctx, seen);
  } else {
    // The counts walk every visible version; one walk gives the state counts
    // and the suggestions together.
    page.Counts = articleRepository_->CountWithSuggestions(ctx, seen);
  }

  if (vis.onlineOnly && offlineOnlyStatus(q.Status)) return page;

  article::Filters f = seen;
  f.Page = q.Page;
  f.Size = q.Size;
  f.Q = q.Q;
  f.Status = q.Status;
  f.SEOStatus = q.SEO;
  f.Sort = q.Sort;
  f.Lang = q.Lang;
  f.AuthorID = q.Author;
  if (q.Site) {
    auto id = siteIDOf(ctx, *q.Site);
    if (!id) return page;
    f.SiteID = id;
  }
  // A page that narrows nothing beyond what the counts see (the visibility
  // and the language) has their sum as its total, already counted: every
  // live version is online, a draft or scheduled.
  if (f.Q.empty() && f.Status.empty() && f.SEOStatus.empty() && !f.AuthorID && !f.SiteID) {
    // Spares the repository a second count. A new filter added to the query has to join this
    // condition, or the total would ignore it.
    f.KnownTotal = page.Counts.All;
  }
  article::PageResult result = articleRepository_->FindPage(ctx, f);
  // Copied before the next statement moves the items away.
  for (const auto& v : result.Items) page.SEO[v.ID] = v.SEO;
  page.Items = renderArticles(*bodyRenderer_, std::move(result.Items), q.Format);
  page.Total = result.Total;
  return page;
}

StoryListPage ListArticlesUseCase::ListStoriesPage(const Context& ctx, const StoryListQuery& q) {
  if (!q.SummariesRefreshed) RefreshSummaries(ctx);
  visibility vis = visibilityOf(q.Caller);
  bool mayCreate = q.Caller.Grants.ScopeFor("content.create", kArticleTypeKey) != role::ScopeNone;

  StoryListPage page;
  page.Page = q.Page;
  page.Size = q.Size;

  article::StoryFilters f;
  // The missing view is needed when a language is chosen or the caller may create; otherwise that
  // work is skipped.
  f.SkipMissing = q.Lang.empty() && !mayCreate;
  f.OnlyOnline = vis.onlineOnly;
  f.VisibleTo = vis.visibleTo;
  f.Lang = q.Lang;
  f.Missing = q.Tab == "missing";
  f.Status = q.Status;
  f.SEOStatus = q.SEO;
  f.AuthorID = q.Author;
  f.Sort = q.Sort;
  f.Page = q.Page;
  f.Size = q.Size;
  if (q.Site) {
    auto id = siteIDOf(ctx, *q.Site);
    // Unlike in the article list, this return comes before counting, so the counts keep their
    // defaults.
    if (!id) return page;
    f.SiteID = id;
  }
  std::string needle(platform::text::TrimSpace(q.Q));
  // Runs after the other filters are set because the search receives them. Text made of spaces
  // alone leaves VersionIDs unset and so narrows nothing.
  if (!needle.empty()) f.VersionIDs = articleRepository_->FindTitleMatches(ctx, needle, f);

  page.Counts = articleRepository_->CountStories(ctx, f);
  // A fresh filter with visibility alone, so suggestions ignore the tab, language, site and
  // search.
  article::StoryFilters seen;
  seen.OnlyOnline = f.OnlyOnline;
  seen.VisibleTo = f.VisibleTo;
  page.Counts.Suggestions = articleRepository_->CountSuggestedStories(ctx, seen);
  // Missing languages are shown to those who may create them; without a chosen language this view
  // has nothing for other callers, and they get the counts.
  if (f.Missing && q.Lang.empty() && !mayCreate) return page;

  article::StoryPage refs = articleRepository_->FindStoryPage(ctx, f);
  page.Total = refs.Total;
  if (refs.Refs.empty()) return page;

  std::vector<uint32_t> storyIDs, versionIDs;
  for (const auto& r : refs.Refs) {
    storyIDs.push_back(r.StoryID);
    versionIDs.push_back(r.ArticleID);
  }
  auto storyVersions = readableVersions(q.Caller, articleRepository_->ListByStories(ctx, storyIDs, f));
  auto rowVersions = articleRepository_->ListVersions(ctx, versionIDs);
  std::unordered_map<uint32_t, std::vector<article::Article>> byStory;
  for (const auto& v : storyVersions) byStory[v.StoryID].push_back(v);
  std::unordered_map<uint32_t, const article::Article*> rowByID;
  // Points into rowVersions, which must stay unchanged until the rows are built.
  for (const auto& v : rowVersions) rowByID[v.ID] = &v;
  // Language rows are loaded once per site, however many stories on the page belong to it.
  std::unordered_map<uint32_t, std::vector<localization::Row>> rowsBySite;

  std::vector<article::Article> shown;
  for (const auto& ref : refs.Refs) {
    auto& versions = byStory[ref.StoryID];
    bool inStory = false;
    for (const auto& v : versions) inStory = inStory || v.ID == ref.ArticleID;
    auto it = rowByID.find(ref.ArticleID);
    // The references, story versions and row versions come from separate queries, so a version may
    // be absent from one of them or unreadable by now. Such a row is dropped while page.Total
    // keeps the repository's figure.
    if (!inStory || it == rowByID.end() || !canRead(q.Caller, *it->second)) continue;
    const article::Article& version = *it->second;
    auto siteRows = rowsBySite.find(version.SiteID);
    if (siteRows == rowsBySite.end()) {
      siteRows = rowsBySite.emplace(version.SiteID, localization_->Rows(ctx, version.SiteID)).first;
    }
    const auto& rows = siteRows->second;

    StoryRow row;
    auto sorted = sortByLanguage(versions, rows);
    // An author of several versions is credited once, at the first place in language order:
    // versions by A, B and then B, C give A, B, C.
    std::set<uint32_t> credited;
    for (const auto& v : sorted) {
      // The row carries the latest change among the story's readable versions, which may be later
      // than that of the version shown.
      if (v.UpdatedAt > row.UpdatedAt) row.UpdatedAt = v.UpdatedAt;
      for (const auto& b : v.Authors) {
        if (credited.insert(b.ID).second) row.Authors.push_back(b);
      }
      row.Coverage.push_back(coverageEntryOf(q.Caller, v, sorted, rows));
    }
    row.MissingLangs = missingLanguages(sorted, rows, mayCreate);
    row.ExcludedFromPublic = excludedFromPublic(version, rows);
    row.Capabilities = capabilitiesFor(q.Caller, version);
    row.SEO = version.SEO;
    page.Items.push_back(std::move(row));
    // Grows in step with page.Items, with skipped references in neither, because the rendered
    // articles are matched to their rows by index below.
    shown.push_back(version);
  }
  auto rendered = renderArticles(*bodyRenderer_, std::move(shown), q.Format);
  for (size_t i = 0; i < rendered.size(); ++i) page.Items[i].Article = std::move(rendered[i]);
  return page;
}

}  // namespace kestrune::infrastructure::useCases
