/*
 * Stores numbered versions of subjects in history_versions, and reads, prunes and counts them.
 * Append picks the next number for a subject inside a transaction and tries again when another
 * writer took it; the readers order by that number, newest first. Lookups by subject share one
 * condition on kind and id, while the per-type delete and statistics go by the content type key
 * stored in each row. Each method first binds the caller's context to the database handle.
 */
#include "internal/infrastructure/persistence/repositories/history_version_repository.h"

#include <string>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/batch_delete.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace history = domain::history;
using platform::context::Context;
using platform::timeutil::Time;

std::unique_ptr<HistoryVersionRepository> NewHistoryVersionRepository(const sql::DB& db) {
  return std::make_unique<HistoryVersionRepository>(db);
}

namespace {

constexpr std::string_view kTable = "history_versions";

// Versions are found by kind and id; the content type key takes no part.
Conditions subjectScope(const history::Subject& subject) {
  return Conditions("subject_kind = ? AND subject_id = ?", {subject.Kind, subject.ID});
}

// Makes one attempt at appending, ignoring any number or ID in the given version. The number is
// one above the subject's highest stored one: after 7 comes 8, and with no rows COALESCE gives 0,
// so the first is 1. Numbers derive from rows still present, so a subject whose versions were all
// deleted starts at 1 again.
history::Version appendOnce(const sql::DB& db, const history::Version& version) {
  models::HistoryVersion row = mappers::HistoryVersionToModel(version);
  row.ID = 0;
  db.Transaction([&](const sql::DB& tx) {
    // A SQLite transaction that has read can no longer wait for the write
    // lock: a concurrent appender would fail at once instead of waiting for
    // its turn. Taking the write lock first makes it wait.
    if (tx.dialect() == sql::Dialect::kSQLite) tx.Exec("UPDATE history_versions SET id = id WHERE 1 = 0");
    Conditions scope = subjectScope(version.Subject);
    int64_t highest =
        queryInt(tx, "SELECT COALESCE(MAX(number), 0) FROM history_versions WHERE " + scope.Joined(), scope.Args());
    row.Number = static_cast<uint32_t>(highest + 1);
    row.ID = insertRow(tx, kTable, row);
  });
  return mappers::HistoryVersionToDomain(row);
}

// The tail follows WHERE directly, so it must open with a condition, and args must follow the
// order of its placeholders.
std::vector<models::HistoryVersion> selectVersions(const sql::DB& db, const std::string& tail,
                                                   const std::vector<sql::Value>& args, bool withData = true) {
  std::set<std::string_view> blank;
  if (!withData) blank.insert("data");
  return queryRows<models::HistoryVersion>(
      db, "SELECT " + selectColumns<models::HistoryVersion>(blank) + " FROM history_versions WHERE " + tail, args);
}

}  // namespace

// Two kinds of retry are nested. The inner one repeats an attempt on contention; the outer loop
// repeats it when the insert breaks a unique constraint, as when two writers pick the same number.
// Each attempt reads the highest number afresh, so a repeat can move past the version that won.
history::Version HistoryVersionRepository::Append(const Context& ctx, const history::Version& version) {
  const sql::DB db = db_.WithContext(ctx);
  platform::errors::Error last;
  for (int attempt = 0; attempt < kHistoryAppendAttempts; ++attempt) {
    try {
      return retryOnContention(db, ctx, [&] { return appendOnce(db, version); });
    } catch (const platform::errors::Error& e) {
      // Other errors leave at once; repeating would not pick a better number for them.
      if (!isUniqueViolation(e)) throw;
      last = e;
    }
  }
  // Reached when each attempt ended in a unique violation; the caller gets the last one.
  throw last;
}

// The latest version is the one with the highest number, whatever its creation time.
std::optional<history::Version> HistoryVersionRepository::Latest(const Context& ctx, const history::Subject& subject) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions scope = subjectScope(subject);
  auto rows = selectVersions(db, scope.Joined() + " ORDER BY number DESC LIMIT 1", scope.Args());
  if (rows.empty()) return std::nullopt;
  return mappers::HistoryVersionToDomain(rows.front());
}

history::Page HistoryVersionRepository::List(const Context& ctx, const history::Subject& subject,
                                             const history::Paging& paging) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions scope = subjectScope(subject);
  history::Page page;
  page.Total = queryInt(db, "SELECT COUNT(*) FROM history_versions WHERE " + scope.Joined(), scope.Args());
  std::vector<sql::Value> args = scope.Args();
  // Size and offset follow the scope's arguments, in the order of LIMIT and OFFSET.
  args.emplace_back(static_cast<int64_t>(paging.Size));
  // Pages count from 1: page 3 of size 20 skips 40 rows. Both factors are widened first, so the
  // product is computed in 64 bits.
  args.emplace_back(static_cast<int64_t>(paging.Size) * (static_cast<int64_t>(paging.Page) - 1));
  // Passing false blanks the data column, so a listing does not carry the stored content; Get and
  // Latest do.
  for (const auto& row : selectVersions(db, scope.Joined() + " ORDER BY number DESC LIMIT ? OFFSET ?", args, false)) {
    page.Items.push_back(mappers::HistoryVersionToDomain(row));
  }
  return page;
}

// A missing number is an error here, whereas Latest answers an empty optional.
history::Version HistoryVersionRepository::Get(const Context& ctx, const history::Subject& subject, uint32_t number) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions where = subjectScope(subject);
  where.Add("number = ?", {number});
  auto rows = selectVersions(db, where.Joined() + " ORDER BY id LIMIT 1", where.Args());
  if (rows.empty()) throw history::ErrVersionNotFound;
  return mappers::HistoryVersionToDomain(rows.front());
}

int64_t HistoryVersionRepository::DeleteSubject(const Context& ctx, const history::Subject& subject) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions scope = subjectScope(subject);
  return retryOnContention(db, ctx, [&] {
    return db.Exec("DELETE FROM history_versions WHERE " + scope.Joined(), scope.Args()).rows_affected;
  });
}

int64_t HistoryVersionRepository::DeleteContentType(const Context& ctx, std::string_view contentTypeKey) {
  const sql::DB db = db_.WithContext(ctx);
  return retryOnContention(db, ctx, [&] {
    return db.Exec("DELETE FROM history_versions WHERE subject_type_key = ?", {contentTypeKey}).rows_affected;
  });
}

int64_t HistoryVersionRepository::DeleteAll(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return db.Exec("DELETE FROM history_versions WHERE 1 = 1").rows_affected;
}

// The comparison is strict: a version created exactly at the cutoff stays.
int64_t HistoryVersionRepository::DeleteOlderThan(const Context& ctx, Time cutoff) {
  const sql::DB db = db_.WithContext(ctx);
  return db.Exec("DELETE FROM history_versions WHERE created_at < ?", {cutoff}).rows_affected;
}

int64_t HistoryVersionRepository::DeleteOldest(const Context& ctx, int64_t count) {
  const sql::DB db = db_.WithContext(ctx);
  // Returns before the query because SQLite takes a negative LIMIT as no limit, which would select
  // every version.
  if (count <= 0) return 0;
  std::vector<uint64_t> ids;
  // Equal creation times fall to the lower id, so the choice of rows is definite.
  for (auto rows = db.Query("SELECT id FROM history_versions ORDER BY created_at ASC, id ASC LIMIT ?", {count});
       rows.Next();) {
    ids.push_back(rows[0].As<uint64_t>());
  }
  return deleteIDsInBatches(db, kTable, ids);
}

history::Stats HistoryVersionRepository::Stats(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  history::Stats s;
  // SUM over no rows is NULL; COALESCE turns it into 0 so that it scans as a number.
  auto row =
      db.QueryRow("SELECT COUNT(*) AS versions, COALESCE(SUM(size_bytes), 0) AS size_bytes FROM history_versions");
  if (row) row->Scan(s.Versions, s.SizeBytes);
  return s;
}

std::vector<history::TypeStats> HistoryVersionRepository::StatsByType(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<history::TypeStats> out;
  // Types without versions do not appear, and an empty table gives an empty list.
  for (auto rows = db.Query("SELECT subject_type_key, COUNT(*) AS versions, COALESCE(SUM(size_bytes), 0) AS size_bytes "
                            "FROM history_versions GROUP BY subject_type_key ORDER BY subject_type_key");
       rows.Next();) {
    history::TypeStats t;
    rows.Scan(t.ContentType, t.Versions, t.SizeBytes);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kestrune::infrastructure::persistence::repositories
