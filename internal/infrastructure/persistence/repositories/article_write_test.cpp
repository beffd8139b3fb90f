/*
 * Checks creation, conflict naming, slug lookups and body updates of ArticleRepository, and how
 * its calls end with their context. Most tests build a VersionSpec through the fixture, create
 * versions from it and compare the answer with a second read or with row counts, which also show
 * that refused calls left nothing behind. The later tests stage their timing with latches, row
 * locks held by a second pool and a pool limited to one connection. There the order of waiting,
 * releasing and joining is what makes the tested situation occur.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <thread>

#include "internal/domain/article/errors.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
using testsupport::CreateVersion;
using testsupport::ExpectError;
using testsupport::VersionSpec;

class ArticleWriteTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    if (IsSkipped()) return;
    database().ClearContent();
    store = std::make_unique<ArticleRepository>(db());
    site = testsupport::InsertSite(db(), "write-site");
    other = testsupport::InsertSite(db(), "other-site");
  }

  // Defaults to the fixture's main site and to story 0, which makes creation open a new story.
  VersionSpec spec(const std::string& slug, const std::string& lang = "en", uint32_t storyID = 0) {
    VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    v.lang = lang;
    v.storyID = storyID;
    return v;
  }

  // A table name cannot be bound as a parameter, so it is joined into the text; the callers pass
  // literals.
  int64_t count(const std::string& table) { return (*db().QueryRow("SELECT COUNT(*) FROM " + table))[0].As<int64_t>(); }

  std::unique_ptr<ArticleRepository> store;
  uint32_t site = 0, other = 0;
};

TEST_P(ArticleWriteTest, CreateStoresTheOpenedVersionWithItsCreditsInOrder) {
  uint32_t a = testsupport::InsertAuthor(db(), "A", "a");
  uint32_t b = testsupport::InsertAuthor(db(), "B", "b");
  uint32_t c = testsupport::InsertAuthor(db(), "C", "c");
  article::Article input = testsupport::Version(spec("first"));
  // Both revisions and the publication date are set to values that a new version must not keep:
  // the answer shows 1, 1 and no date.
  input.ContentRevision = input.EditRevision = 7;
  input.PublishedAt = platform::timeutil::Time::FromCivil(2020, 1, 1);
  input.SEODismissed = {"title_length"};
  // Neither the order of creation nor that of the names, so credits sorted by either would be
  // noticed.
  for (uint32_t id : {c, a, b}) {
    domain::author::Byline byline;
    // Only the id is given. The name "C" expected below can therefore come only from the authors
    // table.
    byline.ID = id;
    input.Authors.push_back(byline);
  }
  auto stored = store->Create(ctx(), input);
  EXPECT_NE(stored.ID, 0u);
  EXPECT_NE(stored.StoryID, 0u);
  EXPECT_EQ(stored.ContentRevision, 1u);
  EXPECT_EQ(stored.EditRevision, 1u);
  EXPECT_FALSE(stored.PublishedAt.has_value());
  EXPECT_TRUE(stored.SEO.Stale());
  ASSERT_EQ(stored.Authors.size(), 3u);
  EXPECT_EQ(stored.Authors[0].ID, c);
  EXPECT_EQ(stored.Authors[0].Name, "C");

  // A second read shows that the values were stored and not merely echoed in the answer.
  auto read = store->Get(ctx(), stored.ID);
  EXPECT_EQ(read.SEODismissed, std::vector<std::string>{"title_length"});
  EXPECT_FALSE(read.PublishedAt.has_value());
  std::vector<std::pair<uint32_t, int64_t>> credits;
  for (auto rows = db().Query("SELECT author_id, position FROM article_authors WHERE article_id = ? ORDER BY position",
                              {stored.ID});
       rows.Next();) {
    credits.emplace_back(rows[0].As<uint32_t>(), rows[1].As<int64_t>());
  }
  EXPECT_EQ(credits, (std::vector<std::pair<uint32_t, int64_t>>{{c, 0}, {a, 1}, {b, 2}}));
}

TEST_P(ArticleWriteTest, CreateOpensOrJoinsStories) {
  auto first = CreateVersion(*store, spec("story", "en"));
  auto joined = CreateVersion(*store, spec("story", "fr", first.StoryID));
  EXPECT_EQ(joined.StoryID, first.StoryID);
  EXPECT_EQ(count("stories"), 1);
  // No story has this id, so creation is refused instead of opening a story under it.
  ExpectError([&] { CreateVersion(*store, spec("lost", "de", first.StoryID + 40)); }, article::ErrArticleNotFound);
  VersionSpec noSite = spec("no-site");
  // Without a site there is no site row to lock, and creation skips that step.
  noSite.siteID = 0;
  EXPECT_EQ(CreateVersion(*store, noSite).SiteID, 0u);
  // The two versions of the first story and the one without a site; the refused one is not among
  // them.
  EXPECT_EQ(count("articles"), 3);
  // One story for the first pair and one for the version without a site.
  EXPECT_EQ(count("stories"), 2);
}

TEST_P(ArticleWriteTest, CreateNamesTheConflict) {
  auto en = CreateVersion(*store, spec("taken", "en"));
  uint32_t a = testsupport::InsertAuthor(db(), "A", "a");
  struct Case {
    std::string name;
    VersionSpec spec;
    const errors::Error* want;  // nullptr: accepted
  };
  // Breaks both rules at once, slug and story language, and so fixes which of them is named.
  VersionSpec sameStory = spec("taken", "en", en.StoryID);
  // The slug is free, but the story already has its "en" version.
  VersionSpec storyLanguage = spec("fresh", "en", en.StoryID);
  VersionSpec otherSite = spec("taken", "en");
  otherSite.siteID = other;
  VersionSpec missingSite = spec("anything");
  missingSite.siteID = other + 50;
  Case cases[] = {
      {"slug of the site and language", spec("taken", "en"), &article::ErrSlugTaken},
      {"slug checked before the story language", sameStory, &article::ErrSlugTaken},
      {"story already in the language", storyLanguage, &article::ErrStoryHoldsLanguage},
      {"missing site", missingSite, &domain::site::ErrSiteNotFound},
      {"same slug in another language", spec("taken", "fr"), nullptr},
      {"same slug on another site", otherSite, nullptr},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, because the accepted ones add a row.
    int64_t before = count("articles");
    if (c.want) {
      ExpectError([&] { CreateVersion(*store, c.spec); }, *c.want);
      EXPECT_EQ(count("articles"), before) << c.name;
    } else {
      EXPECT_NO_THROW(CreateVersion(*store, c.spec)) << c.name;
    }
  }
  // A repeated credit is refused by its own index: the database's error.
  VersionSpec twice = spec("twice");
  twice.authorIDs = {a, a};
  // Caught by hand because no particular error is expected, only that it is not renamed to one of
  // the two conflicts.
  try {
    CreateVersion(*store, twice);
    ADD_FAILURE() << "a repeated credit was stored";
  } catch (const errors::Error& e) {
    EXPECT_FALSE(errors::Is(e, article::ErrSlugTaken));
    EXPECT_FALSE(errors::Is(e, article::ErrStoryHoldsLanguage));
  }
  // The three are the story of the first version and those of the two accepted cases. Refusals
  // that had already opened a story took it back with their transaction.
  EXPECT_EQ(count("stories"), 3) << "the refused creation left no story behind";

  // Once the version is deleted its slug and its language are free again.
  store->Delete(ctx(), en.ID);
  auto second = CreateVersion(*store, spec("fresh", "fr", 0));
  auto back = CreateVersion(*store, spec("taken", "en", second.StoryID));
  EXPECT_EQ(back.Slug, "taken");
}

TEST_P(ArticleWriteTest, SlugTakenLeavesTheGivenVersionOutAndIgnoresDeletedOnes) {
  auto v = CreateVersion(*store, spec("mine"));
  auto gone = CreateVersion(*store, spec("gone"));
  store->Delete(ctx(), gone.ID);
  // One existing version is asked about from several sides: "mine" is taken, but not when v itself
  // is left out, nor in "fr", nor on the other site. "gone" is free because its version was
  // deleted.
  struct Case {
    uint32_t site;
    std::string lang, slug;
    uint32_t ignore;
    bool want;
  } cases[] = {
      {site, "en", "mine", 0, true},   {site, "en", "mine", v.ID, false}, {site, "fr", "mine", 0, false},
      {other, "en", "mine", 0, false}, {site, "en", "gone", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->SlugTaken(ctx(), c.site, c.lang, c.slug, c.ignore), c.want) << c.slug << " " << c.lang;
  }
}

TEST_P(ArticleWriteTest, UpdateBodyMarksTheSummaryStaleAndKeepsTheRevisions) {
  auto v = CreateVersion(*store, spec("body"));
  // Starts from a finished summary and an old update time, so the reset is visible and the new
  // time can be checked as strictly later, however coarse the clock is.
  db().Exec("UPDATE articles SET seo_status = 'ready', seo_version = 3, updated_at = ? WHERE id = ?",
            {platform::timeutil::Time::FromCivil(2001, 1, 1), v.ID});
  auto got = store->UpdateBody(ctx(), v.ID, "<p>new</p>");
  EXPECT_EQ(got.Body, "<p>new</p>");
  EXPECT_EQ(got.SEO.Status, "");
  // One above the 3 stored before.
  EXPECT_EQ(got.SEOVersion, 4u);
  EXPECT_GT(got.UpdatedAt, platform::timeutil::Time::FromCivil(2001, 1, 1));
  EXPECT_EQ(got.EditRevision, 1u);
  EXPECT_EQ(got.ContentRevision, 1u);
  store->Delete(ctx(), v.ID);
  ExpectError([&] { store->UpdateBody(ctx(), v.ID, "x"); }, article::ErrArticleNotFound);
}

TEST_P(ArticleWriteTest, ConcurrentCreationsWithOneSlugLeaveOneVersion) {
  // Separate pools give the racers separate connections, so the creations meet in the database and
  // not in the queue of one pool.
  sql::DB pools[] = {database().Open(), database().Open()};
  for (int round = 0; round < 4; ++round) {
    // A new slug for each round, since the last round's winner still holds its own.
    std::string slug = "race-" + std::to_string(round);
    std::latch start(2);
    errors::Error outcome[2];
    bool created[2] = {false, false};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        ArticleRepository own(pools[i]);
        // Holds the first racer until the second is ready too.
        start.arrive_and_wait();
        try {
          CreateVersion(own, spec(slug));
          created[i] = true;
        } catch (const errors::Error& e) {
          outcome[i] = e;
        }
      });
    }
    for (auto& t : racers) t.join();
    // Exactly one creation may succeed. The results are read after both joins, so the threads need
    // no lock for them.
    ASSERT_NE(created[0], created[1]) << "round " << round << ": " << outcome[0].Text() << outcome[1].Text();
    const errors::Error& loser = created[0] ? outcome[1] : outcome[0];
    EXPECT_TRUE(errors::Is(loser, article::ErrSlugTaken)) << loser.Text();
  }
  // One winner in each of the four rounds.
  EXPECT_EQ(count("articles"), 4);
}

// Every call runs under the caller's context: one that is done fails each
// of them before it touches the database.
TEST_P(ArticleWriteTest, EveryCallEndsWithItsCallersContext) {
  auto v = CreateVersion(*store, spec("bound"));
  ArticleListingRepository listing(db());
  auto [done, cancel] = platform::context::WithCancel(ctx());
  // Cancelled before the first call, so what is tested is the refusal at the start and not an
  // interruption under way.
  cancel();
  article::Filters all;
  article::StoryFilters stories;
  article::Schedule schedule;
  schedule.PublishAt = platform::timeutil::Time::FromCivil(2030, 1, 1);
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"Get", [&] { store->Get(done, v.ID); }},
      {"GetAll", [&] { store->GetAll(done); }},
      {"FindPage", [&] { store->FindPage(done, all); }},
      {"CountByVisibility", [&] { store->CountByVisibility(done, false); }},
      {"SlugTaken", [&] { store->SlugTaken(done, site, "en", "bound", 0); }},
      {"Create", [&] { store->Create(done, testsupport::Version(spec("never"))); }},
      {"UpdateBody", [&] { store->UpdateBody(done, v.ID, "<p>never</p>"); }},
      {"SetSchedule", [&] { store->SetSchedule(done, v.ID, schedule); }},
      {"Delete", [&] { store->Delete(done, v.ID); }},
      {"MoveToSite", [&] { store->MoveToSite(done, {v.ID}, other); }},
      {"StaleSEO", [&] { store->StaleSEO(done, 0, 10); }},
      {"FindStoryPage", [&] { listing.FindStoryPage(done, stories); }},
      {"ListVersions", [&] { listing.ListVersions(done, {v.ID}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(c.call, platform::context::ErrCanceled);
  }
  // Read under the live context. That the article is still found shows that Delete did nothing
  // either, and the count of 1 that Create stored nothing.
  auto after = store->Get(ctx(), v.ID);
  EXPECT_EQ(after.Body, v.Body);
  EXPECT_EQ(after.SiteID, site);
  EXPECT_FALSE(after.Schedule.has_value());
  EXPECT_EQ(count("articles"), 1);
}

// A write waiting for a row that another session holds is stopped on the
// server when its context ends, whether cancelled or past its deadline: the
// call returns while the lock is still held, its connection serves the next
// call, and the write did not happen.
TEST_P(ArticleWriteTest, AWriteWaitingForALockedRowEndsWithItsContext) {
  if (dialect() != sql::Dialect::kPostgres) GTEST_SKIP() << "row lock waits are observed on PostgreSQL";
  auto v = CreateVersion(*store, spec("locked"));
  // One connection: the next call can only run once the stopped one gave
  // its connection back.
  db().SetMaxOpenConns(1);
  // The lock has to come from another pool, because the only connection of db() is needed by the
  // writer.
  sql::DB holder = database().Open();
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    sql::Tx tx = holder.Begin();
    // Locks the row until the rollback at the end of the round; the writer's UPDATE has to wait
    // for it.
    tx.db().QueryRow("SELECT id FROM articles WHERE id = ? FOR UPDATE", {v.ID});
    auto [bounded, cancel] = deadline ? platform::context::WithTimeout(ctx(), std::chrono::milliseconds(50))
                                      : platform::context::WithCancel(ctx());
    errors::Error outcome;
    // The init capture gives the thread its own copy of the context.
    std::thread writer([&, bounded = bounded] {
      try {
        store->UpdateBody(bounded, v.ID, "<p>never</p>");
      } catch (const errors::Error& e) {
        outcome = e;
      }
    });
    // The deadline passes by itself. A cancellation must wait until the writer is seen blocked, or
    // it could arrive before the statement and test only the refusal at the start.
    if (!deadline) {
      testsupport::WaitForLockWaiter(holder);
      cancel();
    }
    // The row is still locked here, so a write that ignored its context would never return and the
    // join would hang.
    writer.join();
    EXPECT_TRUE(errors::Is(outcome, deadline ? platform::context::ErrDeadlineExceeded : platform::context::ErrCanceled))
        << outcome.Text();
    EXPECT_EQ((*holder.QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                "AND datname = current_database()"))[0]
                  .As<int64_t>(),
              0)
        << "the statement still waits on the server";
    // Needs the pool's one connection, so it also shows that the stopped write gave it back. A
    // plain read does not wait for the row lock in PostgreSQL.
    EXPECT_EQ(store->Get(ctx(), v.ID).Body, v.Body);
    tx.Rollback();
  }
  // With the lock gone the same write goes through, so only the lock had held it up.
  EXPECT_EQ(store->UpdateBody(ctx(), v.ID, "<p>free</p>").Body, "<p>free</p>");
}

// An update whose caller leaves once it is committed still answers with the
// article as written: its byline, read after the commit, is read to the end.
// Otherwise the caller would take a change that is in for a failure, and skip
// what belongs to it (its activity event, its version, its deliveries). The
// test has the read wait for the pool's one connection behind the test's own
// use of it, and the caller leaves while it waits.
TEST_P(ArticleWriteTest, AnUpdateWhoseCallerLeftAfterItsCommitReadsItsBylineToTheEnd) {
  if (dialect() == sql::Dialect::kSQLite) GTEST_SKIP() << "row lock waits are observed on database servers";
  VersionSpec s = spec("left-early");
  s.authorIDs = {testsupport::InsertAuthor(db(), "A", "a")};
  auto v = CreateVersion(*store, s);
  db().SetMaxOpenConns(1);
  // A wait that runs out fails the test but lets it go on, so that its
  // threads are still joined.
  auto waitForPoolWaiter = [&] {
    // Polls the pool's count of waiting callers, for a minute at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (db().PoolStats().waiting < 1) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "nobody started waiting for the connection";
        return;
      }
      std::this_thread::yield();
    }
  };

  // The update takes the one connection, then waits for the article's row.
  sql::DB holder = database().Open();
  sql::Tx row = holder.Begin();
  row.db().QueryRow("SELECT id FROM articles WHERE id = ? FOR UPDATE", {v.ID});
  auto [request, leave] = platform::context::WithCancel(ctx());
  article::Update change;
  change.Title = "Written";
  std::optional<article::Article> answer;
  errors::Error outcome;
  std::thread writer([&, request = request] {
    try {
      answer = store->Update(request, v.ID, change);
    } catch (const errors::Error& e) {
      outcome = e;
    }
  });
  // Now the writer holds the pool's connection and is stuck on the row, so whoever asks the pool
  // next has to queue.
  testsupport::WaitForLockWaiter(holder);

  // The test queues for the connection, and gets it at the commit.
  std::latch served(1), done(1);
  std::thread user([&] {
    sql::Tx t = db().Begin();
    served.count_down();
    done.wait();
    t.Rollback();
  });
  // The test must be in the queue before the row is released. Otherwise the byline's read could
  // find the connection free and would not wait at all.
  waitForPoolWaiter();
  // Frees the row, so the update can finish and commit.
  row.Rollback();
  served.wait();
  // Asked through the holder, as the pool's only connection is taken. It proves that the change
  // was in before the caller left.
  EXPECT_EQ((*holder.QueryRow("SELECT title FROM articles WHERE id = ?", {v.ID}))[0].As<std::string>(), "Written");

  // The byline's read queues behind it, and the caller leaves.
  waitForPoolWaiter();
  // The order matters: the caller leaves while the read is still queued, and only then is the
  // connection given back.
  leave();
  done.count_down();
  user.join();
  writer.join();
  // Checked after both joins: a failing ASSERT returns at once, and destroying a thread that is
  // not joined ends the program.
  EXPECT_FALSE(outcome) << outcome.Text();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Title, "Written");
  ASSERT_EQ(answer->Authors.size(), 1u);
  EXPECT_EQ(answer->Authors[0].Name, "A");
}

KESTRUNE_STORE_TEST_DIALECTS(ArticleWriteTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
