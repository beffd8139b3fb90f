/*
 * Checks the stored history of versions, and the history settings, against real databases. Most
 * tests take a database from the shared fixture and run per SQL dialect; the append failure tests
 * build their own SQLite database and install triggers that make the insert fail. Small helpers
 * build subjects and versions whose times are offsets from one fixed start, so the expected order,
 * ages and sizes are known beforehand. A test usually writes through the repository, reads back
 * through it, and turns to plain SQL where the table itself has to be judged.
 */
#include "internal/infrastructure/persistence/repositories/history_version_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "internal/infrastructure/persistence/repositories/batch_delete.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/history_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace history = domain::history;
namespace json = platform::json;
namespace errors = platform::errors;
using platform::timeutil::Time;
using namespace std::chrono_literals;

// Version times are offsets from this instant rather than from the clock, so the age and order
// checks compare exact values.
const Time kStart = Time::FromCivil(2026, 2, 1, 8);

history::Subject articleSubject(uint32_t id) { return {std::string(history::KindArticle), "article", id}; }
// The key takes part in deletion by content type and in the totals per type, so tests that need a
// second type pass their own, such as "event".
history::Subject entrySubject(uint32_t id, std::string key = "product") {
  return {std::string(history::KindEntry), std::move(key), id};
}

// The title is the whole content, so one more character makes the version one byte larger:
// {"title":"v1"} is 14 bytes. NewVersion already sets SizeBytes, which lets a test add up sizes
// before anything is stored.
history::Version versionOf(const history::Subject& subject, Time at, std::string title = "T") {
  return history::NewVersion(subject, "edit", json::Object{{"title", json::Value(std::move(title))}},
                             domain::audit::Actor{"user", 3u, "Ann"}, at);
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the content.
std::vector<uint32_t> numbersOf(const history::Page& page) {
  std::vector<uint32_t> out;
  for (const auto& v : page.Items) out.push_back(v.Number);
  return out;
}

class HistoryStoreTest : public testsupport::StoreTest {};

// A new number is the highest one left for the subject plus one, not the count of its versions. A
// count would hand out a number still in use once the oldest version is gone.
TEST_P(HistoryStoreTest, NumbersCountPerSubjectFromTheHighestRemaining) {
  HistoryVersionRepository repo(db());
  const auto a = articleSubject(7);
  const auto e = entrySubject(7);
  for (int i = 0; i < 3; ++i) {
    auto stored = repo.Append(ctx(), versionOf(a, kStart.Add(1min * i), "v" + std::to_string(i + 1)));
    EXPECT_EQ(stored.Number, static_cast<uint32_t>(i + 1));
    EXPECT_GT(stored.ID, 0u);
  }
  // An entry with the same id is numbered on its own.
  EXPECT_EQ(repo.Append(ctx(), versionOf(e, kStart.Add(1h))).Number, 1u);

  // The oldest version of all goes: the article goes on from 3.
  EXPECT_EQ(repo.DeleteOldest(ctx(), 1), 1);
  // Versions 2 and 3 are left, so the next is 3 + 1 = 4; counting two rows would have given 3
  // again.
  EXPECT_EQ(repo.Append(ctx(), versionOf(a, kStart.Add(2h))).Number, 4u);
  EXPECT_EQ(numbersOf(repo.List(ctx(), a, {1, 25})), (std::vector<uint32_t>{4, 3, 2}));

  // With 2, 3 and 4 removed the subject has no highest number, so numbering starts again at 1. The
  // entry with the same id 7 must survive, because a subject is the kind and the id together.
  EXPECT_EQ(repo.DeleteSubject(ctx(), a), 3);
  EXPECT_EQ(repo.Append(ctx(), versionOf(a, kStart.Add(3h))).Number, 1u);
  EXPECT_EQ(numbersOf(repo.List(ctx(), e, {1, 25})), (std::vector<uint32_t>{1}));
}

// A subject without versions is no error for Latest and List, which answer nothing and an empty
// page. Get names one version, so there a missing one throws.
TEST_P(HistoryStoreTest, ReadsLatestOnePageAndOneVersion) {
  HistoryVersionRepository repo(db());
  const auto a = articleSubject(1);
  EXPECT_FALSE(repo.Latest(ctx(), a));
  auto empty = repo.List(ctx(), a, {1, 5});
  EXPECT_TRUE(empty.Items.empty());
  EXPECT_EQ(empty.Total, 0);
  // The lambda turns the thrown error into a value. If Get does not throw, a default error comes
  // back and the check fails instead of being skipped.
  EXPECT_TRUE(errors::Is(
      [&] {
        try {
          repo.Get(ctx(), a, 1);
        } catch (const errors::Error& err) {
          return err;
        }
        return errors::Error();
      }(),
      history::ErrVersionNotFound));

  // Appended last, this version becomes number 7. It has the same time as version 6, start plus
  // five minutes, so the time alone cannot decide which of the two is the latest.
  history::Version restored = versionOf(a, kStart.Add(5min), "restored");
  restored.Action = "restore";
  restored.RestoredFrom = 2;
  for (int i = 0; i < 6; ++i) repo.Append(ctx(), versionOf(a, kStart.Add(1min * i), "v" + std::to_string(i + 1)));
  repo.Append(ctx(), restored);

  auto latest = repo.Latest(ctx(), a);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Number, 7u);
  EXPECT_EQ(latest->Action, "restore");
  EXPECT_EQ(latest->RestoredFrom, 2u);
  EXPECT_EQ(latest->Data, restored.Data);
  EXPECT_EQ(latest->Subject, a);
  EXPECT_EQ(latest->Actor, restored.Actor);
  EXPECT_EQ(latest->CreatedAt, restored.CreatedAt);

  // Pages run from the newest number down: with three to a page, 7 6 5 come first, then 4 3 2,
  // then 1. Total counts the whole history, not the page.
  auto second = repo.List(ctx(), a, {2, 3});
  EXPECT_EQ(second.Total, 7);
  EXPECT_EQ(numbersOf(second), (std::vector<uint32_t>{4, 3, 2}));
  for (const auto& v : second.Items) {
    EXPECT_TRUE(v.Data.empty()) << "lists carry no data";
    // The size is answered although the data is left out. The titles v2 to v4 are as long as v1,
    // so one expected length fits all three.
    EXPECT_EQ(v.SizeBytes, static_cast<int64_t>(std::string("{\"title\":\"v1\"}").size()));
  }

  auto three = repo.Get(ctx(), a, 3);
  EXPECT_EQ(three.Number, 3u);
  EXPECT_EQ(three.Data, (json::Object{{"title", json::Value("v3")}}));
}

// Appenders racing on one subject each get a number of their own; together
// the numbers run from 1 without a gap.
TEST_P(HistoryStoreTest, ConcurrentAppendsGetDistinctConsecutiveNumbers) {
  // An appender loses a number only to another append on the same subject. With two rivals
  // appending once each it can lose twice, which the three attempts of Append cover; a fourth
  // appender could use them up. The expected lists below are also written out for three.
  constexpr int kAppenders = 3;
  constexpr int kRounds = 4;
  // Each appender gets a handle of its own from Open, so the race is fought in the database and
  // not over one shared handle.
  std::vector<sql::DB> pools;
  for (int i = 0; i < kAppenders; ++i) pools.push_back(database().Open());
  for (int round = 0; round < kRounds; ++round) {
    // A fresh subject for each round, ids 100 to 103, so the numbers start from 1 every time.
    const auto subject = entrySubject(static_cast<uint32_t>(100 + round));
    // Holds the threads until all three are ready, so that their appends overlap as far as
    // possible.
    std::barrier start(kAppenders);
    std::vector<uint32_t> numbers(kAppenders, 0);
    std::vector<std::string> failures(kAppenders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAppenders; ++i) {
      // The index is copied because the loop changes it; the rest is captured by reference and
      // lives until the joins. Each thread writes only to its own slots, so no lock is needed.
      threads.emplace_back([&, i] {
        HistoryVersionRepository repo(pools[i]);
        start.arrive_and_wait();
        // An exception that left the thread function would end the whole process, so its text is
        // kept and judged after the join.
        try {
          numbers[i] = repo.Append(platform::context::Background(), versionOf(subject, kStart.Add(1s * i))).Number;
        } catch (const errors::Error& e) {
          failures[i] = e.Text();
        }
      });
    }
    // The slots may be read only after the joins, which also make the writes of the threads
    // visible here.
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // Which thread wins which number is open, so only the sorted set is compared.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));
    HistoryVersionRepository repo(db());
    EXPECT_EQ(numbersOf(repo.List(ctx(), subject, {1, 25})), (std::vector<uint32_t>{3, 2, 1}));
  }
}

TEST_P(HistoryStoreTest, DeletesByContentTypeAgeCountAndAllWithStatistics) {
  HistoryVersionRepository repo(db());
  // An empty table must give totals of zero, although SUM over no rows is NULL in SQL.
  auto stats = repo.Stats(ctx());
  EXPECT_EQ(stats.Versions, 0);
  EXPECT_EQ(stats.SizeBytes, 0);
  EXPECT_TRUE(repo.StatsByType(ctx()).empty());

  std::vector<history::Version> versions = {
      versionOf(articleSubject(1), kStart, "a"),
      versionOf(articleSubject(2), kStart.Add(1h), "bb"),
      versionOf(entrySubject(1, "product"), kStart.Add(2h), "ccc"),
      versionOf(entrySubject(2, "event"), kStart.Add(3h), "dddd"),
      versionOf(entrySubject(3, "product"), kStart.Add(4h), "eeeee"),
  };
  // The titles grow from one to five characters, so the sizes are 13, 14, 15, 16 and 17 bytes, 75
  // in all. Different sizes show up a row added to the wrong type: article has 13 + 14 = 27 and
  // product 15 + 17 = 32.
  int64_t total = 0;
  for (const auto& v : versions) {
    repo.Append(ctx(), v);
    total += v.SizeBytes;
  }
  stats = repo.Stats(ctx());
  EXPECT_EQ(stats.Versions, 5);
  EXPECT_EQ(stats.SizeBytes, total);
  auto byType = repo.StatsByType(ctx());
  ASSERT_EQ(byType.size(), 3u);
  // The types are expected in the order of their keys, not in the order they were stored.
  EXPECT_EQ(byType[0].ContentType, "article");
  EXPECT_EQ(byType[0].Versions, 2);
  EXPECT_EQ(byType[0].SizeBytes, versions[0].SizeBytes + versions[1].SizeBytes);
  EXPECT_EQ(byType[1].ContentType, "event");
  EXPECT_EQ(byType[2].ContentType, "product");
  EXPECT_EQ(byType[2].Versions, 2);
  EXPECT_EQ(byType[2].SizeBytes, versions[2].SizeBytes + versions[4].SizeBytes);

  // Strictly before: the version at the cut-off stays.
  EXPECT_EQ(repo.DeleteOlderThan(ctx(), kStart.Add(1h)), 1);
  // The first article went by age, so one is left for this deletion.
  EXPECT_EQ(repo.DeleteContentType(ctx(), "article"), 1);
  EXPECT_EQ(repo.DeleteContentType(ctx(), "missing"), 0);
  EXPECT_EQ(repo.DeleteOldest(ctx(), 0), 0);
  // The oldest one left is now the product entry 1, stored at two hours; the next line checks that
  // it is the one that went.
  EXPECT_EQ(repo.DeleteOldest(ctx(), 1), 1);
  EXPECT_EQ(numbersOf(repo.List(ctx(), entrySubject(1), {1, 5})), std::vector<uint32_t>{});
  EXPECT_EQ(repo.DeleteAll(ctx()), 2);
  EXPECT_EQ(repo.Stats(ctx()).Versions, 0);
}

// Times and ids both rise with the loop, while the subject changes at each step, so the oldest
// rows are spread over seven subjects.
TEST_P(HistoryStoreTest, DeleteOldestTakesTheOldestAcrossSubjectsInBatches) {
  std::vector<uint64_t> ids;
  // The repository is built on the transaction's handle, so all 1250 appends are committed
  // together.
  db().Transaction([&](const sql::DB& tx) {
    HistoryVersionRepository repo(tx);
    for (int i = 0; i < 1250; ++i) {
      ids.push_back(repo.Append(ctx(), versionOf(entrySubject(static_cast<uint32_t>(i % 7)), kStart.Add(1s * i))).ID);
    }
  });
  HistoryVersionRepository repo(db());
  EXPECT_EQ(repo.DeleteOldest(ctx(), 1200), 1200);
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM history_versions"), 50);
  // Rows 0 to 1199 are gone, so the smallest id left must be that of row 1200. The count alone
  // would not show that the right rows went.
  EXPECT_EQ(queryInt(db(), "SELECT MIN(id) FROM history_versions"), static_cast<int64_t>(ids[1200]));
}

TEST_P(HistoryStoreTest, SettingsAnswerDefaultsUntilSavedThenWhatWasSaved) {
  HistorySettingsRepository repo(db());
  auto s = repo.Get(ctx());
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.RetentionDays, 90);
  EXPECT_EQ(s.MaxMB, 100);
  EXPECT_TRUE(s.ExcludedTypes.empty());

  history::Settings saved{false, 30, 500, {"event", "product"}};
  repo.Save(ctx(), saved);
  s = repo.Get(ctx());
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.RetentionDays, 30);
  EXPECT_EQ(s.MaxMB, 500);
  EXPECT_EQ(s.ExcludedTypes, saved.ExcludedTypes);

  // Zero and an empty list are values of their own: after saving them, the defaults of 90 and 100
  // must not come back.
  repo.Save(ctx(), history::Settings{true, 0, 0, {}});
  s = repo.Get(ctx());
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.RetentionDays, 0);
  EXPECT_EQ(s.MaxMB, 0);
  EXPECT_TRUE(s.ExcludedTypes.empty());
  // The second save replaced the first: the settings stay a single row with id 1.
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM history_settings"), 1);
  EXPECT_EQ(queryInt(db(), "SELECT id FROM history_settings"), 1);
  auto stored = db().QueryRow("SELECT excluded_types FROM history_settings");
  // An empty list is stored as an empty JSON array, not as NULL or an empty text.
  EXPECT_EQ((*stored)[0].As<std::string>(), "[]");
}

KESTRUNE_STORE_TEST_DIALECTS(HistoryStoreTest);

// Failures injected with triggers (SQLite).
class HistoryAppendFailures : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a trigger installed by one test does
  // not reach the next.
  testsupport::MigratedDatabase database{sql::Dialect::kSQLite};
  const sql::DB& db() { return database.db(); }
};

// The WHEN clause exempts the row the trigger itself inserts. As that row is undone with the
// failed statement, the next attempt finds the table empty, picks number 1 again and collides
// again, until the attempts run out.
TEST_F(HistoryAppendFailures, ThreeUniqueRefusalsAnswerTheRefusalAndStoreNothing) {
  // Every insert first takes the number itself, so the append's row collides;
  // the trigger's row goes with the failed statement.
  db().Exec(
      "CREATE TRIGGER take_number BEFORE INSERT ON history_versions WHEN NEW.actor_name <> 'thief' BEGIN "
      "INSERT INTO history_versions (subject_kind, subject_id, number, subject_type_key, action, actor_type, "
      "actor_name, created_at, data, size_bytes, restored_from) VALUES (NEW.subject_kind, NEW.subject_id, "
      "NEW.number, NEW.subject_type_key, NEW.action, NEW.actor_type, 'thief', NEW.created_at, '{}', 2, 0); END");
  HistoryVersionRepository repo(db());
  try {
    repo.Append(platform::context::Background(), versionOf(articleSubject(1), kStart));
    FAIL() << "expected a unique refusal";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(isUniqueViolation(e)) << e.Text();
  }
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM history_versions"), 0);
}

// A refusal by RAISE is no unique violation, so it must reach the caller with its own text and not
// be taken for a lost number.
TEST_F(HistoryAppendFailures, OtherFailuresAreAnsweredUnchanged) {
  db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON history_versions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  HistoryVersionRepository repo(db());
  try {
    repo.Append(platform::context::Background(), versionOf(articleSubject(1), kStart));
    FAIL() << "expected the refusal";
  } catch (const errors::Error& e) {
    EXPECT_FALSE(isUniqueViolation(e));
    EXPECT_NE(e.Text().find("refused"), std::string::npos);
  }
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM history_versions"), 0);
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
