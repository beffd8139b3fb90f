/*
 * Exercises the shared store helpers at two levels. The plain tests feed literals to the pattern,
 * error text, folding and lookup functions and need no database. The ConventionsDatabaseTest cases
 * take a SQL dialect as their parameter and check driver errors, literal matching, retries and row
 * locks. Those that count or lock rows empty the sites table first, so their results depend only
 * on the rows they insert.
 */
#include "internal/infrastructure/persistence/repositories/conventions.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

// Each wildcard or "!" in the input gains one "!" in front: "50%_off!" holds three of them and
// grows by three, plus the outer "%" pair. Empty text leaves just that pair, which matches any
// string.
TEST(ContainsPatternTest, EscapesTheWildcardsAndTheEscapeCharacter) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "%%"}, {"50%_off!", "%50!%!_off!!%"}, {"!!", "%!!!!%"}, {"plain", "%plain%"}, {"é_", "%é!_%"},
  };
  for (const auto& c : cases) EXPECT_EQ(containsPattern(c.text), c.want) << c.text;
}

// These errors are built from text alone, so isUniqueViolation has no driver error to consult and
// must decide by the fragments. The mixed-case messages also show that the text is lower-cased
// before the search.
TEST(ErrorTextTest, ContentionAndUniqueViolationFragments) {
  struct Case {
    std::string text;
    bool contention, unique;
  } cases[] = {
      {"Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction", true, false},
      {"database is locked", true, false},
      {"ERROR: could not serialize access due to concurrent update (SQLSTATE 40001)", true, false},
      {"UNIQUE constraint failed: sites.site_key", false, true},
      {"Error 1062 (23000): Duplicate entry 'x' for key 'idx_sites_key'", false, true},
      {"ERROR: duplicate key value violates unique constraint \"idx_sites_key\" (SQLSTATE 23505)", false, true},
      {"no such table: sites", false, false},
  };
  for (const auto& c : cases) {
    auto err = platform::errors::New(c.text);
    EXPECT_EQ(isContention(err), c.contention) << c.text;
    EXPECT_EQ(isUniqueViolation(err), c.unique) << c.text;
  }
  // An empty error belongs to neither class.
  EXPECT_FALSE(isContention(platform::errors::Error()));
  EXPECT_FALSE(isUniqueViolation(platform::errors::Error()));
}

// A lone combining accent folds to nothing. The last capital sigma becomes "σ" rather than the
// word-final form, because each character is mapped without regard to its place in the word.
TEST(FoldForSearchTest, RemovesNonspacingMarksAndLowerCases) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Crème Brûlée", "creme brulee"},
      {"creme brulee", "creme brulee"},
      {"ØRESUND Straße", "øresund straße"},  // no canonical decomposition
      {"Ångström", "angstrom"},
      {"e\xCC\x81t\xC3\xA9", "ete"},  // combining and precomposed accents
      {"\xCC\x81", ""},
      {"ΣΊΣΥΦΟΣ", "σισυφοσ"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldForSearch(c.text), c.want) << c.text;
  // Text that cannot be normalised is only lower-cased.
  EXPECT_EQ(foldForSearch("Bad\xFF\xCC\x81"), platform::text::ToLower("Bad\xFF\xCC\x81"));
}

// The same field can be known to one table and not to another: "id" sorts articles and entries but
// is absent from the story columns. A known name with more SQL behind it is simply another key,
// and is not found.
TEST(LookupTest, FixedTablesOnly) {
  EXPECT_EQ(lookup(articleSortColumns, "title"), std::optional<std::string_view>("LOWER(title)"));
  EXPECT_EQ(lookup(sortDirections, "desc"), std::optional<std::string_view>("DESC"));
  EXPECT_FALSE(lookup(articleSortColumns, "title; DROP TABLE articles").has_value());
  EXPECT_FALSE(lookup(storySortColumns, "id").has_value());
  EXPECT_EQ(lookup(entrySortColumns, "id"), std::optional<std::string_view>("id"));
}

class ConventionsDatabaseTest : public testsupport::StoreTest {};

// One row named "Name 50%_OFF" serves both halves: its key provokes the unique violation, and its
// name holds the wildcards and capitals that the matching cases rely on.
TEST_P(ConventionsDatabaseTest, DriverErrorsAndCaseSensitiveContains) {
  db().Exec("DELETE FROM sites");
  db().Exec(
      "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, site_name, default_description, "
      "time_zone) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {"Name 50%_OFF", "k", "https://k.test", "index", false, "", "", "UTC"});
  // The second insert repeats the key "k". The driver's real error must count as a unique
  // violation and not as contention, since retrying it could not help.
  try {
    db().Exec(
        "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, site_name, default_description, "
        "time_zone) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {"Other", "k", "https://k.test", "index", false, "", "", "UTC"});
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const platform::errors::Error& e) {
    EXPECT_TRUE(isUniqueViolation(e)) << e.Text();
    EXPECT_FALSE(isContention(e)) << e.Text();
  }
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"50%_OFF", 1}, {"50%_off", 0}, {"50x_OFF", 0}, {"0%", 1}, {"", 1}};
  // "50%_off" differs in case and "50x_OFF" would match only if "%" were a wildcard, so both
  // expect 0. Empty text is contained in any name and expects 1.
  for (const auto& c : cases) {
    auto cond = containsCaseSensitive(db(), "name", c.text);
    EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM sites WHERE " + cond.sql, {cond.arg}), c.want) << c.text;
  }
}

// What each dialect's driver reports when a lock could not be had: SQLite's
// busy file, a MariaDB deadlock, a PostgreSQL serialization failure.
errors::Error contentionOf(sql::Dialect d) {
  switch (d) {
    case sql::Dialect::kSQLite:
      return errors::Make<sql::DBError>(d, 5, "", "database is locked");
    case sql::Dialect::kMySQL:
      return errors::Make<sql::DBError>(d, 1213, "40001", "Deadlock found when trying to get lock");
    case sql::Dialect::kPostgres:
      // PostgreSQL leaves the switch for the final return, which also gives the function a result
      // on every path.
      break;
  }
  return errors::Make<sql::DBError>(d, 0, "40001", "could not serialize access due to concurrent update");
}

// A write refused for lock contention runs again, as often as the bound
// allows; any other error, and contention after the caller's context ended,
// go to the caller at once.
TEST_P(ConventionsDatabaseTest, ContentionIsRetriedUpToTheBound) {
  // The local name hides the fixture's member function, hence the explicit this.
  const sql::DB& db = this->db();
  const errors::Error busy = contentionOf(GetParam());
  const errors::Error unique = errors::New("UNIQUE constraint failed: sites.site_key");
  auto [ended, cancel] = platform::context::WithCancel(platform::context::Background());
  // The context is ended before any case runs, so the case that uses it meets contention with the
  // context already done.
  cancel();
  // A write refused n times succeeds on call n + 1, if the bound allows it. With five attempts,
  // four refusals still succeed on the fifth call, while eight refusals stop after five calls. An
  // ended context does not prevent the first call, only the next one.
  struct Case {
    std::string name;
    int refusals;  // contention this many times, then success
    errors::Error other;
    bool endedContext;
    int wantCalls;
    bool wantResult;
  } cases[] = {
      {"contention, then through", 2, {}, false, 3, true},
      {"through on the last try", kContentionAttempts - 1, {}, false, kContentionAttempts, true},
      {"contention every time", kContentionAttempts + 3, {}, false, kContentionAttempts, false},
      {"another error", 0, unique, false, 1, false},
      {"contention after the context ended", 1, {}, true, 1, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto write = [&] {
      ++calls;
      // The other error is thrown on the first call, so any further call would mean that it had
      // been retried.
      if (c.other) throw c.other;
      if (calls <= c.refusals) throw busy;
      return 42;
    };
    const platform::context::Context ctx = c.endedContext ? ended : platform::context::Background();
    try {
      EXPECT_EQ(retryOnContention(db, ctx, write), 42) << c.name;
      EXPECT_TRUE(c.wantResult) << c.name;
    } catch (const errors::Error& e) {
      EXPECT_FALSE(c.wantResult) << c.name << ": " << e.Text();
      // The caller must receive the error the write threw, not a substitute made by the retry
      // loop.
      EXPECT_TRUE(errors::Is(e, c.other ? c.other : busy)) << c.name << ": " << e.Text();
    }
    EXPECT_EQ(calls, c.wantCalls) << c.name;
  }
}

// A lock reads the rows. On SQLite it writes none of them: the writing
// transaction holds the database's write lock from its first statement, and
// a row rewritten (with every index entry of its own) would only add pages
// to the commit.
TEST_P(ConventionsDatabaseTest, ALockReadsTheRowsAndOnSQLiteWritesNothing) {
  db().Exec("DELETE FROM sites");
  for (const char* key : {"a", "b"}) {
    db().Exec(
        "INSERT INTO sites (name, site_key, base_url, default_robots, is_default, site_name, default_description, "
        "time_zone) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {std::string("Site ") + key, key, "https://k.test", "index", false, "", "", "UTC"});
  }
  const bool sqlite = GetParam() == sql::Dialect::kSQLite;
  db().Transaction([&](const sql::DB& tx) {
    // total_changes() is a running count for the connection, so the inserts above may already be
    // in it. Only the difference across the lock says anything.
    const int64_t before = sqlite ? queryInt(tx, "SELECT total_changes()", {}) : 0;
    auto rows = lockRows(tx, "sites", "id, site_key", Conditions("site_key = ?", {"b"}));
    // A fatal assertion leaves the lambda here, so the next line never indexes an empty result.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1].As<std::string>(), "b");
    if (sqlite) {
      EXPECT_EQ(queryInt(tx, "SELECT total_changes()", {}), before);
    }
  });
}

// TEST_P bodies run only for the parameters the suite is instantiated with.
KESTRUNE_STORE_TEST_DIALECTS(ConventionsDatabaseTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
