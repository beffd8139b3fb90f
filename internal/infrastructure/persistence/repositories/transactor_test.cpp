#include "internal/infrastructure/persistence/repositories/transactor.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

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

KESTRUNE_STORE_TEST_DIALECTS(TransactorTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
