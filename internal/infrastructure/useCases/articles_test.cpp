// The article use cases on a migrated database, for what depends on who
// asks: versions a caller may not read are missing, never forbidden, and
// stay out of what the caller is told; refusals leave one failed event.
#include "internal/infrastructure/useCases/testsupport/articles.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/auditing/testsupport/events.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/transactor.h"
#include "internal/infrastructure/useCases/CreateArticleUseCase.h"
#include "internal/infrastructure/useCases/CreateTranslationUseCase.h"
#include "internal/infrastructure/useCases/GetArticleUseCase.h"
#include "internal/infrastructure/useCases/ListArticlesUseCase.h"
#include "internal/infrastructure/useCases/UpdateArticleUseCase.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/storyUseCases.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;
namespace role = domain::role;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
namespace errors = platform::errors;
using domain::access::ContentCaller;
using testsupport::CallerWith;
using testsupport::Caught;
using testsupport::LanguageRow;

rt::VersionSpec spec(std::string title, uint32_t siteID, std::string lang, uint32_t storyID, uint32_t createdBy) {
  rt::VersionSpec s;
  s.slug = title;
  s.title = std::move(title);
  s.siteID = siteID;
  s.lang = std::move(lang);
  s.storyID = storyID;
  s.createdBy = createdBy;
  return s;
}

class ArticleUseCasesTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    if (IsSkipped()) return;
    articles = repos::NewArticleListingRepository(db());
    sites = repos::NewSiteRepository(db());
    languages = repos::NewLocalizationRepository(db());
    transactor = repos::NewTransactor(db());
    recorder = std::make_shared<auditing::testsupport::CollectingRecorder>();
    ada = rt::InsertUser(db(), "ada");
    bob = rt::InsertUser(db(), "bob");
    home = rt::InsertSite(db(), "home");
    away = rt::InsertSite(db(), "away");
    languages->Replace(ctx(), home, {LanguageRow("en", true), LanguageRow("fr", false)});
    languages->Replace(ctx(), away, {LanguageRow("en", true), LanguageRow("fr", false)});
    // One story: ada's English version, bob's offline French one.
    mine = rt::CreateVersion(*articles, spec("mine", home, "en", 0, ada));
    theirs = rt::CreateVersion(*articles, spec("theirs", home, "fr", mine.StoryID, bob));
  }

  // The views of three kinds of caller: the online versions, those and
  // ada's own drafts, everything.
  struct Views {
    article::Filters onlineOnly, ownOnly, everything;
  };
  Views callerViews() const {
    Views v;
    v.onlineOnly.IsOnline = true;
    v.ownOnly.VisibleTo = ada;
    return v;
  }
  // What the separate counts give for a view: the listing's counts in one
  // walk must give the same.
  article::Counts separateCounts(const article::Filters& seen) {
    article::Counts c = seen.VisibleTo ? articles->CountVisibleTo(ctx(), *seen.VisibleTo)
                                       : articles->CountByVisibility(ctx(), seen.IsOnline && *seen.IsOnline);
    c.Suggestions = articles->CountSuggestions(ctx(), seen);
    return c;
  }

  std::shared_ptr<repos::ArticleListingRepository> articles;
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<repos::LocalizationRepository> languages;
  std::shared_ptr<repos::Transactor> transactor;
  std::shared_ptr<auditing::testsupport::CollectingRecorder> recorder;
  std::shared_ptr<markdown::Converter> converter = std::make_shared<markdown::Converter>();
  uint32_t ada = 0, bob = 0, home = 0, away = 0;
  article::Article mine, theirs;

  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (const auto& e : recorder->Events()) {
      if (e.Outcome == "failed") out.push_back(e.Action + " " + e.Target.ID + ": " + e.FailureReason.value_or(""));
    }
    return out;
  }
};

TEST_P(ArticleUseCasesTest, UnreadableVersionsAreMissingAndLeftOutOfTheDescription) {
  GetArticleUseCase get(articles, converter);
  auto ownReader = CallerWith(ada, {{"content.read", "own"}, {"content.create", "all"}});
  EXPECT_TRUE(
      errors::Is(Caught([&] { get.GetArticle(ctx(), theirs.ID, "html", ownReader); }), article::ErrArticleNotFound));
  EXPECT_TRUE(errors::Is(Caught([&] { get.GetArticle(ctx(), theirs.ID, "html", {}); }), article::ErrArticleNotFound));
  articles->UpdateIsOnline(ctx(), theirs.ID, true, platform::timeutil::Now());
  EXPECT_EQ(get.GetArticle(ctx(), theirs.ID, "markdown", {}).Body, "body");
  articles->UpdateIsOnline(ctx(), theirs.ID, false, platform::timeutil::Now());

  DescribeArticleUseCase describe(articles, languages);
  auto d = describe.Describe(ctx(), ownReader, articles->Get(ctx(), mine.ID));
  ASSERT_EQ(d.Coverage.size(), 1u);
  EXPECT_EQ(d.Coverage[0].Translation.ID, mine.ID);
  // fr is held, if unreadably: creating it would conflict.
  EXPECT_TRUE(d.MissingLangs.empty());
  EXPECT_TRUE(d.PartialView);

  // Translating into that language does not reveal the version.
  CreateTranslationUseCase translate(transactor, articles, languages, converter, recorder);
  CreateTranslationCommand cmd;
  cmd.ArticleID = mine.ID;
  cmd.Lang = "fr";
  cmd.Title = "Encore";
  cmd.Copy = false;
  cmd.Caller = ownReader;
  auto err = Caught([&] { translate.CreateTranslation(ctx(), cmd); });
  EXPECT_TRUE(errors::Is(err, article::ErrLanguageCannotBeUsed)) << err.Text();
  EXPECT_EQ(errors::As<article::LanguageExistsError>(err), nullptr);
  EXPECT_EQ(failures(), (std::vector<std::string>{"article.create " + std::to_string(mine.ID) +
                                                  ": That language cannot be used for this article."}));
}

// A flat list counts in fewer walks than the separate counts: the state
// counts and the suggestions in one, and a page that narrows nothing beyond
// the counts takes its total from them. Each must give what the separate
// counts give, for every caller and language, with versions online, drafts,
// scheduled, failed to publish and removed. A blank search text narrows
// nothing either but takes the counting path: the reference for the total.
TEST_P(ArticleUseCasesTest, AListCountedInFewerWalksCountsTheSame) {
  auto online = rt::CreateVersion(*articles, spec("online", home, "en", 0, bob));
  articles->UpdateIsOnline(ctx(), online.ID, true, platform::timeutil::Now());
  auto scheduled = rt::CreateVersion(*articles, spec("scheduled", home, "fr", 0, ada));
  db().Exec("UPDATE articles SET schedule_publish_at = ? WHERE id = ?",
            {platform::timeutil::Now().Add(std::chrono::hours(24)), scheduled.ID});
  auto failed = rt::CreateVersion(*articles, spec("failed", away, "en", 0, bob));
  db().Exec(
      "UPDATE articles SET schedule_publish_at = ?, schedule_failure_reason = 'no_site', "
      "schedule_failed_at = ? WHERE id = ?",
      {platform::timeutil::Now(), platform::timeutil::Now(), failed.ID});
  auto removed = rt::CreateVersion(*articles, spec("removed", away, "fr", 0, ada));
  db().Exec("UPDATE articles SET deleted_at = ? WHERE id = ?", {platform::timeutil::Now(), removed.ID});

  // Suggestions on an online version, on one of ada's drafts and on one of
  // bob's offline versions: each kind of caller sees a different number.
  db().Exec("UPDATE articles SET seo_status = 'suggestions' WHERE id IN (?, ?, ?)", {online.ID, mine.ID, failed.ID});

  ListArticlesUseCase list(articles, converter, sites, languages, nullptr);
  const std::pair<std::string, ContentCaller> callers[] = {
      {"anonymous", ContentCaller{}},
      {"own", CallerWith(ada, {{"content.read", "own"}})},
      {"all", CallerWith(ada, {{"content.read", "all"}})},
  };
  for (const auto& [name, caller] : callers) {
    for (std::string lang : {"", "en", "fr"}) {
      ArticleListQuery q;
      q.Format = std::string(article::kBodyFormatHTML);
      q.Caller = caller;
      q.Size = 2;
      q.Lang = lang;
      const ArticleListPage fromCounts = list.ListArticlesPage(ctx(), q);
      q.Q = " ";
      const ArticleListPage counted = list.ListArticlesPage(ctx(), q);
      EXPECT_EQ(fromCounts.Total, counted.Total) << name << " " << lang;
      EXPECT_EQ(fromCounts.Items.size(), counted.Items.size()) << name << " " << lang;
    }
  }
  // The counts of one walk are those of the separate counts.
  const Views views = callerViews();
  for (const article::Filters* seen : {&views.onlineOnly, &views.ownOnly, &views.everything}) {
    EXPECT_EQ(articles->CountWithSuggestions(ctx(), *seen), separateCounts(*seen));
  }
  EXPECT_EQ(articles->CountWithSuggestions(ctx(), views.onlineOnly).Suggestions, 1);
  EXPECT_EQ(articles->CountWithSuggestions(ctx(), views.ownOnly).Suggestions, 2);
  EXPECT_EQ(articles->CountWithSuggestions(ctx(), views.everything).Suggestions, 3);
  // The figures themselves, for the caller who sees everything: the two
  // versions of the fixture, the four above less the removed one.
  ArticleListQuery all;
  all.Format = std::string(article::kBodyFormatHTML);
  all.Caller = callers[2].second;
  EXPECT_EQ(list.ListArticlesPage(ctx(), all).Total, 5);
}

// On SQLite the listing's counts walk the smaller of each pair of ranges
// that the last count found: the online or the offline versions (the
// others being every live version less them), the suggestions among each or
// the versions of the other statuses. Neither may show in the figures,
// which must be those of the separate counts for every kind of caller:
// versions that go online and offline with every status, the blank one and
// one this build does not know, a removed version with suggestions, and
// rounds where each side is the larger in turn, each counted twice (the
// first count of a round may walk the side the round before chose).
TEST_P(ArticleUseCasesTest, TheCountsHoldWhicheverSideIsWalked) {
  std::vector<uint32_t> versions;
  for (int i = 0; i < 6; ++i) {
    versions.push_back(
        rt::CreateVersion(*articles, spec("v" + std::to_string(i), home, "en", 0, i % 2 ? bob : ada)).ID);
  }
  auto removed = rt::CreateVersion(*articles, spec("removed", home, "en", 0, ada));
  db().Exec("UPDATE articles SET deleted_at = ?, is_online = ?, seo_status = 'suggestions' WHERE id = ?",
            {platform::timeutil::Now(), true, removed.ID});

  struct Round {
    std::vector<bool> online;
    std::vector<std::string> status;
  };
  // Suggestions on most of the online versions, then on most of the
  // offline ones; the other status sorts before "suggestions" in the first
  // round of each pair and after it in the second. The last round mixes them.
  const Round rounds[] = {
      {{true, true, true, true, true, true},
       {"suggestions", "suggestions", "suggestions", "suggestions", "suggestions", "ready"}},
      {{true, true, true, true, true, true},
       {"suggestions", "suggestions", "suggestions", "suggestions", "suggestions", "unknown"}},
      {{false, false, false, false, false, false},
       {"suggestions", "suggestions", "suggestions", "suggestions", "suggestions", "ready"}},
      {{false, false, false, false, false, false},
       {"suggestions", "suggestions", "suggestions", "suggestions", "suggestions", "unknown"}},
      {{true, false, true, false, true, false}, {"ready", "suggestions", "", "hidden", "suggestions", "x"}},
  };
  const Views views = callerViews();
  for (size_t r = 0; r < std::size(rounds); ++r) {
    for (size_t i = 0; i < versions.size(); ++i) {
      db().Exec("UPDATE articles SET is_online = ?, seo_status = ? WHERE id = ?",
                {static_cast<bool>(rounds[r].online[i]), rounds[r].status[i], versions[i]});
    }
    for (const article::Filters* seen : {&views.onlineOnly, &views.ownOnly, &views.everything}) {
      const article::Counts expected = separateCounts(*seen);
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(articles->CountWithSuggestions(ctx(), *seen), expected) << "round " << r << ", count " << again;
      }
    }
  }
}

TEST_P(ArticleUseCasesTest, EditsFollowTheScopesOfUpdateAndRead) {
  MoveStoryUseCase mover(transactor, articles, recorder);
  auto movers = std::shared_ptr<MoveStoryUseCase>(&mover, [](MoveStoryUseCase*) {});
  UpdateArticleUseCase update(articles, converter, recorder, sites, repos::NewAuthorRepository(db()),
                              repos::NewImageRepository(db()), languages, movers, platform::timeutil::Now);
  UpdateArticleCommand retitle;
  retitle.Title = "Renamed";
  retitle.Format = "html";

  // "own" update on another's version: forbidden, not missing.
  auto ownEditor = CallerWith(ada, {{"content.update", "own"}, {"content.read", "all"}});
  EXPECT_TRUE(
      errors::Is(Caught([&] { update.Update(ctx(), theirs.ID, ownEditor, retitle); }), role::ErrMissingPermission));
  // "all" update without read on another's offline version: missing.
  auto blindEditor = CallerWith(ada, {{"content.update", "all"}});
  EXPECT_TRUE(
      errors::Is(Caught([&] { update.Update(ctx(), theirs.ID, blindEditor, retitle); }), article::ErrArticleNotFound));
  EXPECT_TRUE(failures().empty());

  // Moving a version whose story holds a version the caller cannot read:
  // refused when update does not cover it (recorded), the whole story moves
  // when it does.
  UpdateArticleCommand moveIt;
  moveIt.SiteID = away;
  moveIt.Format = "html";
  auto ownEverything = CallerWith(ada, {{"content.update", "own"}, {"content.read", "own"}});
  EXPECT_TRUE(
      errors::Is(Caught([&] { update.Update(ctx(), mine.ID, ownEverything, moveIt); }), role::ErrMissingPermission));
  EXPECT_EQ(failures(), (std::vector<std::string>{"article.edit " + std::to_string(mine.ID) +
                                                  ": Something went wrong on our side. Please try again."}));
  auto moved =
      update.Update(ctx(), mine.ID, CallerWith(ada, {{"content.update", "all"}, {"content.read", "own"}}), moveIt);
  EXPECT_EQ(moved.SiteID, away);
  EXPECT_EQ(articles->Get(ctx(), theirs.ID).SiteID, away);
  std::vector<std::string> edits;
  for (const auto& e : recorder->Events()) {
    if (e.Outcome == "success") edits.push_back(e.Action + " " + e.Target.ID + " " + e.Changes.at(0).Field);
  }
  EXPECT_EQ(edits, (std::vector<std::string>{"article.edit " + std::to_string(theirs.ID) + " site",
                                             "article.edit " + std::to_string(mine.ID) + " site"}));
}

TEST_P(ArticleUseCasesTest, StoryDeletesNeedTheFullScopeAndRecordEveryVersion) {
  DeleteStoryUseCase del(transactor, articles, recorder);
  auto own = CallerWith(ada, {{"content.delete", "own"}, {"content.read", "all"}});
  EXPECT_TRUE(errors::Is(Caught([&] { del.DeleteStory(ctx(), {mine.StoryID, own}); }), role::ErrMissingPermission));
  // None readable: missing, and nothing recorded.
  articles->UpdateIsOnline(ctx(), mine.ID, false, platform::timeutil::Now());
  auto bobOnly = CallerWith(999, {{"content.delete", "all"}, {"content.read", "own"}});
  EXPECT_TRUE(errors::Is(Caught([&] {
                           del.DeleteStory(ctx(), {mine.StoryID, bobOnly});
                         }),
                         article::ErrArticleNotFound));
  EXPECT_TRUE(recorder->Events().empty());
  del.DeleteStory(ctx(), {mine.StoryID, CallerWith(ada, {{"content.delete", "all"}, {"content.read", "own"}})});
  std::vector<std::string> deleted;
  for (const auto& e : recorder->Events()) deleted.push_back(e.Action + " " + e.Target.ID);
  EXPECT_EQ(deleted, (std::vector<std::string>{"article.delete " + std::to_string(mine.ID),
                                               "article.delete " + std::to_string(theirs.ID)}));
}

// A transaction whose client leaves as soon as it has begun.
class LeavingTransactor : public domain::transaction::Transactor {
 public:
  LeavingTransactor(std::shared_ptr<domain::transaction::Transactor> inner, platform::context::CancelFunc leave)
      : inner_(std::move(inner)), leave_(std::move(leave)) {}
  void Run(const platform::context::Context& ctx,
           const std::function<void(const domain::transaction::Repositories&)>& fn) override {
    inner_->Run(ctx, leaving(fn));
  }
  void RunForSite(const platform::context::Context& ctx, uint32_t siteID,
                  const std::function<void(const domain::transaction::Repositories&)>& fn) override {
    inner_->RunForSite(ctx, siteID, leaving(fn));
  }

 private:
  std::function<void(const domain::transaction::Repositories&)> leaving(
      const std::function<void(const domain::transaction::Repositories&)>& fn) {
    return [this, &fn](const domain::transaction::Repositories& tx) {
      leave_();
      fn(tx);
    };
  }
  std::shared_ptr<domain::transaction::Transactor> inner_;
  platform::context::CancelFunc leave_;
};

// A client that leaves is no failure of the server's: a creation it left
// half-way is recorded as abandoned, one it left before anything changed is
// not recorded at all, and neither leaves an article behind.
TEST_P(ArticleUseCasesTest, ACreationItsClientLeftIsRecordedAsAbandonedOnlyOnceItsChangeBegan) {
  std::shared_ptr<domain::author::Repository> authors = repos::NewAuthorRepository(db());
  CreateArticleRequest req;
  req.Title = "Left behind";
  req.Caller = CallerWith(ada, {{"content.create", "all"}, {"content.read", "all"}});
  const int64_t before = articles->CountByVisibility(ctx(), false).All;

  auto [midway, leave] = platform::context::WithCancel(ctx());
  CreateArticleUseCase leaving(std::make_shared<LeavingTransactor>(transactor, leave), converter, recorder, sites,
                               authors);
  EXPECT_TRUE(errors::Is(Caught([&] { leaving.CreateArticle(midway, req); }), platform::context::ErrCanceled));
  EXPECT_EQ(failures(), std::vector<std::string>{"article.create : " + std::string(kAbandonedFailureReason)});

  auto [gone, leaveAtOnce] = platform::context::WithCancel(ctx());
  leaveAtOnce();
  CreateArticleUseCase create(transactor, converter, recorder, sites, authors);
  EXPECT_TRUE(errors::Is(Caught([&] { create.CreateArticle(gone, req); }), platform::context::ErrCanceled));
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_EQ(articles->CountByVisibility(ctx(), false).All, before);
}

KESTRUNE_STORE_TEST_DIALECTS(ArticleUseCasesTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
