#pragma once
// One error type for what the databases and their client libraries report,
// carrying the codes the callers classify by: SQLite's extended result code,
// the MySQL/MariaDB error number with its SQLSTATE, the PostgreSQL SQLSTATE.
// Every text is masked: the connection's password never appears in it.
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace kestrune::platform::sql {

enum class Dialect { kSQLite, kMySQL, kPostgres };

// "sqlite", "mysql", "postgres".
std::string_view DialectName(Dialect d);

class DBError : public errors::Node {
 public:
  DBError(Dialect dialect, int code, std::string sqlstate, std::string message, bool connection_lost = false);

  Dialect dialect() const { return dialect_; }
  // SQLite: the extended result code; MySQL: the error number; PostgreSQL: 0.
  int code() const { return code_; }
  // PostgreSQL and MySQL: the five-character SQLSTATE (may be empty).
  const std::string& sqlstate() const { return sqlstate_; }
  // The server's or client library's own text.
  const std::string& message() const { return message_; }
  // True when the connection can no longer be used.
  bool connection_lost() const { return connection_lost_; }

  // SQLite: the message; MySQL: "Error 1062 (23000): Duplicate entry ...";
  // PostgreSQL: "ERROR: duplicate key value ... (SQLSTATE 23505)".
  std::string Message() const override;

 private:
  Dialect dialect_;
  int code_;
  std::string sqlstate_;
  std::string message_;
  bool connection_lost_;
};

// Every occurrence of secret in text replaced by "***" (text unchanged when
// the secret is empty).
std::string MaskSecret(std::string_view text, std::string_view secret);

extern const errors::Error ErrTxDone;    // "sql: transaction has already been committed or rolled back"
extern const errors::Error ErrClosed;    // "sql: database is closed"
extern const errors::Error ErrConnBusy;  // "sql: connection is busy with an open result"
// Options that cannot be sent as given (a session value of an unsafe form...).
extern const errors::Error ErrInvalidOptions;  // "sql: invalid connection options"

}  // namespace kestrune::platform::sql
