/*
 * Supplies what the stores share: classifying database errors, preparing search text, assembling
 * statements, reading small results and locking rows. SQL text and bound values are collected side
 * by side, and since "?" placeholders are positional, the order in which pieces are added decides
 * which value each one receives. Conditions gathers WHERE parts, and updateWhere and lockRows then
 * splice its text and its values in at matching positions.
 */
#include "internal/infrastructure/persistence/repositories/conventions.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

// Keys match whole and with case, and the first match wins. The returned view points into the
// table's own text, so it must not outlive that text.
std::optional<std::string_view> lookup(std::span<const SQLTextEntry> table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

namespace {

// Only the error's text is lower-cased, so a fragment containing a capital would never match.
bool textHoldsAny(const errors::Error& err, std::span<const std::string_view> fragments) {
  if (!err) return false;
  const std::string lower = platform::text::ToLower(err.Text());
  for (auto f : fragments) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isContention(const errors::Error& err) { return textHoldsAny(err, contentionMessages); }

bool isUniqueViolation(const errors::Error& err) {
  if (!err) return false;
  if (const auto* db = errors::As<sql::DBError>(err)) {
    const auto& registry = database::drivers();
    if (auto it = registry.find(sql::DialectName(db->dialect())); it != registry.end()) {
      // A "no" from the driver is not final: the text fragments are still tried, as they are when
      // no driver is registered for the dialect.
      if (it->second->IsUniqueViolation(err)) return true;
    }
  }
  return textHoldsAny(err, uniqueViolationMessages);
}

std::string containsPattern(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : text) {
    // The escape character is escaped too; otherwise a "!" in the text would swallow the character
    // after it. For example, "a_b!" becomes "%a!_b!!%".
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

// The column goes into the statement as SQL text and must come from code, while the searched text
// is bound. On SQLite instr() gives a position counted from 1, and 0 when the text is absent.
BoundCondition containsCaseSensitive(const sql::DB& db, std::string_view column, std::string_view text) {
  if (db.dialect() == sql::Dialect::kSQLite) {
    return {"instr(" + std::string(column) + ", ?) > 0", sql::Value(std::string(text))};
  }
  return {std::string(column) + " LIKE ? ESCAPE '!'", sql::Value(containsPattern(text))};
}

namespace {

// utf8proc_map with the options; nothing when the text cannot be mapped.
std::optional<std::string> mapUTF8(std::string_view text, utf8proc_option_t options) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so the text needs no terminating zero. On success the library
  // allocates the output, which is copied and then freed here; a negative result leaves nothing to
  // free.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out, options);
  if (n < 0) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

}  // namespace

// Decomposing first splits "é" into "e" and a separate accent, which the loop can then drop.
// Recomposing joins what remains, such as Hangul syllables that were taken apart, so both sides of
// a comparison have one form.
std::string foldForSearch(std::string_view text) {
  auto decomposed = mapUTF8(text, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE));
  if (!decomposed) return platform::text::ToLower(text);
  std::string stripped;
  stripped.reserve(decomposed->size());
  for (size_t i = 0; i < decomposed->size();) {
    char32_t r;
    // The index advances before the category test, so skipping a mark still moves the loop
    // forward.
    i += platform::text::DecodeRune(*decomposed, i, r);
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_MN) continue;
    platform::text::AppendRune(stripped, r);
  }
  auto composed = mapUTF8(stripped, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE));
  if (!composed) return platform::text::ToLower(text);
  return platform::text::ToLower(*composed);
}

platform::context::Context readBack(const platform::context::Context& ctx) {
  return domain::transaction::AfterCommit(ctx);
}

sql::DB readBack(const sql::DB& db) {
  // A handle bound to no context is treated as if it had the background context.
  const platform::context::Context* ctx = db.Context();
  return db.WithContext(readBack(ctx ? *ctx : platform::context::Background()));
}

Conditions& Conditions::Add(std::string sql, std::initializer_list<sql::Value> args) {
  parts_.push_back(std::move(sql));
  args_.insert(args_.end(), args.begin(), args.end());
  return *this;
}

Conditions& Conditions::Add(std::string sql, std::vector<sql::Value> args) {
  parts_.push_back(std::move(sql));
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

Conditions& Conditions::Add(const BoundCondition& c) { return Add(c.sql, {c.arg}); }

// Parts are joined without parentheses, so a part holding an OR must bring its own: "a OR b"
// followed by "c" would read as a OR (b AND c).
std::string Conditions::Joined() const {
  if (parts_.empty()) return "1 = 1";
  std::string out;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i) out += " AND ";
    out += parts_[i];
  }
  return out;
}

Assignment Set(std::string_view column, sql::Value value) {
  return Assignment{std::string(column) + " = ?", {std::move(value)}};
}

Assignment SetExpr(std::string_view column, std::string_view expression, std::vector<sql::Value> args) {
  return Assignment{std::string(column) + " = " + std::string(expression), std::move(args)};
}

// Needs at least one assignment, or the SET list is empty and the statement invalid. Empty
// conditions become "1 = 1" and update every row.
int64_t updateWhere(const sql::DB& db, std::string_view table, const std::vector<Assignment>& sets,
                    const Conditions& where) {
  std::string q = "UPDATE " + std::string(table) + " SET ";
  std::vector<sql::Value> args;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) q += ", ";
    q += sets[i].sql;
    // Assignment values go in ahead of the WHERE values because SET comes first in the text.
    args.insert(args.end(), sets[i].args.begin(), sets[i].args.end());
  }
  q += " WHERE " + where.Joined();
  args.insert(args.end(), where.Args().begin(), where.Args().end());
  return db.Exec(q, args).rows_affected;
}

int64_t queryInt(const sql::DB& db, std::string_view query, std::span<const sql::Value> args) {
  auto row = db.QueryRow(query, args);
  // SUM over no rows returns one row holding NULL, so a NULL counts as 0 just as a missing row
  // does.
  if (!row || (*row)[0].IsNull()) return 0;
  return (*row)[0].As<int64_t>();
}

int64_t queryInt(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args) {
  return queryInt(db, query, std::span<const sql::Value>(args.begin(), args.size()));
}

std::vector<uint32_t> pluckIDs(const sql::DB& db, std::string_view query, std::span<const sql::Value> args) {
  std::vector<uint32_t> ids;
  for (auto rows = db.Query(query, args); rows.Next();) ids.push_back(rows[0].As<uint32_t>());
  return ids;
}

std::vector<uint32_t> pluckIDs(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args) {
  return pluckIDs(db, query, std::span<const sql::Value>(args.begin(), args.size()));
}

std::vector<uint32_t> sortedUnique(std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  // std::unique removes only neighbouring repeats, so it relies on the sort: {3, 1, 3} becomes {1,
  // 3, 3} and then {1, 3}.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The table needs an id column, because the rows are read in id order whatever columns are asked
// for.
std::vector<sql::Row> lockRows(const sql::DB& db, std::string_view table, std::string_view columns,
                               const Conditions& where, LockWait wait, std::optional<int64_t> limit) {
  std::string q = "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE " + where.Joined() +
                  " ORDER BY id ASC";
  std::vector<sql::Value> args = where.Args();
  if (limit) {
    q += " LIMIT ?";
    // The limit is the last "?" in the statement, so its value follows those of the conditions.
    args.emplace_back(*limit);
  }
  q += db.LockClause(wait == LockWait::kWait ? sql::Lock::kUpdate : sql::Lock::kUpdateNoWait);
  std::vector<sql::Row> out;
  auto rows = db.Query(q, args);
  // The column list is built once and handed to each row as a shared pointer instead of being
  // copied per row.
  auto columnsOf = std::make_shared<const std::vector<sql::Column>>(rows.Columns());
  while (rows.Next()) out.emplace_back(columnsOf, rows.Values());
  return out;
}

timeutil::Time now() { return timeutil::Now(); }

}  // namespace kestrune::infrastructure::persistence::repositories
