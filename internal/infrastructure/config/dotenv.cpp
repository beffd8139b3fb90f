/*
 * Turns .env text into a map, fills gaps in the process environment from it, and holds the tables
 * of defaults and required keys with the functions that pick among them by driver. LoadDotenv
 * reads the file and ParseDotenv splits it into lines, which go on to the assignment and value
 * parsers. Those throw bare reasons; the line number and then the path are put in front on the way
 * out. The environment is shared by the whole process and setenv takes no part in any locking
 * here, so loading belongs before other threads start.
 */
#include "internal/infrastructure/config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "platform/fsutil/fsutil.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::config {

namespace errors = platform::errors;
namespace text = platform::text;

// The configuration page test compares these texts with the documentation, so a changed default
// has to change there too. Sizes are plain bytes: 10485760 is 10 * 1024 * 1024.
const std::vector<std::pair<std::string, std::string>> envDefaults = {
    {"ENVIRONMENT", "production"},
    {"PORT", "8080"},
    {"DB_FILE", "./data/kestrune.db"},
    {"DB_DRIVER", "sqlite"},
    {"DB_TLS", "false"},
    {"DB_SSLMODE", "disable"},
    {"DB_MAX_OPEN_CONNS", "10"},
    {"DB_MAX_IDLE_CONNS", "5"},
    {"DB_CONN_MAX_LIFETIME_SECONDS", "300"},
    {"UPLOAD_DIR", "./data/uploads"},
    {"STORAGE_DRIVER", "local"},
    {"S3_REGION", "us-east-1"},
    {"S3_PATH_STYLE", "false"},
    {"S3_TLS", "true"},
    {"AUTH_RATE_LIMIT_MAX_ATTEMPTS", "5"},
    {"AUTH_RATE_LIMIT_WINDOW_SECONDS", "60"},
    {"TRUSTED_PROXIES", ""},
    {"WEBAUTHN_RP_ID", ""},
    {"WEBAUTHN_RP_NAME", ""},
    {"WEBAUTHN_ORIGINS", ""},
    {"SMTP_ALLOW_INSECURE", "false"},
    {"WEBHOOK_ALLOW_PRIVATE_NETWORKS", "false"},
    {"UPDATE_FEED_URL", "https://releases.kestrune.org"},
    {"KESTRUNE_CONTAINER", "false"},
    {"IMAGE_VARIANT_MAX_SOURCE_BYTES", "10485760"},
    {"IMAGE_VARIANT_MAX_SOURCE_PIXELS", "50000000"},
    {"IMAGE_VARIANT_MAX_CONCURRENT_RENDERS", "4"},
};

// Order decides which key is reported: with JWT_SECRET and SMTP_HOST both absent, the error names
// JWT_SECRET.
const std::vector<std::string> requiredEnvVars = {"PUBLIC_URL",    "JWT_SECRET", "SMTP_LOGIN", "SMTP_SENDER",
                                                  "SMTP_PASSWORD", "SMTP_HOST",  "SMTP_PORT"};
const std::vector<std::string> requiredDatabaseEnvVars = {"DB_HOST", "DB_USER", "DB_PASSWORD", "DB_NAME"};
const std::vector<std::string> RequiredS3EnvVars = {"S3_BUCKET"};

namespace {

// Lines longer than this are refused rather than read without bound.
constexpr size_t kMaxLineBytes = 1024 * 1024;

// Thrown without a position; ParseDotenv adds the line number to the first three.
const errors::Error errExpectedAssignment = errors::New("expected NAME=value");
const errors::Error errUnterminatedSingle = errors::New("unterminated single quote");
const errors::Error errUnterminatedDouble = errors::New("unterminated double quote");
const errors::Error errLineTooLong = errors::New("bufio.Scanner: token too long");

// The escapes recognised inside double quotes; any other escaped byte keeps
// its backslash, so Windows paths survive unquoted.
bool dotenvEscape(char c, char& out) {
  switch (c) {
    case 'n':
      out = '\n';
      return true;
    case 'r':
      out = '\r';
      return true;
    case 't':
      out = '\t';
      return true;
    case '"':
      out = '"';
      return true;
    case '\\':
      out = '\\';
      return true;
    default:
      return false;
  }
}

// A digit may come first and dots are allowed, so "1KEY" and "app.name" pass, while "MY-KEY" or a
// name with a blank inside does not.
bool isDotenvName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Expects v[0] to be the opening quote. Returns at the first unescaped closing quote and ignores
// what follows it, so "x" y gives x.
std::string parseDoubleQuoted(std::string_view v) {
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return out;
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, and reading v[i + 1] would run past
      // the end.
      if (i + 1 >= v.size()) throw errUnterminatedDouble;
      const char next = v[++i];
      char mapped;
      if (dotenvEscape(next, mapped)) {
        out += mapped;
      } else {
        // Both bytes are kept, so C:\data stays as written, whereas the \n in C:\new becomes a
        // line feed.
        out += '\\';
        out += next;
      }
      continue;
    }
    out += c;
  }
  throw errUnterminatedDouble;
}

// No escapes here: the next single quote ends the value. In 'it''s' it stands at index 3, so two
// bytes from index 1 are taken, giving it.
std::string parseSingleQuoted(std::string_view v) {
  const size_t close = v.find('\'', 1);
  if (close == std::string_view::npos) throw errUnterminatedSingle;
  return std::string(v.substr(1, close - 1));
}

// Expects v to be trimmed already. That is why a value of "# note" is kept whole: no blank is left
// before its "#".
std::string parseDotenvValue(std::string_view v) {
  if (v.empty()) return std::string();
  if (v[0] == '"') return parseDoubleQuoted(v);
  if (v[0] == '\'') return parseSingleQuoted(v);
  // A comment needs a blank before it, so "a#b" keeps its "#".
  if (const size_t hash = v.find(" #"); hash != std::string_view::npos) v = v.substr(0, hash);
  // Trimmed again because cutting at " #" can leave blanks behind: "b  # note" is first cut to "b
  // ".
  return std::string(text::TrimSpace(v));
}

void parseDotenvAssignment(std::string_view line, std::string& name, std::string& value) {
  constexpr std::string_view kExport = "export ";
  // Needs a plain blank after the word. With a tab the prefix stays, and the name is then refused
  // for the tab inside it.
  if (line.substr(0, kExport.size()) == kExport) line.remove_prefix(kExport.size());
  line = text::TrimSpace(line);
  // The first "=" splits the line, so later ones belong to the value: A=b=c gives b=c.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) throw errExpectedAssignment;
  const std::string_view n = text::TrimSpace(line.substr(0, eq));
  if (!isDotenvName(n)) throw errExpectedAssignment;
  name = std::string(n);
  value = parseDotenvValue(text::TrimSpace(line.substr(eq + 1)));
}

std::string ReadAll(std::istream& in) {
  // The extra parentheses keep this from being read as a function declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errors::New("read error");
  return content;
}

}  // namespace

std::map<std::string, std::string> ParseDotenv(std::string_view content) {
  std::map<std::string, std::string> vars;
  int number = 0;
  while (!content.empty()) {
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    std::string_view line = content;
    const size_t lf = content.find('\n');
    if (lf != std::string_view::npos) {
      line = content.substr(0, lf);
      content.remove_prefix(lf + 1);
    } else {
      content = {};
    }
    // Measured before the carriage return and byte-order mark come off, and outside the try below,
    // so this error carries no line number.
    if (line.size() >= kMaxLineBytes) throw errLineTooLong;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    // Has to go before the name is checked, since its bytes are not name characters. It is removed
    // from any line, which helps with files joined together.
    if (line.substr(0, kBOM.size()) == kBOM) line.remove_prefix(kBOM.size());
    line = text::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    std::string name, value;
    try {
      parseDotenvAssignment(line, name, value);
    } catch (const errors::Error& e) {
      throw errors::Wrap("line " + std::to_string(number), e);
    }
    vars[std::move(name)] = std::move(value);
  }
  return vars;
}

std::map<std::string, std::string> ParseDotenv(std::istream& in) { return ParseDotenv(ReadAll(in)); }

void LoadDotenv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Thrown outside the try below, so the path is not put in front a second time.
  if (fd < 0) throw platform::fsutil::PathError("open", path, errno);
  // Closes the descriptor on each way out, including a throw from reading or parsing.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::map<std::string, std::string> vars;
  try {
    std::string content;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before it got any data; try again.
        if (errno == EINTR) continue;
        throw platform::fsutil::PathError("read", path, errno);
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    vars = ParseDotenv(content);
  } catch (const errors::Error& e) {
    throw errors::Wrap(path, e);
  }

  // The map is sorted, so variables are set in name order, not file order. After a failure, the
  // ones set are those with smaller names.
  for (const auto& [name, value] : vars) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    // The C interface would silently cut a value at a NUL byte.
    if (value.find('\0') != std::string::npos || ::setenv(name.c_str(), value.c_str(), 0) != 0) {
      throw errors::New("setenv: invalid argument");
    }
  }
}

std::optional<std::string> LookupEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later setenv may invalidate the pointer from getenv.
  return std::string(v);
}

std::optional<std::string> nonEmptyEnvLookup(const std::string& key) {
  auto v = LookupEnv(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Whether an empty value counts as missing is up to lookup: LookupEnv accepts it,
// nonEmptyEnvLookup does not.
errors::Error MissingEnvVarError(const std::vector<std::string>& keys, const EnvLookup& lookup) {
  for (const auto& key : keys) {
    if (!lookup(key)) return errors::New("Environment variable " + key + " is not set");
  }
  return errors::Error();
}

std::string NormalizeDatabaseDriver(std::string_view driver) {
  if (driver == "postgresql") return "postgres";
  return std::string(driver);
}

// An unknown driver gives an empty list, not an error. Comparison is exact, so "MySQL" asks for no
// keys.
std::vector<std::string> DatabaseRequiredEnvVars(std::string_view driver) {
  const std::string d = NormalizeDatabaseDriver(driver);
  if (d == "mysql" || d == "postgres") return requiredDatabaseEnvVars;
  return {};
}

// No normalising here: "S3" in capitals gives an empty list.
std::vector<std::string> StorageRequiredEnvVars(std::string_view driver) {
  if (driver == "s3") return RequiredS3EnvVars;
  return {};
}

}  // namespace kestrune::infrastructure::config
