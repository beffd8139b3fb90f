/*
 * Exercises the author repository against a database and checks both the values it returns and
 * what it leaves in the tables. The fixture starts each test that is not skipped from cleared
 * content and writes articles and credits with its own statements, because the repository offers
 * no call that creates them. The tests then drive the repository and read credits, SEO state and
 * update times back past it. Steps inside a test build on the rows left by earlier steps, so
 * reordering them changes the expected numbers.
 */
#include "internal/infrastructure/persistence/repositories/author_repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/testsupport/expect.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace author = domain::author;
namespace errors = platform::errors;
using platform::timeutil::Time;

// The name is moved into the record first, so the biography is built from a.Name and not from the
// moved-from parameter. Without a user the author stays unlinked.
author::Author authorOf(std::string name, std::string slug, std::optional<uint32_t> user = std::nullopt) {
  author::Author a;
  a.Name = std::move(name);
  a.Slug = std::move(slug);
  a.Bio = "Bio of " + a.Name;
  a.UserID = user;
  return a;
}

class AuthorStoreTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    testsupport::StoreTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before the database is touched.
    if (IsSkipped()) return;
    database().ClearContent();
  }

  // A version of its own story on site 1, SEO summary computed at version 5.
  uint32_t article(bool deleted = false) {
    models::Article row;
    const Time at = Time::FromCivil(2026, 1, 1);
    row.CreatedAt = row.UpdatedAt = at;
    // Raises the serial before the slug and story id read it, so the three agree: the first
    // article of a test is "Article 1", "article-1", story 1. A distinct story id keeps each
    // article a version of its own story.
    row.Title = "Article " + std::to_string(++serial_);
    row.Slug = "article-" + std::to_string(serial_);
    row.SiteID = 1;
    row.Lang = "en";
    row.StoryID = serial_;
    row.SEOStatus = "ready";
    row.SEOVersion = 5;
    if (deleted) row.DeletedAt = at;
    auto id = static_cast<uint32_t>(insertRow(db(), "articles", row));
    // The id is known only after the insert, so a soft-deleted article gets its retired_id in a
    // second statement.
    if (deleted) db().Exec("UPDATE articles SET retired_id = id WHERE id = ?", {id});
    return id;
  }

  // Stores the position exactly as given, gaps included, which lets a test check that a later move
  // does not renumber it.
  void credit(uint32_t articleID, uint32_t authorID, int position) {
    db().Exec("INSERT INTO article_authors (article_id, author_id, position) VALUES (?, ?, ?)",
              {articleID, authorID, position});
  }

  // (author, position) of each credit of the article, by position.
  std::vector<std::pair<uint32_t, int64_t>> credits(uint32_t articleID) {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (auto rows = db().Query(
             "SELECT author_id, position FROM article_authors WHERE article_id = ? ORDER BY position", {articleID});
         rows.Next();) {
      out.emplace_back(rows[0].As<uint32_t>(), rows[1].As<int64_t>());
    }
    return out;
  }

  // The article must exist, since the row is dereferenced directly. Soft-deleted articles are
  // found too, because the query does not filter on deletion.
  std::pair<std::string, int64_t> seoOf(uint32_t articleID) {
    auto row = db().QueryRow("SELECT seo_status, seo_version FROM articles WHERE id = ?", {articleID});
    return {(*row)[0].As<std::string>(), (*row)[1].As<int64_t>()};
  }

 private:
  // GoogleTest builds a new fixture object for each test, so numbering restarts at 1 every time,
  // which fits the content cleared in SetUp.
  uint32_t serial_ = 0;
};

TEST_P(AuthorStoreTest, ListsNewestFirstWithCountsOfLiveCreditsAndFoldedSearch) {
  AuthorRepository repo(db());
  // The creation order fixes the expected lists: newest first gives Dan, Bob, Crème Brûlée, Ann.
  // Bob's slug contains "creme", so one folded search finds him by slug and Crème Brûlée by name.
  auto ann = repo.Create(ctx(), authorOf("Ann Lee", "ann"));
  auto cre = repo.Create(ctx(), authorOf("Crème Brûlée", "dessert"));
  auto bob = repo.Create(ctx(), authorOf("Bob", "bob-creme-team"));
  auto dan = repo.Create(ctx(), authorOf("Dan", "dan"));
  EXPECT_EQ(cre.ArticleCount, 0);

  // Ann ends up with three credits, one of them on the soft-deleted article, so her count is 2.
  // Dan's single credit is on that same article, so his count is 0.
  const uint32_t live1 = article(), live2 = article(), gone = article(true);
  credit(live1, ann.ID, 0);
  credit(live2, ann.ID, 0);
  credit(gone, ann.ID, 1);
  credit(gone, dan.ID, 0);

  struct Case {
    std::string name;
    author::ListQuery query;
    std::vector<uint32_t> want;
    int64_t total;
  };
  // The total counts all matches whatever the page holds, so it stays 4 or 2 even where no items
  // come back. Page 2 of size 3 skips Dan, Bob and Crème Brûlée and leaves Ann; page 0 answers
  // like page 1.
  const std::vector<Case> cases = {
      {"all", {"", 1, 10}, {dan.ID, bob.ID, cre.ID, ann.ID}, 4},
      {"white space lists all", {"  \t ", 0, 10}, {dan.ID, bob.ID, cre.ID, ann.ID}, 4},
      {"second page", {"", 2, 3}, {ann.ID}, 4},
      {"size 0 answers only the total", {"", 1, 0}, {}, 4},
      {"negative size", {"", 1, -3}, {}, 4},
      {"beyond the last page", {"", 5, 3}, {}, 4},
      {"accents folded, name or slug", {" CREME ", 1, 10}, {bob.ID, cre.ID}, 2},
      {"slug only", {"dessert", 1, 10}, {cre.ID}, 1},
      {"search paged", {"creme", 2, 1}, {cre.ID}, 2},
      {"search beyond the end", {"creme", 3, 1}, {}, 2},
      {"search size 0", {"creme", 1, 0}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = repo.List(ctx(), c.query);
    std::vector<uint32_t> got;
    for (const auto& a : page.Items) got.push_back(a.ID);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page.Total, c.total);
  }

  auto page = repo.List(ctx(), {"", 1, 10});
  std::map<uint32_t, int64_t> counts;
  for (const auto& a : page.Items) counts[a.ID] = a.ArticleCount;
  EXPECT_EQ(counts[ann.ID], 2) << "the soft-deleted article does not count";
  EXPECT_EQ(counts[dan.ID], 0);
  EXPECT_EQ(repo.Get(ctx(), ann.ID).ArticleCount, 2);

  // Credited only on a soft-deleted article: still credited for deletion.
  testsupport::ExpectError([&] { repo.DeleteMovingCredits(ctx(), dan.ID, std::nullopt); },
                           author::ErrAuthorStillCredited);
  EXPECT_EQ(repo.Get(ctx(), dan.ID).Name, "Dan");
  // This author has no credits at all, so the same call without a destination goes through.
  repo.DeleteMovingCredits(ctx(), cre.ID, std::nullopt);
  testsupport::ExpectError([&] { repo.Get(ctx(), cre.ID); }, author::ErrAuthorNotFound);
}

TEST_P(AuthorStoreTest, SlugsAndLinkedUsersStayUnique) {
  AuthorRepository repo(db());
  auto ann = repo.Create(ctx(), authorOf("Ann", "ann", 10u));
  auto bob = repo.Create(ctx(), authorOf("Bob", "bob"));
  EXPECT_TRUE(ann.IsLinked);
  EXPECT_FALSE(bob.IsLinked);

  struct Case {
    std::string name;
    author::Author candidate;
    errors::Error want;
  };
  // Each candidate collides with Ann, who holds slug "ann" and user 10. The last one collides on
  // both and pins down which error is reported.
  const std::vector<Case> creates = {
      {"slug", authorOf("X", "ann"), author::ErrAuthorSlugExists},
      {"user", authorOf("X", "x", 10u), author::ErrUserHasAuthor},
      {"both: the slug wins", authorOf("X", "ann", 10u), author::ErrAuthorSlugExists},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.name);
    testsupport::ExpectError([&] { repo.Create(ctx(), c.candidate); }, c.want);
  }
  // The refused creates left no rows behind: only Ann and Bob are counted.
  EXPECT_EQ(repo.List(ctx(), {"", 1, 10}).Total, 2);

  // Its own unchanged slug and user are no conflict.
  author::Author same = repo.GetByUserID(ctx(), 10);
  same.Name = "Ann Lee";
  same.SocialLinks = {{"github", "https://github.com/ann"}};
  same.Website = "https://ann.example";
  same.AvatarID = 77;
  auto updated = repo.Update(ctx(), same);
  EXPECT_EQ(updated.Name, "Ann Lee");
  EXPECT_EQ(updated.SocialLinks, same.SocialLinks);
  EXPECT_EQ(updated.Website, same.Website);
  // Read back with a separate lookup, so the avatar is shown to be stored and not merely echoed by
  // the update.
  EXPECT_EQ(repo.GetBySlug(ctx(), "ann").AvatarID, std::optional<uint32_t>(77));

  author::Author takesSlug = repo.Get(ctx(), bob.ID);
  takesSlug.Slug = "ann";
  testsupport::ExpectError([&] { repo.Update(ctx(), takesSlug); }, author::ErrAuthorSlugExists);
  author::Author takesUser = repo.Get(ctx(), bob.ID);
  takesUser.UserID = 10;
  testsupport::ExpectError([&] { repo.Update(ctx(), takesUser); }, author::ErrUserHasAuthor);
  // Clearing the user and choosing an unused slug removes both conflicts, so the unknown id alone
  // decides the error.
  author::Author missing = takesUser;
  missing.ID = 999999;
  missing.UserID = std::nullopt;
  missing.Slug = "fresh";
  testsupport::ExpectError([&] { repo.Update(ctx(), missing); }, author::ErrAuthorNotFound);
  // A conflict with another author is named even for a missing row.
  missing.Slug = "bob";
  testsupport::ExpectError([&] { repo.Update(ctx(), missing); }, author::ErrAuthorSlugExists);

  testsupport::ExpectError([&] { repo.GetBySlug(ctx(), "nobody"); }, author::ErrAuthorNotFound);
  testsupport::ExpectError([&] { repo.GetByUserID(ctx(), 11); }, author::ErrAuthorNotFound);
}

// Inside an outer transaction a refused create rolls back only its own
// savepoint: the transaction goes on and commits its other writes.
TEST_P(AuthorStoreTest, ARefusedCreateInsideATransactionKeepsTheOuterWrites) {
  AuthorRepository(db()).Create(ctx(), authorOf("Ann", "ann"));
  db().Transaction([&](const sql::DB& tx) {
    // Bound to the transaction handle, so its writes belong to the outer transaction.
    AuthorRepository repo(tx);
    repo.Create(ctx(), authorOf("Bob", "bob"));
    testsupport::ExpectError([&] { repo.Create(ctx(), authorOf("Other Ann", "ann")); }, author::ErrAuthorSlugExists);
    repo.Create(ctx(), authorOf("Cy", "cy"));
  });
  // Ann from before the transaction, plus Bob and Cy from either side of the refused create.
  EXPECT_EQ(AuthorRepository(db()).List(ctx(), {"", 1, 10}).Total, 3);
}

TEST_P(AuthorStoreTest, DeletingMovesOrRemovesCredits) {
  AuthorRepository repo(db());
  auto src = repo.Create(ctx(), authorOf("Source", "source"));
  auto dst = repo.Create(ctx(), authorOf("Destination", "destination"));
  auto other = repo.Create(ctx(), authorOf("Other", "other"));
  // One article for each situation a move can meet: both authors credited, the source alone, the
  // source beside a third author, and a soft-deleted article.
  const uint32_t shared = article(), onlySource = article(), withOther = article(), gone = article(true);
  credit(shared, src.ID, 0);
  credit(shared, dst.ID, 1);
  credit(onlySource, src.ID, 2);
  credit(withOther, other.ID, 0);
  credit(withOther, src.ID, 1);
  credit(gone, src.ID, 0);

  // A missing destination changes nothing.
  testsupport::ExpectError([&] { repo.DeleteMovingCredits(ctx(), src.ID, 999999u); }, author::ErrAuthorNotFound);
  EXPECT_EQ(credits(shared), (std::vector<std::pair<uint32_t, int64_t>>{{src.ID, 0}, {dst.ID, 1}}));

  repo.DeleteMovingCredits(ctx(), src.ID, dst.ID);
  testsupport::ExpectError([&] { repo.Get(ctx(), src.ID); }, author::ErrAuthorNotFound);
  // The destination keeps its own credit and position where both were credited.
  EXPECT_EQ(credits(shared), (std::vector<std::pair<uint32_t, int64_t>>{{dst.ID, 1}}));
  // The moved credit keeps position 2 although it is the only one on the article.
  EXPECT_EQ(credits(onlySource), (std::vector<std::pair<uint32_t, int64_t>>{{dst.ID, 2}}));
  EXPECT_EQ(credits(withOther), (std::vector<std::pair<uint32_t, int64_t>>{{other.ID, 0}, {dst.ID, 1}}));
  EXPECT_EQ(credits(gone), (std::vector<std::pair<uint32_t, int64_t>>{{dst.ID, 0}}));
  EXPECT_EQ(seoOf(shared), (std::pair<std::string, int64_t>{"ready", 5})) << "a move leaves the SEO state";

  // Removing the author with its credits marks the live articles stale.
  repo.DeleteUncrediting(ctx(), dst.ID);
  EXPECT_TRUE(credits(shared).empty());
  EXPECT_EQ(credits(withOther), (std::vector<std::pair<uint32_t, int64_t>>{{other.ID, 0}}));
  EXPECT_TRUE(credits(gone).empty());
  // Uncrediting empties the status and raises the version by one, from 5 to 6.
  EXPECT_EQ(seoOf(shared), (std::pair<std::string, int64_t>{"", 6}));
  EXPECT_EQ(seoOf(onlySource), (std::pair<std::string, int64_t>{"", 6}));
  EXPECT_EQ(seoOf(gone), (std::pair<std::string, int64_t>{"ready", 5})) << "soft-deleted articles are left alone";
  // Losing one of two credits is enough to make the article stale.
  EXPECT_EQ(seoOf(withOther), (std::pair<std::string, int64_t>{"", 6}));
  testsupport::ExpectError([&] { repo.DeleteUncrediting(ctx(), dst.ID); }, author::ErrAuthorNotFound);
}

TEST_P(AuthorStoreTest, AvatarReferencesAreCountedClearedRestoredAndRepointed) {
  AuthorRepository repo(db());
  // The lambda is called on the spot to set the avatar before the create. A and B share image 5, C
  // has 6 and D has none.
  auto a = repo.Create(ctx(), [] {
    auto x = authorOf("A", "a");
    x.AvatarID = 5;
    return x;
  }());
  auto b = repo.Create(ctx(), [] {
    auto x = authorOf("B", "b");
    x.AvatarID = 5;
    return x;
  }());
  auto c = repo.Create(ctx(), [] {
    auto x = authorOf("C", "c");
    x.AvatarID = 6;
    return x;
  }());
  repo.Create(ctx(), authorOf("D", "d"));
  auto updatedAt = [&](uint32_t id) {
    return db().QueryRow("SELECT updated_at FROM authors WHERE id = ?", {id}).value()[0].As<Time>();
  };
  // Taken before any avatar write, for the comparison at the end, after A has gone from 5 to none,
  // back to 5 and on to 9.
  const Time before = updatedAt(a.ID);

  EXPECT_EQ(repo.AvatarUsage(ctx()), (std::map<uint32_t, int64_t>{{5, 2}, {6, 1}}));
  std::vector<uint32_t> using5;
  for (const auto& x : repo.FindByAvatar(ctx(), 5)) using5.push_back(x.ID);
  EXPECT_EQ(using5, (std::vector<uint32_t>{a.ID, b.ID}));

  EXPECT_TRUE(repo.ClearAvatar(ctx(), 42).empty());
  // The returned ids are what AssignAvatar later takes to restore the image.
  auto cleared = repo.ClearAvatar(ctx(), 5);
  EXPECT_EQ(cleared, (std::vector<uint32_t>{a.ID, b.ID}));
  EXPECT_TRUE(repo.FindByAvatar(ctx(), 5).empty());
  EXPECT_TRUE(repo.AssignAvatar(ctx(), {}, 5).empty());
  // An author given another avatar meanwhile keeps it.
  db().Exec("UPDATE authors SET avatar_id = 6 WHERE id = ?", {b.ID});
  // B holds 6 by now and is passed over, so only A is reported; image 6 then counts B and C.
  EXPECT_EQ(repo.AssignAvatar(ctx(), cleared, 5), std::vector<uint32_t>{a.ID});
  EXPECT_EQ(repo.AvatarUsage(ctx()), (std::map<uint32_t, int64_t>{{5, 1}, {6, 2}}));
  // Puts B back on 5, so the repoint below covers both old images: A and B from 5, C from 6, three
  // rows in all. D has no avatar and is not counted.
  db().Exec("UPDATE authors SET avatar_id = 5 WHERE id = ?", {b.ID});

  EXPECT_EQ(repo.RepointAvatar(ctx(), {}, 9), 0);
  EXPECT_EQ(repo.RepointAvatar(ctx(), {5, 6}, 9), 3);
  EXPECT_EQ(repo.AvatarUsage(ctx()), (std::map<uint32_t, int64_t>{{9, 3}}));
  EXPECT_EQ(repo.Get(ctx(), c.ID).AvatarID, std::optional<uint32_t>(9));
  EXPECT_EQ(updatedAt(a.ID), before) << "avatar writes leave the update time";
}

KESTRUNE_STORE_TEST_DIALECTS(AuthorStoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
