// PostgreSQL. The connection string is a URL as libpq reads it (or libpq's
// key=value form); query keys that libpq does not know, such as "timezone",
// become run-time settings of the session (sent as "-c key=value" options),
// so the session runs in UTC. Every time read back is a UTC instant: the
// value model has no zones.
#include <libpq-fe.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/infrastructure/persistence/database/classify.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/escape.h"

namespace kestrune::infrastructure::persistence::database {

namespace {

// Prepares a connection string for libpq, opens a pool from it and classifies errors by SQLSTATE.
// The parser first takes out of a URL's query the keys missing from libpq's own keyword list,
// which is built once and kept, then lets libpq parse what remains, and last joins the removed
// keys to the "options" parameter. An unusable string ends as an empty optional and becomes
// errInvalidPostgresSettings in Open, while a failed opening is rethrown with the first host and
// port and the password masked.
const std::set<std::string>& LibpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> out;
    PQconninfoOption* defaults = PQconndefaults();
    // The array ends at an entry with a null keyword; testing o as well covers a null result from
    // PQconndefaults.
    for (PQconninfoOption* o = defaults; o && o->keyword; o++) out.insert(o->keyword);
    PQconninfoFree(defaults);
    return out;
  }();
  return keywords;
}

// The name goes into "-c name=value" unescaped, so a space or '=' in it would change how the
// options are split. The dot admits qualified names such as "myext.flag".
bool SettingName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
      return false;
  }
  return true;
}

// A value inside libpq's "options": spaces and backslashes escaped.
std::string OptionValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// libpq accepts comma-separated hosts and ports; the first is enough for a message. Without a
// comma the whole text is returned.
std::string FirstOf(const std::string& list) { return list.substr(0, list.find(',')); }

struct PostgresSettings {
  sql::PostgresOptions options;
  std::string address;
  std::string password;
};

std::optional<PostgresSettings> ParsePostgresDSN(const std::string& dsn) {
  std::string conninfo = dsn;
  std::vector<std::pair<std::string, std::string>> runtime;
  // The key=value form skips this split and goes to libpq whole, so a key libpq does not know
  // makes the parse below fail.
  if (dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0) {
    size_t q = dsn.find('?');
    if (q != std::string::npos) {
      conninfo = dsn.substr(0, q);
      std::string kept;
      std::string_view query = std::string_view(dsn).substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto key = detail::Unescape(pair.substr(0, eq), false);
        auto value = detail::Unescape(pair.substr(eq + 1), false);
        if (!key || !value) return std::nullopt;
        // Known pairs go back still encoded, since libpq decodes the URL itself; settings are kept
        // decoded. From "?sslmode=disable&timezone=UTC" the URL keeps "?sslmode=disable" and
        // timezone moves to runtime.
        if (LibpqKeywords().count(*key)) {
          kept += kept.empty() ? "?" : "&";
          kept += pair;
        } else {
          if (!SettingName(*key)) return std::nullopt;
          runtime.emplace_back(*key, *value);
        }
      }
      conninfo += kept;
    }
  }
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &message);
  if (!parsed) {
    PQfreemem(message);
    return std::nullopt;
  }
  PostgresSettings st;
  std::string host, hostaddr, port, options;
  for (PQconninfoOption* o = parsed; o->keyword; o++) {
    // Parameters the string did not set have a null value, which must not reach std::string.
    if (!o->val) continue;
    std::string k = o->keyword, v = o->val;
    if (k == "host") host = v;
    if (k == "hostaddr") hostaddr = v;
    if (k == "port") port = v;
    if (k == "password") st.password = v;
    if (k == "options") {
      options = v;
      // Held back so that "options" is added once, after the runtime settings are joined to it.
      continue;
    }
    if (k == "sslmode") {
      static const std::set<std::string> modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
      if (!modes.count(v)) {
        // The array belongs to libpq's allocator and has to be freed on this early return too.
        PQconninfoFree(parsed);
        return std::nullopt;
      }
    }
    st.options.params.emplace_back(k, v);
  }
  PQconninfoFree(parsed);
  for (auto& [k, v] : runtime) {
    if (!options.empty()) options += " ";
    // With options "-c a=1" and timezone=UTC the result is "-c a=1 -c timezone=UTC".
    options += "-c " + k + "=" + OptionValue(v);
  }
  if (!options.empty()) st.options.params.emplace_back("options", options);
  std::string h = FirstOf(host.empty() ? hostaddr : host);
  if (h.empty()) h = "localhost";
  std::string p = FirstOf(port);
  if (p.empty()) p = "5432";
  // The address is for messages only; an IPv6 host gets brackets, as in "[::1]:5432".
  st.address = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + p;
  return st;
}

}  // namespace

sql::DB postgresDriver::Open(const std::string& dsn) const {
  auto settings = ParsePostgresDSN(dsn);
  if (!settings) throw errInvalidPostgresSettings;
  sql::PoolOptions pool;
  pool.secret = settings->password;
  try {
    return sql::OpenPostgres(settings->options, std::move(pool));
  } catch (const errors::Error& e) {
    throw errors::WithText(
        "cannot use the postgres server at " + settings->address + ": " + sql::MaskSecret(e.Text(), settings->password),
        e);
  }
}

bool postgresDriver::IsLockContention(const errors::Error& err) const {
  const sql::DBError* e = detail::FindDBError(err, sql::Dialect::kPostgres);
  // SQLSTATEs are compared as text, and a null lookup result means the error is not a PostgreSQL
  // one.
  return e && std::find(std::begin(postgresContentionCodes), std::end(postgresContentionCodes), e->sqlstate()) !=
                  std::end(postgresContentionCodes);
}

bool postgresDriver::IsUniqueViolation(const errors::Error& err) const {
  const sql::DBError* e = detail::FindDBError(err, sql::Dialect::kPostgres);
  return e && e->sqlstate() == postgresUniqueCode;
}

}  // namespace kestrune::infrastructure::persistence::database
