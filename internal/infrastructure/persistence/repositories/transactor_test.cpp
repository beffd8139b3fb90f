#include "internal/infrastructure/persistence/repositories/transactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"
#include "platform/sched/blocking.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace context = platform::context;
using domain::transaction::Repositories;
using testsupport::ExpectError;

class TransactorTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    if (IsSkipped()) return;
    database().ClearContent();
    database().Clear({"entries", "images"});
    transactor = std::make_unique<Transactor>(db());
    articles = std::make_unique<ArticleRepository>(db());
    site = testsupport::InsertSite(db(), "tx-site");
  }

  testsupport::VersionSpec spec(const std::string& slug) {
    testsupport::VersionSpec v;
    v.slug = slug;
    v.siteID = site;
    return v;
  }
  int64_t count(const std::string& table) { return (*db().QueryRow("SELECT COUNT(*) FROM " + table))[0].As<int64_t>(); }

  // Writes through every store of the bundle this package provides.
  void writeThrough(const Repositories& r, const std::string& slug) {
    r.Articles.Create(ctx(), testsupport::Version(spec(slug)));
    site::Site s;
    s.Key = "made-" + slug;
    s.Name = "Made";
    s.BaseURL = "https://made.example.test";
    s.DefaultRobots = "index";
    r.Sites.Create(ctx(), s);
    r.Localization.Replace(ctx(), site, {{"en", true, true, true, std::nullopt}});
    r.ArticleSEO.MarkSiteSEOStale(ctx(), site);
    domain::author::Author author;
    author.Name = "Author " + slug;
    author.Slug = "author-" + slug;
    r.Authors.Create(ctx(), author);
    domain::entry::Entry entry;
    entry.ContentTypeID = 1;
    entry.Data = {{"title", platform::json::Value("Entry " + slug)}};
    r.Entries.Create(ctx(), entry);
    domain::image::Image image;
    image.Path = "/static/uploadedImages/" + slug + ".png";
    image.Filename = slug + ".png";
    image.ContentType = "image/png";
    r.Images.Create(ctx(), image);
  }

  // Rows of every table the bundle above writes.
  std::vector<int64_t> counts() {
    std::vector<int64_t> out;
    for (const char* t : {"articles", "stories", "sites", "site_languages", "authors", "entries", "images"}) {
      out.push_back(count(t));
    }
    return out;
  }

  std::unique_ptr<Transactor> transactor;
  std::unique_ptr<ArticleRepository> articles;
  uint32_t site = 0;
};

const errors::Error errStop = errors::New("the caller gave up");

TEST_P(TransactorTest, CommitsWhenTheFunctionReturns) {
  transactor->Run(ctx(), [&](const Repositories& r) { writeThrough(r, "kept"); });
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 2, 1, 1, 1, 1}));
}

TEST_P(TransactorTest, RollsEveryWriteBackWhenTheFunctionFails) {
  ArticleRepository outside(db());
  std::string text = ExpectError(
      [&] {
        transactor->Run(ctx(), [&](const Repositories& r) {
          // The main handle is not part of the transaction. (Written first:
          // SQLite lets no other writer in while the transaction writes.)
          testsupport::CreateVersion(outside, spec("outside"));
          writeThrough(r, "dropped");
          throw errStop;
        });
      },
      errStop);
  EXPECT_EQ(text, "the caller gave up");
  auto left = articles->GetAll(ctx());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().Slug, "outside");
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 1, 0, 0, 0, 0}));
}

TEST_P(TransactorTest, AFailedStoreOperationRollsBackOnlyItsOwnSavepoint) {
  testsupport::CreateVersion(*articles, spec("taken"));
  transactor->Run(ctx(), [&](const Repositories& r) {
    r.Articles.Create(ctx(), testsupport::Version(spec("first")));
    ExpectError([&] { r.Articles.Create(ctx(), testsupport::Version(spec("taken"))); }, article::ErrSlugTaken);
    r.Articles.Create(ctx(), testsupport::Version(spec("after")));
  });
  std::vector<std::string> slugs;
  for (const auto& a : articles->GetAll(ctx())) slugs.push_back(a.Slug);
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (std::vector<std::string>{"after", "first", "taken"}));
  EXPECT_EQ(count("stories"), 3);
}

TEST_P(TransactorTest, ArticlesAndArticleSEOAreOneStore) {
  auto v = testsupport::CreateVersion(*articles, spec("seo"));
  transactor->Run(ctx(), [&](const Repositories& r) {
    EXPECT_EQ(static_cast<void*>(dynamic_cast<ArticleRepository*>(&r.Articles)),
              static_cast<void*>(dynamic_cast<ArticleRepository*>(&r.ArticleSEO)));
    r.ArticleSEO.StoreSEO(ctx(), {{v.ID, v.SEOVersion, {"ready", 1}}});
    EXPECT_EQ(r.Articles.Get(ctx(), v.ID).SEO.Status, "ready");
  });
  EXPECT_EQ(articles->Get(ctx(), v.ID).SEO.Status, "ready");
}

TEST_P(TransactorTest, LockContentionComesOutAsLockTimeoutJoinedWithTheDatabaseError) {
  sql::DB other = database().Open();
  sql::Tx holder = other.Begin();
  std::function<void(const Repositories&)> contended;
  if (dialect() == sql::Dialect::kSQLite) {
    // SQLite refuses at once to upgrade a reading transaction while another
    // one writes.
    holder.db().Exec("UPDATE sites SET name = name");
    contended = [&](const Repositories& r) {
      r.Sites.Get(ctx(), site);
      r.ArticleSEO.MarkSiteSEOStale(ctx(), site);
    };
  } else {
    lockSite(holder.db(), site);
    contended = [&](const Repositories& r) { r.Sites.TryLockSites(ctx(), {site}); };
  }
  try {
    transactor->Run(ctx(), contended);
    ADD_FAILURE() << "no contention";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, domain::transaction::ErrLockTimeout)) << e.Text();
    const auto* cause = errors::As<sql::DBError>(e);
    ASSERT_NE(cause, nullptr) << e.Text();
    EXPECT_EQ(e.Text(), "the database could not lock the rows in time: " + cause->Message());
  }
  holder.Rollback();
  // An error that is no contention comes out unchanged.
  ExpectError([&] { transactor->Run(ctx(), [&](const Repositories& r) { r.Sites.Get(ctx(), site + 50); }); },
              domain::site::ErrSiteNotFound);
}

TEST_P(TransactorTest, ACancelledRequestEndsTheTransaction) {
  auto [child, cancel] = context::WithCancel(ctx());
  ExpectError(
      [&, &cancel = cancel] {
        transactor->Run(child, [&](const Repositories& r) {
          r.Articles.Create(ctx(), testsupport::Version(spec("cancelled")));
          cancel();
          r.Articles.Create(ctx(), testsupport::Version(spec("never")));
        });
      },
      context::ErrCanceled);
  EXPECT_EQ(count("articles"), 0);
}

// The activity log tells a client that left before anything was changed
// from one that left half-way: only the first is marked as not begun.
TEST_P(TransactorTest, ACancellationBeforeTheTransactionBeganSaysSo) {
  auto [gone, leave] = context::WithCancel(ctx());
  leave();
  bool ran = false;
  for (bool forSite : {false, true}) {
    SCOPED_TRACE(forSite ? "for a site" : "plain");
    errors::Error err;
    try {
      auto fn = [&](const Repositories&) { ran = true; };
      forSite ? transactor->RunForSite(gone, site, fn) : transactor->Run(gone, fn);
    } catch (const errors::Error& e) {
      err = e;
    }
    EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << err.Text();
    EXPECT_TRUE(errors::Is(err, domain::transaction::ErrNotBegun)) << err.Text();
    EXPECT_EQ(err.Text(), context::ErrCanceled.Text());
  }
  EXPECT_FALSE(ran);

  auto [child, cancel] = context::WithCancel(ctx());
  errors::Error midway;
  try {
    transactor->RunForSite(child, site, [&, &cancel = cancel](const Repositories& r) {
      cancel();
      r.Articles.Create(ctx(), testsupport::Version(spec("midway")));
    });
  } catch (const errors::Error& e) {
    midway = e;
  }
  EXPECT_TRUE(errors::Is(midway, context::ErrCanceled)) << midway.Text();
  EXPECT_FALSE(errors::Is(midway, domain::transaction::ErrNotBegun));
}

// Tells when the thread it is set on first waits.
struct FirstWait : platform::sched::Observer {
  void Blocked() override {
    if (!told.exchange(true)) waiting.set_value();
  }
  void Unblocked() override {}
  std::atomic<bool> told{false};
  std::promise<void> waiting;
};

// The creations of one site take turns on the site's row; beyond the one
// that works and the next, which waits for the row at the database, they
// must not hold a connection the readers could use meanwhile.
TEST_P(TransactorTest, TransactionsWaitingForTheirSitesTurnLeaveThePoolToOthers) {
  sql::DB small = database().Open();
  small.SetMaxOpenConns(3);
  Transactor transactor(small);
  std::promise<void> locked, release;
  std::mutex mu;
  std::vector<std::string> order;
  // What a thread throws fails the test instead of ending the process.
  auto create = [&](const std::string& slug, const std::function<void()>& inside) {
    try {
      transactor.RunForSite(ctx(), site, [&](const Repositories& r) {
        r.Sites.LockSite(ctx(), site);
        r.Articles.Create(ctx(), testsupport::Version(spec(slug)));
        inside();
        std::lock_guard g(mu);
        order.push_back(slug);
      });
    } catch (const errors::Error& e) {
      ADD_FAILURE() << slug << ": " << e.Text();
    }
  };
  std::thread first([&] {
    create("first", [&] {
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  // The second is in place once it waits at the database for the row (on
  // SQLite, for the writer lane), holding its connection; the third once it
  // waits at all, which can only be for its turn.
  std::thread second([&] { create("second", [] {}); });
  if (dialect() == sql::Dialect::kSQLite) {
    while (small.PoolStats().writers_waiting < 1) std::this_thread::yield();
  } else {
    testsupport::WaitForLockWaiter(db());
  }
  FirstWait third;
  std::thread waiter([&] {
    platform::sched::SetObserver(&third);
    create("third", [] {});
    platform::sched::SetObserver(nullptr);
  });
  EXPECT_EQ(third.waiting.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    // With the third connection held by the third creation this would wait
    // for the first, which waits for it.
    auto [reading, stop] = context::WithTimeout(ctx(), std::chrono::seconds(10));
    try {
      EXPECT_EQ((*small.WithContext(reading).QueryRow("SELECT COUNT(*) FROM articles"))[0].As<int64_t>(), 0);
    } catch (const errors::Error& e) {
      ADD_FAILURE() << "the read waited for the creations: " << e.Text();
    }
    stop();
  }
  release.set_value();
  first.join();
  second.join();
  waiter.join();
  // The first goes before the others; between the two that hold a turn the
  // database decides (PostgreSQL gives a freed row to whoever locks it
  // first, not to the session that waited longest).
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "first");
  EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.end()), (std::set<std::string>{"second", "third"}));
  EXPECT_EQ(count("articles"), static_cast<int64_t>(order.size()));
  // Inside a transaction for the site, another one for it would wait for
  // the row its own caller holds.
  try {
    transactor.RunForSite(ctx(), site,
                          [&](const Repositories&) { transactor.RunForSite(ctx(), site, [](const Repositories&) {}); });
    ADD_FAILURE() << "a transaction ran inside its own site's turn";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "transaction: the site's turn is held by this thread already");
  }
}

KESTRUNE_STORE_TEST_DIALECTS(TransactorTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
