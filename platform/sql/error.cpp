/*
 * Builds the texts of database errors: DBError stores its parts as given, and Message joins them
 * by dialect at each call. Nothing here masks on its own, so text that may hold a secret goes
 * through MaskSecret before it reaches the constructor.
 */
#include "platform/sql/error.h"

namespace kestrune::platform::sql {

const errors::Error ErrTxDone = errors::New("sql: transaction has already been committed or rolled back");
const errors::Error ErrClosed = errors::New("sql: database is closed");
const errors::Error ErrConnBusy = errors::New("sql: connection is busy with an open result");
const errors::Error ErrInvalidOptions = errors::New("sql: invalid connection options");

std::string_view DialectName(Dialect d) {
  switch (d) {
    case Dialect::kSQLite:
      return "sqlite";
    case Dialect::kMySQL:
      return "mysql";
    case Dialect::kPostgres:
      return "postgres";
  }
  // Reached only by a value outside the enum.
  return "";
}

DBError::DBError(Dialect dialect, int code, std::string sqlstate, std::string message, bool connection_lost)
    : dialect_(dialect),
      code_(code),
      sqlstate_(std::move(sqlstate)),
      message_(std::move(message)),
      connection_lost_(connection_lost) {}

std::string DBError::Message() const {
  switch (dialect_) {
    case Dialect::kSQLite:
      return message_;
    case Dialect::kMySQL: {
      std::string out = "Error " + std::to_string(code_);
      // Without a SQLSTATE the parentheses go too: code 1062 and message "x" give "Error 1062: x".
      if (!sqlstate_.empty()) out += " (" + sqlstate_ + ")";
      out += ": " + message_;
      return out;
    }
    case Dialect::kPostgres:
      if (sqlstate_.empty()) return message_;
      return "ERROR: " + message_ + " (SQLSTATE " + sqlstate_ + ")";
  }
  return message_;
}

std::string MaskSecret(std::string_view text, std::string_view secret) {
  // An empty secret matches at every position without moving pos, so the loop would never end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(secret, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "***";
    // Resumes past the match in the source text, never in the output: "aa" in "aaa" gives "***a".
    pos = at + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kestrune::platform::sql
