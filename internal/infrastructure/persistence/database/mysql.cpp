// MySQL/MariaDB. The connection string is ours (MySQLDSN writes it, Open
// reads it):
//   USER:PASSWORD@tcp(HOST:PORT)/NAME?tls=..&loc=UTC&clientFoundRows=true&collation=..&charset=..&timeout=5s&sql_mode=..
// with user, password and name percent-encoded and the query in URL form.
// Query keys other than those are session variables set on every connection.
#include <algorithm>
#include <charconv>

#include "internal/infrastructure/persistence/database/classify.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/database/escape.h"

namespace kestrune::infrastructure::persistence::database {

namespace {

// Turns a connection string into driver options, opens a pool from them and sorts driver errors
// into lock contention and unique violations. Parsing answers a malformed part with an empty
// optional, which Open turns into errInvalidMySQLSettings; other driver errors during opening are
// rethrown with the host and port added and the password masked. The two error checks share no
// state with the parser: they look up a MySQL error inside the one given and compare its numeric
// code with fixed lists.
struct MySQLSettings {
  sql::MySQLOptions options;
  std::string address;  // host:port as written, for messages
};

bool ParseSeconds(std::string_view s, std::chrono::seconds& out) {
  // Durations as "5s", "1500ms", "1m".
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  // At least one digit is required, so "s" and "-5s" are refused, and out is left untouched
  // whenever the result is false.
  if (i == 0) return false;
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + i, n);
  // The unit is everything after the digits, so a bare "5" and a compound "1m30s" (unit "m30s")
  // both fail.
  std::string_view unit = s.substr(i);
  if (unit == "s") {
    out = std::chrono::seconds(n);
  } else if (unit == "ms") {
    // Rounds up, so a short timeout does not become zero: 1500ms gives (1500 + 999) / 1000 = 2
    // seconds, and 1ms gives 1.
    out = std::chrono::seconds((n + 999) / 1000);
  } else if (unit == "m") {
    out = std::chrono::seconds(n * 60);
  } else {
    return false;
  }
  return true;
}

std::optional<MySQLSettings> ParseMySQLDSN(std::string_view dsn) {
  MySQLSettings st;
  auto& o = st.options;
  // The first '@' ends the credentials; this holds because an '@' inside the user or password is
  // percent-encoded.
  size_t at = dsn.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = dsn.substr(0, at);
  size_t colon = userinfo.find(':');
  // Split before decoding, so an encoded ':' stays inside the user name. Without a colon the whole
  // part is the user and the password is left unset.
  auto user = detail::Unescape(userinfo.substr(0, colon), false);
  if (!user) return std::nullopt;
  o.user = *user;
  if (colon != std::string_view::npos) {
    auto password = detail::Unescape(userinfo.substr(colon + 1), false);
    if (!password) return std::nullopt;
    o.password = *password;
  }
  std::string_view rest = dsn.substr(at + 1);
  if (rest.substr(0, 4) != "tcp(") return std::nullopt;
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  // In "tcp(db:3306)/x" the ')' is at 11, and 11 - 4 gives the 7 characters "db:3306".
  std::string_view address = rest.substr(4, close - 4);
  st.address = std::string(address);
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    // Brackets keep the colons of an IPv6 host apart from the port: "[::1]:3306" has its ']' at 4,
    // so the host is "::1" and the port starts at 6.
    if (end == std::string_view::npos || address.substr(end + 1, 1) != ":") return std::nullopt;
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t c = address.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    host = address.substr(0, c);
    port = address.substr(c + 1);
  }
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is not a digit, so the end pointer is compared
  // too; otherwise "3306x" would pass as 3306.
  if (host.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0 || p > 65535)
    return std::nullopt;
  o.host = std::string(host);
  o.port = p;
  rest = rest.substr(close + 1);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  rest.remove_prefix(1);
  size_t q = rest.find('?');
  auto name = detail::Unescape(rest.substr(0, q), false);
  if (!name) return std::nullopt;
  o.database = *name;
  // Defaults come before the query is read, so a key that is absent, or a string with no '?',
  // still gives defined values.
  o.tls = sql::TLSMode::kDisabled;
  o.found_rows = false;
  o.charset = "utf8mb4";
  o.collation.clear();
  if (q == std::string_view::npos) return st;
  std::string_view query = rest.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advances before the pair is looked at, so skipping an empty piece, as in "a=1&&b=2", cannot
    // loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = detail::Unescape(pair.substr(0, eq), true);
    auto value = detail::Unescape(pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    if (*key == "tls") {
      if (*value == "false") {
        o.tls = sql::TLSMode::kDisabled;
      } else if (*value == "true") {
        o.tls = sql::TLSMode::kVerify;
      } else if (*value == "skip-verify") {
        o.tls = sql::TLSMode::kSkipVerify;
      } else if (*value == "preferred") {
        o.tls = sql::TLSMode::kPreferred;
      } else {
        // An unknown mode refuses the whole string instead of silently leaving TLS disabled.
        return std::nullopt;
      }
    } else if (*key == "loc") {
      // Times are always read and written as UTC.
      if (*value != "UTC") return std::nullopt;
    } else if (*key == "clientFoundRows") {
      if (*value != "true" && *value != "false") return std::nullopt;
      o.found_rows = *value == "true";
    } else if (*key == "collation") {
      o.collation = *value;
    } else if (*key == "charset") {
      o.charset = *value;
    } else if (*key == "timeout") {
      if (!ParseSeconds(*value, o.connect_timeout)) return std::nullopt;
    } else {
      // Session variables keep the order of the string and repeated keys are all kept, while a
      // repeated known key overwrites the earlier value.
      o.session.emplace_back(*key, *value);
    }
  }
  return st;
}

}  // namespace

sql::DB mysqlDriver::Open(const std::string& dsn) const {
  auto settings = ParseMySQLDSN(dsn);
  if (!settings) throw errInvalidMySQLSettings;
  sql::PoolOptions pool;
  pool.secret = settings->options.password;
  try {
    // The options are not moved, because the handlers below still need the password for masking.
    return sql::OpenMySQL(settings->options, std::move(pool));
  } catch (const errors::Error& e) {
    // Options the driver rejects give the same error as a string that does not parse, so callers
    // have one case to handle.
    if (errors::Is(e, sql::ErrInvalidOptions)) throw errInvalidMySQLSettings;
    throw errors::WithText("cannot use the mysql server at " + settings->address + ": " +
                               sql::MaskSecret(e.Text(), settings->options.password),
                           e);
  }
}

bool mysqlDriver::IsLockContention(const errors::Error& err) const {
  // The lookup is limited to MySQL errors and may give null, which counts as no contention.
  const sql::DBError* e = detail::FindDBError(err, sql::Dialect::kMySQL);
  return e && std::find(std::begin(mysqlContentionCodes), std::end(mysqlContentionCodes), e->code()) !=
                  std::end(mysqlContentionCodes);
}

bool mysqlDriver::IsUniqueViolation(const errors::Error& err) const {
  const sql::DBError* e = detail::FindDBError(err, sql::Dialect::kMySQL);
  return e &&
         std::find(std::begin(mysqlUniqueCodes), std::end(mysqlUniqueCodes), e->code()) != std::end(mysqlUniqueCodes);
}

}  // namespace kestrune::infrastructure::persistence::database
