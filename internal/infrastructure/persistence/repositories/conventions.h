#pragma once
// What every store of this package shares. Rules the stores keep:
//
//  * Statements carry outside input only as bound values ("?"). The few
//    pieces of SQL text chosen by a request (sort columns and directions)
//    come from the fixed tables below; a value missing from a table is never
//    pasted into a statement.
//  * A single-record read that finds nothing throws the record kind's
//    not-found sentinel; list reads give empty lists. Other database errors
//    travel unchanged.
//  * Compare-and-set writes restate in their WHERE clause what the writer
//    relies on and report whether a row matched (MySQL connections count
//    matched rows, so rewriting identical values still counts).
//  * Rows of one kind are locked in ascending id order; sites before
//    articles. Locks are taken with lockRows below.
//  * Lists of ids bound to "IN (?)" are cut into chunks of at most
//    sql::kInListChunk ids (forEachChunk).
//  * Statements on the soft-deleted tables (articles, images) spell out
//    "deleted_at IS NULL" unless the operation covers removed rows.
//  * Store operations take the request context only because the domain
//    interfaces do; their statements run on the store's handle, which is
//    bound to a context only inside a transaction of the Transactor.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/infrastructure/persistence/database/database.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;
namespace errors = platform::errors;
namespace timeutil = platform::timeutil;

// ---- fixed SQL texts ----

using SQLTextEntry = std::pair<std::string_view, std::string_view>;

// The SQL text of key in table, or nothing.
std::optional<std::string_view> lookup(std::span<const SQLTextEntry> table, std::string_view key);

// Sort field of article to column of the articles table.
inline constexpr SQLTextEntry articleSortColumns[] = {
    {"title", "LOWER(title)"},    {"status", "is_online"},          {"created_at", "created_at"},
    {"updated_at", "updated_at"}, {"published_at", "published_at"}, {"id", "id"},
};
// Sort direction of article to SQL.
inline constexpr SQLTextEntry sortDirections[] = {{"asc", "ASC"}, {"desc", "DESC"}};
// Sort field of article to a column of the story rows.
inline constexpr SQLTextEntry storySortColumns[] = {
    {"title", "s.sort_title"},        {"status", "s.sort_online"},          {"created_at", "s.sort_created"},
    {"updated_at", "s.sort_updated"}, {"published_at", "s.sort_published"},
};
// Sort field of article to a column of the inner story query.
inline constexpr SQLTextEntry storyQuerySortColumns[] = {
    {"title", "LOWER(q.title)"},    {"status", "q.is_online"},          {"created_at", "q.created_at"},
    {"updated_at", "q.updated_at"}, {"published_at", "q.published_at"},
};
// Sort field and direction of entry to SQL.
inline constexpr SQLTextEntry entrySortColumns[] = {
    {"id", "id"}, {"created_at", "created_at"}, {"updated_at", "updated_at"}};
inline constexpr SQLTextEntry entrySortDirections[] = {{"asc", "ASC"}, {"desc", "DESC"}};

// Lower-case fragments of the error texts the text-based tests look for.
inline constexpr std::string_view contentionMessages[] = {"database is locked", "sqlite_busy", "deadlock",
                                                          "could not serialize"};
inline constexpr std::string_view uniqueViolationMessages[] = {"unique constraint failed", "duplicate entry",
                                                               "duplicate key value violates unique constraint"};

// ---- error classes by text (the driver-code tests are in database) ----

// The error's lower-cased text holds a fragment of contentionMessages.
bool isContention(const errors::Error& err);
// A database error that its dialect's driver calls a unique violation, or a
// text holding a fragment of uniqueViolationMessages.
bool isUniqueViolation(const errors::Error& err);

// ---- lock contention ----

// How many times a write that meets lock contention is tried in all. Each
// try on SQLite has already waited out the busy time-out; the servers report
// a deadlock or a serialization failure at once, and the next try usually
// goes through.
inline constexpr int kContentionAttempts = 5;

// The result of write, which runs again when it fails with lock contention
// (by the driver's code for db's dialect), at most kContentionAttempts times
// in all. Any other error, contention on the last try, or contention once
// ctx is done goes to the caller. For writes that are whole on their own (one
// statement, or one transaction of their own): a refused try changed nothing.
template <typename Write>
auto retryOnContention(const sql::DB& db, const platform::context::Context& ctx, Write&& write) -> decltype(write()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return write();
    } catch (const errors::Error& e) {
      if (attempt >= kContentionAttempts || ctx.Done() || !database::IsLockContention(db, e)) throw;
    }
  }
}

// ---- searching ----

// The LIKE pattern (escape character "!") matching any value that contains
// text literally: "!", "%" and "_" escaped, "%" on both sides.
std::string containsPattern(std::string_view text);

// A condition matching rows whose column contains text literally and with
// case (the argument goes with it). LIKE ignores ASCII case on SQLite, so
// there the test is instr().
struct BoundCondition {
  std::string sql;
  sql::Value arg;
};
BoundCondition containsCaseSensitive(const sql::DB& db, std::string_view column, std::string_view text);

// The text every in-program search compares: canonical decomposition,
// nonspacing marks removed, recomposition, simple lower-case mapping; the
// text lower-cased only when it cannot be normalised (invalid UTF-8).
std::string foldForSearch(std::string_view text);

// What a write method reads back once its change is committed runs under
// AfterCommit's context: the change is in, and a client that leaves now
// must not turn it into a failure, whose caller would then skip what belongs
// to the change (its activity event, its version, its deliveries).
platform::context::Context readBack(const platform::context::Context& ctx);
sql::DB readBack(const sql::DB& db);

// ---- building statements ----

// Conditions joined with AND, with their bound values in order.
class Conditions {
 public:
  Conditions() = default;
  Conditions(std::string sql, std::initializer_list<sql::Value> args = {}) { Add(std::move(sql), args); }

  Conditions& Add(std::string sql, std::initializer_list<sql::Value> args = {});
  Conditions& Add(std::string sql, std::vector<sql::Value> args);
  Conditions& Add(const BoundCondition& c);

  bool empty() const { return parts_.empty(); }
  // "a AND b"; "1 = 1" without conditions.
  std::string Joined() const;
  const std::vector<sql::Value>& Args() const { return args_; }

 private:
  std::vector<std::string> parts_;
  std::vector<sql::Value> args_;
};

// One "column = expression" of an UPDATE, with the expression's values.
struct Assignment {
  std::string sql;
  std::vector<sql::Value> args;
};
// column = ?
Assignment Set(std::string_view column, sql::Value value);
// column = expression (an SQL text of this package, with its own "?").
Assignment SetExpr(std::string_view column, std::string_view expression, std::vector<sql::Value> args = {});

// UPDATE table SET ... WHERE where; the number of rows matched.
int64_t updateWhere(const sql::DB& db, std::string_view table, const std::vector<Assignment>& sets,
                    const Conditions& where);

// The first column of the first row as an integer (COUNT, SUM); 0 without a row.
int64_t queryInt(const sql::DB& db, std::string_view query, std::span<const sql::Value> args);
int64_t queryInt(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args = {});

// The first column of every row as an unsigned 32-bit id.
std::vector<uint32_t> pluckIDs(const sql::DB& db, std::string_view query, std::span<const sql::Value> args);
std::vector<uint32_t> pluckIDs(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args);

// Calls fn with the list value of each chunk of at most sql::kInListChunk
// ids, for a placeholder "IN (?)"; never for an empty list.
template <typename T, typename F>
void forEachChunk(const std::vector<T>& ids, F&& fn) {
  sql::ForEachChunk(ids, sql::kInListChunk, [&](std::span<const T> chunk) {
    std::vector<sql::Value> values(chunk.begin(), chunk.end());
    fn(sql::List(std::move(values)));
  });
}

// The ids ascending, each once.
std::vector<uint32_t> sortedUnique(std::vector<uint32_t> ids);

// ---- row locks ----

enum class LockWait {
  kWait,    // wait for another holder (up to the database's lock time-out)
  kNoWait,  // refuse at once when another transaction holds a row
};

// Locks the rows of table matching where for the rest of the transaction and
// returns their columns: SELECT columns FROM table WHERE where ORDER BY id
// ASC (LIMIT limit when given) with the locking clause.
//
// MySQL/MariaDB and PostgreSQL append FOR UPDATE (NOWAIT). SQLite has no row
// locks, and there it is a plain read: a writing transaction takes the
// database's write lock with its first statement (BEGIN IMMEDIATE, in the
// writer lane's turn) and holds it to its end, so no other writer reaches
// the rows meanwhile.
std::vector<sql::Row> lockRows(const sql::DB& db, std::string_view table, std::string_view columns,
                               const Conditions& where, LockWait wait = LockWait::kWait,
                               std::optional<int64_t> limit = std::nullopt);

// ---- times ----

// The current time, in UTC, for the automatic created and updated times.
timeutil::Time now();

}  // namespace kestrune::infrastructure::persistence::repositories
