/*
 * Checks the image store against a real database in each SQL dialect. The fixture opens a database
 * for accounts and images and puts a repository on it; tests add images through a helper and
 * compare the ids, counts or whole records that come back. Plain SQL is used where the repository
 * cannot help: to look at a deleted row and to plant a NULL. The expected lists rely on ids rising
 * in the order the images were added.
 */
#include "internal/infrastructure/persistence/repositories/image_repository.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace image = domain::image;
namespace sqltest = platform::sql::testsupport;
using image::Image;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;
// A fixed whole second, so it reads back equal even from a column that keeps no fractions.
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);

// The path is built with PublicPath, as the lookups by stored name do; a bare name here would not
// be found. Both times are set, so Create keeps them instead of filling in the current time.
Image newImage(const std::string& stored, const std::string& filename, const std::string& hash, uint32_t uploader = 1) {
  Image img;
  img.Path = image::PublicPath(stored);
  img.Filename = filename;
  img.Size = 1234;
  img.ContentType = "image/png";
  img.Width = 640;
  img.Height = 480;
  img.SHA256 = hash;
  img.UploadedByID = uploader;
  img.CreatedAt = t0;
  img.UpdatedAt = t0;
  return img;
}

// Keeps the order of the list, so the comparisons check the sorting too.
std::vector<uint32_t> idsOf(const std::vector<Image>& images) {
  std::vector<uint32_t> out;
  for (const auto& i : images) out.push_back(i.ID);
  return out;
}

class ImageRepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The dialect is checked first, so that no database is opened for one that does not pass.
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    images_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }
  ImageRepository& images() { return *images_; }
  Image add(const std::string& stored, const std::string& filename, const std::string& hash, uint32_t uploader = 1) {
    return images().Create(ctx, newImage(stored, filename, hash, uploader));
  }

  // Both members are optional because they can be built only in SetUp, once the dialect is known.
  // The repository is declared last and so destroyed first, before the database it works on.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<ImageRepository> images_;
};

TEST_P(ImageRepositoryTest, CreateGetAndDelete) {
  EXPECT_EQ(images().Counts(ctx), (image::Counts{0, 0}));
  EXPECT_TRUE(images().List(ctx, {}).empty());
  EXPECT_TRUE(images().ListDuplicates(ctx).empty());

  Image a = add("a.png", "Alpha.png", "h1");
  EXPECT_NE(a.ID, 0u);
  Image got = images().Get(ctx, a.ID);
  // Compares whole records: what Create returns must be what the table holds, including the id.
  EXPECT_EQ(got, a);
  Image unset = newImage("b.png", "b.png", "");
  unset.CreatedAt = timeutil::Time();
  unset.UpdatedAt = timeutil::Time();
  Image b = images().Create(ctx, unset);
  EXPECT_FALSE(b.CreatedAt.IsZero());
  // The times were filled in by Create, so they must not be finer than the column stores, or this
  // comparison would fail.
  EXPECT_EQ(images().Get(ctx, b.ID), b);
  EXPECT_TRUE(images().ExistsByStoredName(ctx, "a.png"));
  // The name must match as a whole; the start of a stored name is not enough.
  EXPECT_FALSE(images().ExistsByStoredName(ctx, "a"));

  images().Delete(ctx, a.ID);
  // The repository does not show deleted rows, so plain SQL proves that the row is still there and
  // marked.
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM images WHERE id = ? AND deleted_at IS NOT NULL", {a.ID})
                ->Values()[0]
                .As<int64_t>(),
            1);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // Deleted and missing images must give the same error, whichever of these calls meets them.
  std::vector<Case> gone = {
      {"Get", [&] { images().Get(ctx, a.ID); }},
      {"Rename", [&] { images().Rename(ctx, a.ID, "new.png"); }},
      {"Delete again", [&] { images().Delete(ctx, a.ID); }},
      {"Delete missing", [&] { images().Delete(ctx, 999); }},
  };
  // Caught hands the thrown error back as a value, so one loop can check all the cases and name
  // the one that fails.
  for (const auto& c : gone) {
    errors::Error e = Caught(c.call);
    EXPECT_TRUE(errors::Is(e, image::ErrImageNotFound)) << c.name << ": " << e.Text();
  }
  EXPECT_FALSE(images().ExistsByStoredName(ctx, "a.png"));
  EXPECT_EQ(idsOf(images().List(ctx, {})), (std::vector<uint32_t>{b.ID}));
  EXPECT_TRUE(images().FindByHash(ctx, "h1").empty());
  // Both images belong to uploader 1, so the one left is the live one.
  EXPECT_TRUE(images().ListByUploader(ctx, 1).size() == 1);
  EXPECT_EQ(images().Counts(ctx), (image::Counts{1, 0}));
  // A deleted image is not revived by a metadata repair.
  images().UpdateMetadata(ctx, a.ID, image::Metadata{"x.png", 1, "image/png", 1, 1, "h9"});
  EXPECT_TRUE(errors::Is(Caught([&] { images().Get(ctx, a.ID); }), image::ErrImageNotFound));
}

TEST_P(ImageRepositoryTest, DuplicatesAndCounts) {
  Image a1 = add("a1.png", "a1", "aaa");
  Image b1 = add("b1.png", "b1", "bbb");
  Image a2 = add("a2.png", "a2", "aaa");
  Image b2 = add("b2.png", "b2", "bbb");
  Image a3 = add("a3.png", "a3", "aaa");
  add("e1.png", "e1", "");
  add("e2.png", "e2", "");  // empty digests form no group
  Image c1 = add("c1.png", "c1", "ccc");
  Image c2 = add("c2.png", "c2", "ccc");

  // Nine live images in three groups: aaa three times, bbb and ccc twice each. The two without a
  // digest count as images but form no group.
  EXPECT_EQ(images().Counts(ctx), (image::Counts{9, 3}));
  images().Delete(ctx, c2.ID);  // one of a pair deleted: no group any more
  EXPECT_EQ(images().Counts(ctx), (image::Counts{8, 2}));
  // The images were added in mixed order; the result is grouped by digest and sorted by id within
  // each group.
  EXPECT_EQ(idsOf(images().ListDuplicates(ctx)), (std::vector<uint32_t>{a1.ID, a2.ID, a3.ID, b1.ID, b2.ID}));
  EXPECT_EQ(idsOf(images().FindByHash(ctx, "aaa")), (std::vector<uint32_t>{a1.ID, a2.ID, a3.ID}));
  EXPECT_TRUE(images().FindByHash(ctx, "").empty());
  // Having lost its twin, c1 is no longer a duplicate but is still found by its digest.
  EXPECT_EQ(idsOf(images().FindByHash(ctx, "ccc")), (std::vector<uint32_t>{c1.ID}));
}

TEST_P(ImageRepositoryTest, ListFilters) {
  Image percent = add("p.png", "50%_off!.png", "h1");
  // A decoy: if "%" and "_" worked as wildcards, the search for "50%_off" would match this name as
  // well.
  Image plain = add("q.png", "500 off.png", "h2");
  Image under = add("u.png", "a_b.png", "h1");
  // Another decoy, which "a_b" would match if the underscore stood for one arbitrary character.
  Image other = add("o.png", "aXb.png", "h3");
  // The capitals are in the stored name and the search is in lower case, so the database has to
  // lower-case É too. SQLite's built-in LOWER handles only ASCII letters, so it would not be
  // enough here.
  Image upper = add("c.png", "ÉTÉ Photo.PNG", "h4", 2);
  Image unnamed = add("n.png", "", "h5");
  // An Image holds its name as a string and cannot carry NULL, so it is planted with SQL. The case
  // that lists everything then also proves that such a row can be read.
  db().Exec("UPDATE images SET filename = NULL WHERE id = ?", {unnamed.ID});

  struct Case {
    const char* name;
    image::SearchQuery query;
    std::vector<uint32_t> want;
  };
  std::vector<Case> cases = {
      {"everything", {}, {percent.ID, plain.ID, under.ID, other.ID, upper.ID, unnamed.ID}},
      {"percent is literal", {"%", ""}, {percent.ID}},
      {"underscore is literal", {"_", ""}, {percent.ID, under.ID}},
      {"bang is literal", {"!", ""}, {percent.ID}},
      {"pattern of all three", {"50%_off!", ""}, {percent.ID}},
      {"capitals match lower case", {"A_B", ""}, {under.ID}},
      {"letters beyond ASCII ignore case", {"été photo", ""}, {upper.ID}},
      {"hash", {"", "h1"}, {percent.ID, under.ID}},
      {"hash is exact", {"", "H1"}, {}},
      {"search and hash", {"a_", "h1"}, {under.ID}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idsOf(images().List(ctx, c.query)), c.want) << c.name;
  }
  EXPECT_EQ(idsOf(images().ListMissingMetadata(ctx)), (std::vector<uint32_t>{unnamed.ID}));
  EXPECT_EQ(idsOf(images().ListByUploader(ctx, 2)), (std::vector<uint32_t>{upper.ID}));
  // The names come out of id order, with one repeated and one unknown: the repeat gives no second
  // row, and the unknown name is left out without an error.
  EXPECT_EQ(idsOf(images().ListByStoredNames(ctx, {"u.png", "p.png", "missing.png", "u.png"})),
            (std::vector<uint32_t>{percent.ID, under.ID}));
  EXPECT_TRUE(images().ListByStoredNames(ctx, {}).empty());
}

TEST_P(ImageRepositoryTest, ListByStoredNamesReadsLongListsInChunks) {
  std::vector<std::string> names;
  std::vector<uint32_t> want;
  for (int i = 0; i < 3; ++i) want.push_back(add("img" + std::to_string(i) + ".png", "f", "").ID);
  // The names run from img1199 down to img0, so the three that exist stand at the very end and in
  // reverse. A reader that stopped after an early chunk would miss them, and one that kept the
  // order of the names would return them backwards.
  for (int i = 0; i < 1200; ++i) names.push_back("img" + std::to_string(1199 - i) + ".png");
  EXPECT_EQ(idsOf(images().ListByStoredNames(ctx, names)), want);
}

TEST_P(ImageRepositoryTest, RenameAndMetadata) {
  Image a = add("a.png", "old.png", "h1");
  // Cut to the millisecond, because a stored time may be no finer; otherwise a rename within the
  // same millisecond could seem to come before this moment.
  timeutil::Time before = timeutil::Now().Truncate(std::chrono::milliseconds(1));
  Image renamed = images().Rename(ctx, a.ID, "new name.png");
  EXPECT_EQ(renamed.Filename, "new name.png");
  EXPECT_GE(renamed.UpdatedAt, before);
  EXPECT_EQ(renamed.CreatedAt, t0);
  EXPECT_EQ(renamed.SHA256, "h1");
  // The record returned by Rename must equal a fresh read, not just carry the new name.
  EXPECT_EQ(images().Get(ctx, a.ID), renamed);

  image::Metadata m{"meta.png", 99, "image/jpeg", 10, 20, "h2"};
  images().UpdateMetadata(ctx, a.ID, m);
  images().UpdateMetadata(ctx, 999, m);  // a missing image is no error
  Image got = images().Get(ctx, a.ID);
  EXPECT_EQ(got.Filename, "meta.png");
  EXPECT_EQ(got.Size, 99);
  EXPECT_EQ(got.ContentType, "image/jpeg");
  EXPECT_EQ(got.Width, 10);
  EXPECT_EQ(got.Height, 20);
  EXPECT_EQ(got.SHA256, "h2");
  // The metadata repair must leave the update time as the rename set it.
  EXPECT_EQ(got.UpdatedAt, renamed.UpdatedAt);

  // A rename writes only the file name: metadata stored meanwhile stays.
  images().Rename(ctx, a.ID, "final.png");
  EXPECT_EQ(images().Get(ctx, a.ID).SHA256, "h2");

  // A rewritten file changes size and digest only: the rename stays.
  images().UpdateStoredContent(ctx, a.ID, 42, "h3");
  // Size and digest are new, while the name from the last rename and the type and width from the
  // repair must still be there.
  got = images().Get(ctx, a.ID);
  EXPECT_EQ(got.Filename, "final.png");
  EXPECT_EQ(got.ContentType, "image/jpeg");
  EXPECT_EQ(got.Width, 10);
  EXPECT_EQ(got.Size, 42);
  EXPECT_EQ(got.SHA256, "h3");
}

// Runs each test above once for every dialect in the list, with the dialect in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, ImageRepositoryTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
