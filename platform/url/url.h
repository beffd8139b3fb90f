#pragma once
// URL parsing and escaping with the behaviour the rest of the system relies
// on: the scheme is lower-cased, a rootless path after a scheme is opaque, the
// path is kept decoded with its raw form alongside when the default escaping
// would not give it back, user information and the host (with its port and
// IPv6 brackets) are split off the authority, and failures read
//   parse "x": first path segment in URL cannot contain colon
// (the operation, the quoted input and the reason).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::url {

// User name and optional password of a URL's authority (both decoded).
class Userinfo {
 public:
  Userinfo() = default;
  static Userinfo User(std::string username);
  static Userinfo UserPassword(std::string username, std::string password);

  const std::string& Username() const { return username_; }
  // The password and whether one was given (a lone ":" gives an empty one).
  const std::string& Password() const { return password_; }
  bool PasswordSet() const { return password_set_; }
  // The escaped form, "user" or "user:password".
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;

 private:
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

// A query or form: each key holds its values in the order given.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Values() = default;
  explicit Values(Map m) : m_(std::move(m)) {}

  // The first value of key, or the empty text.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return m_.count(key) > 0; }
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  void Del(const std::string& key);
  // All values of key (empty when absent).
  const std::vector<std::string>& All(const std::string& key) const;
  bool Empty() const { return m_.empty(); }
  const Map& map() const { return m_; }

  // "a=1&b=2" with the keys in ascending byte order and every key and value
  // query-escaped; the values of one key keep their order.
  std::string Encode() const;

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map m_;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest after "scheme:" when it does not start with "/"
  std::optional<Userinfo> User;
  std::string Host;     // host or host:port; IPv6 literals keep their brackets
  std::string Path;     // decoded
  std::string RawPath;  // the encoded path, only when it differs from the default escaping of Path
  bool OmitHost = false;
  bool ForceQuery = false;  // a lone "?" with nothing after it
  std::string RawQuery;     // without the "?"
  std::string Fragment;     // decoded, without the "#"
  std::string RawFragment;  // the encoded fragment, only when it differs from the default escaping

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port without the colon, or empty.
  std::string Port() const;
  // The path in its escaped form (RawPath when it is a valid encoding of Path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !Scheme.empty(); }
  // The query, decoded leniently: malformed pairs are skipped.
  Values Query() const;
  // The encoded path and query, as sent in an HTTP request line.
  std::string RequestURI() const;
  // The URL reassembled in its escaped form.
  std::string String() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses a URL or a relative reference, with an optional "#fragment".
// Throws errors::Error whose text is `parse "<input>": <reason>`.
URL Parse(std::string_view raw);

// Parses the target of an HTTP request: an absolute URL or an absolute path,
// with no fragment. Throws like Parse.
URL ParseRequestURI(std::string_view raw);

// Escapes s for use inside a query (spaces become "+").
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" becomes a space); throws errors::Error
// `invalid URL escape "%zz"` for a malformed escape.
std::string QueryUnescape(std::string_view s);
// Escapes s for use as one path segment ("/" is escaped too).
std::string PathEscape(std::string_view s);
// Reverses PathEscape ("+" stays); throws like QueryUnescape.
std::string PathUnescape(std::string_view s);

// Parses "a=1&b=2". Throws the first error met (a malformed escape, or a
// semicolon used as separator).
Values ParseQuery(std::string_view query);
// The same, but keeps every well-formed pair and reports the first error
// through firstError (left nil when there is none).
Values ParseQuery(std::string_view query, errors::Error& firstError);

}  // namespace kestrune::platform::url
