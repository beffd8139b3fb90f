/*
 * Runs the three repositories against a real test database, once for each SQL dialect the suite is
 * given. Tests write through the repositories and check through them too, with direct SQL where a
 * column is not part of the domain value or a row's age has to be set. Fixed times make the date
 * arithmetic exact. Two tests also write from several threads at once, to show that the statements
 * themselves prevent duplicate rows and lost counts.
 */
#include "internal/infrastructure/persistence/repositories/variant_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace image = domain::image;
namespace sqltest = platform::sql::testsupport;
using image::Variant;
using image::VariantFile;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;
// A whole second, so comparing a stored time for equality does not depend on how finely the column
// keeps fractions.
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);
const timeutil::Duration kDay = std::chrono::hours(24);

// Only name and width vary. Both times are set, so Create keeps them and does not take the clock.
Variant newVariant(const std::string& name, std::optional<int64_t> width) {
  Variant v;
  v.Name = name;
  v.Width = width;
  v.Height = 100;
  v.Fit = "cover";
  v.Format = "jpeg";
  v.Quality = 80;
  v.GenerateOnUpload = true;
  v.Enabled = true;
  v.CreatedAt = t0;
  v.UpdatedAt = t0;
  return v;
}

// The id of 0 is a filler, since Save ignores it. The cached name is made from the pair, such as
// "thumb-a.png".
VariantFile newFile(const std::string& variant, const std::string& source, int64_t size) {
  return VariantFile{0, variant, source, variant + "-" + source, "image/jpeg", size, "fp1"};
}

// Keeps the order of the files, so comparing ids also checks the sorting.
std::vector<uint32_t> idsOf(const std::vector<VariantFile>& files) {
  std::vector<uint32_t> out;
  for (const auto& f : files) out.push_back(f.ID);
  return out;
}

// The members are optionals because they can only be built in SetUp, once the dialect of the test
// is known.
class VariantStoresTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    // Stands before the database is created, so the check on the dialect comes first.
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    variants_.emplace(tdb_->db);
    files_.emplace(tdb_->db);
    usage_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }
  // Reads the column directly, as VariantFile does not carry it. The row must exist, because the
  // result is dereferenced without a check.
  std::optional<timeutil::Time> lastRequested(uint32_t id) {
    return db()
        .QueryRow("SELECT last_requested_at FROM image_variant_files WHERE id = ?", {id})
        ->Values()[0]
        .As<std::optional<timeutil::Time>>();
  }
  // Save stamps new rows with the current time; overwriting it lets a test decide how old a file
  // is.
  void setCreated(uint32_t id, timeutil::Time t) {
    db().Exec("UPDATE image_variant_files SET created_at = ? WHERE id = ?", {t, id});
  }

  // Declared first and so destroyed last, after the repositories that hold its handle.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<VariantRepository> variants_;
  std::optional<VariantFileRepository> files_;
  std::optional<VariantUsageRepository> usage_;
};

// Follows two presets through creation, a refused duplicate, an edit, lookups that fail and a
// deletion. The steps build on each other, so their order matters.
TEST_P(VariantStoresTest, Presets) {
  Variant thumb = variants_->Create(ctx, newVariant("thumb", 200));
  variants_->Create(ctx, newVariant("banner", std::nullopt));
  EXPECT_EQ(variants_->Get(ctx, "thumb"), thumb);
  auto all = variants_->List(ctx);
  ASSERT_EQ(all.size(), 2u);
  // "banner" was created second but comes first, which shows the sorting by name.
  EXPECT_EQ(all[0].Name, "banner");
  EXPECT_FALSE(all[0].Width);

  Variant again = newVariant("thumb", 999);
  errors::Error taken = Caught([&] { variants_->Create(ctx, again); });
  EXPECT_TRUE(errors::Is(taken, image::ErrVariantExists)) << taken.Text();
  // The refused insert had width 999; the stored preset still has 200.
  EXPECT_EQ(variants_->Get(ctx, "thumb"), thumb);

  Variant edit = thumb;
  edit.Width = std::nullopt;  // null is stored, not the old width kept
  edit.Quality = std::nullopt;
  edit.Enabled = false;
  edit.GenerateOnUpload = false;
  edit.Format = "png";
  edit.UpdatedAt = t0.Add(std::chrono::hours(1));
  edit.CreatedAt = t0.Add(std::chrono::hours(5));  // never written
  Variant updated = variants_->Update(ctx, edit);
  EXPECT_FALSE(updated.Width);
  EXPECT_FALSE(updated.Quality);
  EXPECT_FALSE(updated.Enabled);
  EXPECT_EQ(updated.Format, "png");
  EXPECT_EQ(updated.UpdatedAt, edit.UpdatedAt);
  // The edit asked for a creation time five hours later, and the stored one is unchanged.
  EXPECT_EQ(updated.CreatedAt, t0);

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // "THUMB" is looked up while "thumb" exists, so this entry checks that names are compared with
  // case in every tested dialect.
  std::vector<Case> missing = {
      {"Get", [&] { variants_->Get(ctx, "nope"); }},
      {"Get in another case", [&] { variants_->Get(ctx, "THUMB"); }},
      {"Update", [&] { variants_->Update(ctx, newVariant("nope", 1)); }},
      {"Delete", [&] { variants_->Delete(ctx, "nope"); }},
  };
  for (const auto& c : missing) {
    errors::Error e = Caught(c.call);
    EXPECT_TRUE(errors::Is(e, image::ErrVariantNotFound)) << c.name << ": " << e.Text();
  }
  files_->Save(ctx, newFile("thumb", "a.png", 10));
  variants_->Delete(ctx, "thumb");
  // Only "banner" is left.
  EXPECT_EQ(variants_->List(ctx).size(), 1u);
  EXPECT_EQ(files_->ListByVariant(ctx, "thumb").size(), 1u);  // cached files are not touched
}

// Saves a pair, gives the row a known age and a last request, then renders it again to see which
// columns change and which stay.
TEST_P(VariantStoresTest, SaveReplacesTheRenderingOfAPair) {
  VariantFile first = files_->Save(ctx, newFile("thumb", "a.png", 100));
  EXPECT_NE(first.ID, 0u);
  EXPECT_EQ(files_->Find(ctx, "thumb", "a.png"), first);
  EXPECT_FALSE(files_->Find(ctx, "thumb", "b.png"));
  setCreated(first.ID, t0);
  // Gives the row a last request time, so the later check can tell a kept value from one reset to
  // null.
  usage_->Record(ctx, image::VariantUsageBatch{{{"thumb", "a.png", t0.Add(kDay)}}, {}, {}});

  // The id of 77 must have no effect: the row keeps the id of the first save.
  VariantFile rerender{77, "thumb", "a.png", "thumb-a-2.jpg", "image/webp", 55, "fp2"};
  VariantFile second = files_->Save(ctx, rerender);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CachedName, "thumb-a-2.jpg");
  EXPECT_EQ(second.ContentType, "image/webp");
  EXPECT_EQ(second.Size, 55);
  EXPECT_EQ(second.Fingerprint, "fp2");
  EXPECT_EQ(lastRequested(first.ID), t0.Add(kDay));
  EXPECT_EQ(db().QueryRow("SELECT created_at FROM image_variant_files WHERE id = ?", {first.ID})
                ->Values()[0]
                .As<timeutil::Time>(),
            t0);
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM image_variant_files")->Values()[0].As<int64_t>(), 1);

  // Renders of one pair at once leave one row.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<errors::Error> failures(6);
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value, because the loop changes i while the threads run.
    threads.emplace_back(
        [&, i] { failures[i] = Caught([&] { files_->Save(ctx, newFile("wide", "race.png", 10 + i)); }); });
  }
  for (auto& t : threads) t.join();
  // An error that converts to false means that the call did not throw.
  for (const auto& f : failures) EXPECT_FALSE(f) << f.Text();
  EXPECT_EQ(files_->ListBySource(ctx, "race.png").size(), 1u);
}

TEST_P(VariantStoresTest, TotalsAndUnusedFiles) {
  EXPECT_TRUE(files_->Totals(ctx).empty());
  // With no rows at all the sums still come back as zeros.
  EXPECT_EQ(files_->UnusedTotals(ctx, {{"thumb"}, t0}), (image::VariantFileTotals{0, 0}));
  VariantFile a = files_->Save(ctx, newFile("thumb", "a.png", 100));
  VariantFile b = files_->Save(ctx, newFile("thumb", "b.png", 50));
  VariantFile c = files_->Save(ctx, newFile("wide", "a.png", 25));
  VariantFile d = files_->Save(ctx, newFile("wide", "c.png", 125));
  // All four files get the same age, so only their requests can set them apart below.
  for (auto id : {a.ID, b.ID, c.ID, d.ID}) setCreated(id, t0);

  // Both variants reach 150 bytes, as 100 + 50 and as 25 + 125.
  EXPECT_EQ(files_->Totals(ctx),
            (std::map<std::string, image::VariantFileTotals>{{"thumb", {2, 150}}, {"wide", {2, 150}}}));
  // Grouping by source joins the two variants of a.png: 100 + 25 = 125.
  EXPECT_EQ(files_->TotalsBySource(ctx), (std::map<std::string, image::VariantFileTotals>{
                                             {"a.png", {2, 125}}, {"b.png", {1, 50}}, {"c.png", {1, 125}}}));
  // Three sources exist, so the limit of 2 has to drop b.png with its 50 bytes.
  auto top = files_->TopSources(ctx, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0], (image::SourceTotals{"a.png", 2, 125}));  // equal bytes: ascending name
  EXPECT_EQ(top[1], (image::SourceTotals{"c.png", 1, 125}));

  // a was requested recently, b long ago, c and d never (created at t0).
  timeutil::Time cutoff = t0.Add(10 * kDay);
  usage_->Record(ctx, image::VariantUsageBatch{
                          {{"thumb", "a.png", t0.Add(20 * kDay)}, {"thumb", "b.png", t0.Add(2 * kDay)}}, {}, {}});
  // With the cut-off at day 10, a is in use through its request on day 20. b counts by its request
  // on day 2, c and d by their creation: 50 + 25 + 125 = 200 bytes in three files.
  EXPECT_EQ(files_->UnusedTotals(ctx, {{"thumb", "wide"}, cutoff}), (image::VariantFileTotals{3, 200}));
  EXPECT_EQ(files_->UnusedTotals(ctx, {{"thumb"}, cutoff}), (image::VariantFileTotals{1, 50}));
  EXPECT_EQ(files_->UnusedTotals(ctx, {{}, cutoff}), (image::VariantFileTotals{0, 0}));
  // The comparison is strict: files created exactly at the cut-off do not count as unused.
  EXPECT_EQ(files_->UnusedTotals(ctx, {{"thumb", "wide"}, t0}), (image::VariantFileTotals{0, 0}));

  struct Case {
    const char* name;
    image::VariantFileFilter filter;
    uint32_t after;
    int limit;
    std::vector<uint32_t> want;
  };
  // Covers each filter alone, filters combined with a starting id, and the unused filter without
  // names, which must give an empty page.
  std::vector<Case> pages = {
      {"first page", {}, 0, 3, {a.ID, b.ID, c.ID}},
      {"next page", {}, c.ID, 3, {d.ID}},
      {"by variant", {"wide", "", std::nullopt}, 0, 10, {c.ID, d.ID}},
      {"by source", {"", "a.png", std::nullopt}, 0, 10, {a.ID, c.ID}},
      {"unused", {"", "", image::UnusedFilter{{"thumb", "wide"}, cutoff}}, 0, 10, {b.ID, c.ID, d.ID}},
      {"unused of one variant after an id", {"wide", "", image::UnusedFilter{{"wide"}, cutoff}}, c.ID, 10, {d.ID}},
      {"unused naming no variant", {"", "", image::UnusedFilter{{}, cutoff}}, 0, 10, {}},
  };
  for (const auto& p : pages) {
    EXPECT_EQ(idsOf(files_->ListPage(ctx, p.filter, p.after, p.limit)), p.want) << p.name;
  }

  files_->Delete(ctx, a.ID);
  files_->Delete(ctx, a.ID);  // a missing row is no error
  EXPECT_EQ(idsOf(files_->ListBySource(ctx, "a.png")), (std::vector<uint32_t>{c.ID}));
  EXPECT_EQ(idsOf(files_->ListByVariant(ctx, "thumb")), (std::vector<uint32_t>{b.ID}));
}

// Checks that request times only advance, that counts for one day add up, that pruning works by
// whole days, and that parallel batches do not overwrite each other.
TEST_P(VariantStoresTest, UsageBatches) {
  VariantFile f = files_->Save(ctx, newFile("thumb", "a.png", 1));
  timeutil::Time day1 = timeutil::Time::FromCivil(2024, 3, 9);
  timeutil::Time newer = day1.Add(std::chrono::hours(5));
  timeutil::Time older = day1.Add(std::chrono::hours(2));

  // The newer hit first: the older one does not move the time back; a hit
  // for a pair without a row changes nothing.
  usage_->Record(
      ctx, image::VariantUsageBatch{
               {{"thumb", "a.png", newer}, {"thumb", "a.png", older}, {"thumb", "gone.png", newer}}, {{day1, 3}}, {}});
  EXPECT_EQ(lastRequested(f.ID), newer);
  // Repeats the older hit in a batch of its own, so the guard is also tested across transactions.
  // The first day now holds 3 + 4 = 7.
  usage_->Record(ctx, image::VariantUsageBatch{{{"thumb", "a.png", older}}, {{day1, 4}, {day1.Add(kDay), 2}}, {}});
  EXPECT_EQ(lastRequested(f.ID), newer);
  EXPECT_EQ(db().QueryRow("SELECT count FROM image_variant_rejection_days WHERE day = '2024-03-09'")
                ->Values()[0]
                .As<int64_t>(),
            7);
  // Asking from 23:00 still includes the whole first day: 7 + 2 = 9.
  EXPECT_EQ(usage_->RejectedSince(ctx, day1.Add(std::chrono::hours(23))), 9);
  EXPECT_EQ(usage_->RejectedSince(ctx, day1.Add(kDay)), 2);
  EXPECT_EQ(usage_->RejectedSince(ctx, day1.Add(2 * kDay)), 0);

  // The cut-off lies three hours into the second day, so the first day is deleted and the second
  // stays. The next check starts a day before both and finds only the 2.
  usage_->Record(ctx, image::VariantUsageBatch{{}, {}, day1.Add(kDay + std::chrono::hours(3))});
  EXPECT_EQ(usage_->RejectedSince(ctx, day1.Add(-kDay)), 2);

  // Flushes at once add their counts; none is lost.
  std::vector<std::thread> threads;
  std::vector<errors::Error> failures(5);
  timeutil::Time day3 = day1.Add(2 * kDay);
  // The threads add 1, 2, 3, 4 and 5 to the same day, so the sum is 15 only if every addition is
  // kept.
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      failures[i] = Caught([&] { usage_->Record(ctx, image::VariantUsageBatch{{}, {{day3, i + 1}}, {}}); });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : failures) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(usage_->RejectedSince(ctx, day3), 15);
}

// Breaks the second kind of statement in a batch on purpose, to show that the first kind does not
// survive it.
TEST_P(VariantStoresTest, AFailedBatchStoresNothing) {
  VariantFile f = files_->Save(ctx, newFile("thumb", "a.png", 1));
  timeutil::Time day1 = timeutil::Time::FromCivil(2024, 3, 9);
  // The day counts cannot be written: the hit written before them is
  // rolled back with the batch.
  db().Exec("DROP TABLE image_variant_rejection_days");
  EXPECT_TRUE(Caught([&] {
    usage_->Record(ctx, image::VariantUsageBatch{{{"thumb", "a.png", day1}}, {{day1, 1}}, {}});
  }));
  // Still null, although the update of the hit ran before the error.
  EXPECT_FALSE(lastRequested(f.ID));
}

TEST(RejectionDay, IsTheUTCDate) {
  // One nanosecond before midnight still belongs to the old day, so the time is cut and not
  // rounded.
  EXPECT_EQ(rejectionDay(timeutil::Time::FromCivil(2024, 3, 9, 23, 59, 59, 999999999)), "2024-03-09");
  // A three-digit year is padded to four places.
  EXPECT_EQ(rejectionDay(timeutil::Time::FromCivil(987, 12, 1)), "0987-12-01");
}

// Runs each TEST_P above once per dialect and uses the dialect's name in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, VariantStoresTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
