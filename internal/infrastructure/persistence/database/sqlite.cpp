// SQLite in a file: the directory and file are private to the server (they
// hold credential hashes and webhook secrets; the log and shared-memory files
// of the write-ahead log get the file's mode), every connection waits up to
// five seconds for a lock, and each gets the functions and settings the
// queries rely on: a Unicode-aware lower(), octet_length(), and a LIKE that
// tells case apart as on the two servers.
#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include "internal/infrastructure/persistence/database/classify.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "platform/fsutil/fsutil.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {

namespace {

constexpr int kBusyTimeoutMillis = 5000;
// A new SQLite connection reads and parses the whole schema before its first
// statement. With the pool's usual two idle connections a busy server closed
// and reopened connections many times a second; keeping as many as the
// workers use makes the set-up a once-only cost. Each holds its page cache
// and prepared statements, a few hundred KiB.
constexpr int kIdleConnections = 32;

// Every character to its simple lower-case mapping; a byte that is not part
// of valid UTF-8 becomes U+FFFD.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = platform::text::DecodeRune(s, i, r);
    platform::text::AppendRune(out, platform::text::ToLowerRune(r));
    i += n;
  }
  return out;
}

void UnicodeLower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  std::string out;
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_INTEGER:
      out = std::to_string(sqlite3_value_int64(v));
      break;
    case SQLITE_FLOAT:
      out = LowerText(sql::FormatFloat(sqlite3_value_double(v)));
      break;
    case SQLITE_BLOB: {
      auto* data = static_cast<const char*>(sqlite3_value_blob(v));
      out = LowerText(std::string_view(data ? data : "", static_cast<size_t>(sqlite3_value_bytes(v))));
      break;
    }
    default: {
      auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
      out = LowerText(std::string_view(data ? data : "", static_cast<size_t>(sqlite3_value_bytes(v))));
      break;
    }
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The number of bytes of the value's text or blob form, as length(CAST(x AS
// BLOB)) gives it; SQLite 3.40 has no octet_length of its own.
void OctetLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if (sqlite3_value_type(v) != SQLITE_BLOB) sqlite3_value_text(v);
  sqlite3_result_int64(ctx, sqlite3_value_bytes(v));
}

errors::Error FunctionError(sqlite3* db) {
  return errors::Wrap(
      "unable to register the unicode lower function",
      errors::Make<sql::DBError>(sql::Dialect::kSQLite, sqlite3_extended_errcode(db), "", sqlite3_errmsg(db)));
}

void SetUpConnection(sql::Conn& conn) {
  auto* db = static_cast<sqlite3*>(conn.Native());
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  if (sqlite3_create_function_v2(db, "lower", 1, kFlags, nullptr, UnicodeLower, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw FunctionError(db);
  if (sqlite3_create_function_v2(db, "octet_length", 1, kFlags, nullptr, OctetLength, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    throw FunctionError(db);
  conn.ExecDirect("PRAGMA case_sensitive_like = ON");
  // Each connection's own page cache (SQLite's default is 2 MiB): the file's
  // pages stay in the system's cache anyway, and with up to 32 connections
  // the default grew the process by tens of MiB as the database grew. A
  // listing reads the same way from 256 KiB as from 512 KiB.
  conn.ExecDirect("PRAGMA cache_size = -256");
}

}  // namespace

sql::DB sqliteDriver::Open(const std::string& dsn) const {
  std::filesystem::path dir = std::filesystem::path(dsn).parent_path();
  if (!dir.empty()) {
    try {
      platform::fsutil::MkdirAll(dir.string(), 0700);
    } catch (const errors::Error& e) {
      throw errors::Wrap("unable to create necessary subdirectories", e);
    }
  }
  sql::SQLiteOptions options;
  options.path = dsn;
  options.busy_timeout = std::chrono::milliseconds(kBusyTimeoutMillis);
  options.file_mode = 0600;
  // Readers go on while a writer commits, and an answered write is on disk.
  options.write_ahead_log = true;
  options.synchronous_full = true;
  sql::PoolOptions pool;
  pool.setup = SetUpConnection;
  sql::DB db = sql::OpenSQLite(options, std::move(pool));
  db.SetMaxIdleConns(kIdleConnections);
  return db;
}

bool sqliteDriver::IsLockContention(const errors::Error& err) const {
  const sql::DBError* e = detail::FindDBError(err, sql::Dialect::kSQLite);
  if (!e) return false;
  int primary = e->code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool sqliteDriver::IsUniqueViolation(const errors::Error& err) const {
  const sql::DBError* e = detail::FindDBError(err, sql::Dialect::kSQLite);
  return e && (e->code() == SQLITE_CONSTRAINT_UNIQUE || e->code() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

}  // namespace kestrune::infrastructure::persistence::database
