/*
 * Parses, builds and escapes URLs and query strings, following the rules of Go's net/url. Parsing
 * peels a text from the outside in: fragment, scheme, query, authority, then path, with each part
 * unescaped under its own mode. Paths and fragments are stored decoded, and the original spelling
 * is kept beside them only when default escaping would not reproduce it, so printing can give back
 * what was read. Escaping and unescaping share one table of which bytes may stand bare in which
 * part. Failures are thrown as errors::Error, and the public URL parsers add the input text to
 * them.
 */
#include "platform/url/url.h"

#include <algorithm>

#include "platform/text/text.h"

namespace kestrune::platform::url {

namespace {

// The parts of a URL differ in which bytes may stand unescaped.
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives 0 for a character that is not a hex digit, so callers check with IsHex first where the
// difference matters.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides per byte and mode, from the most general rule to the most specific. Whatever no rule
// lets through is escaped, which includes "%", the blank, control bytes and bytes from 0x80 up.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    // Sub-delimiters may stand in a registered name; ":" and the brackets
    // belong to the port and IPv6 literals kept in the host; "<", ">" and '"'
    // are let through so that parsing, not escaping, refuses them.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::Path:
          // The path is handled as a whole, so "/", ";" and "," need no escape.
          return c == '?';
        case Encoding::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::UserPassword:
          // These four would end the userinfo or split it: ":" separates the password, "@" the
          // host, and "/" or "?" would end the authority.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::QueryComponent:
          // "&" and "=" separate pairs, and a bare "+" is read back as a blank, so as data they
          // have to be escaped.
          return true;
        case Encoding::Fragment:
          return false;
        // Host and Zone get here just for "/", "?" and "@", which the first switch did not accept;
        // they fall through to being escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The mode decides the result: "a b&" becomes "a+b%26" as a query component but "a%20b&" as a
// path.
std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A plain char may be signed, and a negative value shifted right would index outside the digit
    // table.
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Encoding::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

errors::Error EscapeError(std::string_view s) { return errors::New("invalid URL escape " + text::Quote(s)); }

errors::Error InvalidHostError(std::string_view s) {
  return errors::New("invalid character " + text::Quote(s) + " in host name");
}

// Works in two passes: the first validates everything and counts the escapes, the second decodes
// without further checks. Nothing is decoded until the whole text has passed.
std::string Unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++n;
      // The length test comes first so that the two digits are not read past the end. For the
      // error, substr stops at the end of the text, so a trailing "%4" is quoted as it stands.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        throw EscapeError(s.substr(i, 3));
      }
      // A host may only percent-encode bytes outside ASCII, except "%25"
      // which introduces the zone of a scoped IPv6 literal.
      const std::string_view triple = s.substr(i, 3);
      // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host while "%C3"
      // is accepted.
      if (mode == Encoding::Host && Unhex(s[i + 1]) < 8 && triple != "%25") throw EscapeError(triple);
      if (mode == Encoding::Zone) {
        // Escapes in a zone may only stand for bytes that could be written
        // directly (and the blank some systems put there).
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (triple != "%25" && v != ' ' && ShouldEscape(v, Encoding::Host)) throw EscapeError(triple);
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Encoding::QueryComponent;
      ++i;
    } else {
      // Bytes from 0x80 up may stand bare in a host on input, though Escape would encode them.
      if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
        throw InvalidHostError(s.substr(i, 1));
      }
      ++i;
    }
  }
  // Without escapes or pluses to turn into blanks, the text is already its decoded form.
  if (n == 0 && !hasPlus) return std::string(s);
  std::string out;
  // Each three-byte escape shrinks to one byte, so the output is shorter by two per escape.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The first pass has guaranteed two hex digits after this "%". The loop's own increment
      // takes the third step.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += mode == Encoding::QueryComponent ? ' ' : '+';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether s may stand unchanged in the encoded form of its part.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // The digits after "%" are not looked at here; EscapedPath and EscapedFragment run Unescape
      // afterwards, which does check them.
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Expects the colon to be part of the text. An empty text and a bare ":" both pass, as does ":80";
// the digits are checked but not the size of the number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up could be negative and would count as control
    // characters.
    auto b = static_cast<unsigned char>(ch);
    return b < ' ' || b == 0x7f;
  });
}

// Runs on the text before unescaping, which is why "%" is accepted. Unescape checks the escapes
// themselves later.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "scheme:rest"; a text that does not start with a valid scheme has none.
void GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme has to start with a letter, so "1a:b" has none and is returned whole as the rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) throw errors::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return;
    }
    // Another character before any colon rules out a scheme: in "a/b:c" the scan stops at "/".
    // Reaching the end without a colon has the same result.
    break;
  }
  scheme.clear();
  rest = raw;
}

// Returns the host with its brackets and port still attached; Hostname and Port take them apart on
// demand.
std::string ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // closing bracket.
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) throw errors::New("missing ']' in host");
    const std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) throw errors::New("invalid port " + text::Quote(colonPort) + " after host");
    // "%25" starts the zone of a scoped address, which has escaping rules of its own.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces are the address, the zone, and the bracket with the port.
      // "[fe80::1%25en0]:80" comes out as "[fe80::1%en0]:80", since "%25" decodes to "%".
      return Unescape(host.substr(0, zone), Encoding::Host) + Unescape(host.substr(zone, i - zone), Encoding::Zone) +
             Unescape(host.substr(i), Encoding::Host);
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) throw errors::New("invalid port " + text::Quote(colonPort) + " after host");
  }
  return Unescape(host, Encoding::Host);
}

void ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates the host, so "a@b@host" has the userinfo "a@b". The host is parsed
  // first, so its errors are reported ahead of those in the userinfo.
  const size_t at = authority.rfind('@');
  u.Host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) throw errors::New("net/url: invalid userinfo");
  // The split comes before unescaping, so an escaped "%3A" stays part of the name. The first colon
  // counts, and later ones belong to the password.
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    u.User = Userinfo::User(Unescape(userinfo, Encoding::UserPassword));
  } else {
    u.User = Userinfo::UserPassword(Unescape(userinfo.substr(0, colon), Encoding::UserPassword),
                                    Unescape(userinfo.substr(colon + 1), Encoding::UserPassword));
  }
}

void SetPath(URL& u, std::string_view p) {
  u.Path = Unescape(p, Encoding::Path);
  // The raw form is stored only when it carries something the decoded path loses. "/a%20b" escapes
  // back to itself and needs none, but "/a%2Fb" decodes to "/a/b", so its spelling is kept.
  u.RawPath = Escape(u.Path, Encoding::Path) == p ? std::string() : std::string(p);
}

void SetFragment(URL& u, std::string_view f) {
  u.Fragment = Unescape(f, Encoding::Fragment);
  // Same rule as for paths: "a%21" decodes to "a!", which is written bare, so the original
  // spelling is kept.
  u.RawFragment = Escape(u.Fragment, Encoding::Fragment) == f ? std::string() : std::string(f);
}

bool FirstSegmentHasColon(std::string_view p) {
  // Without a slash, find gives npos and the whole text is the segment.
  const std::string_view segment = p.substr(0, p.find('/'));
  return segment.find(':') != std::string_view::npos;
}

// With viaRequest the text has to be a rooted path, "*" or a URL with a scheme; without it,
// relative references are accepted too. The steps depend on their order, since each one removes
// its part from rest before the next looks at it.
URL ParseNoFragment(std::string_view raw, bool viaRequest) {
  if (ContainsCTLByte(raw)) throw errors::New("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) throw errors::New("empty url");
  URL u;
  if (raw == "*") {
    u.Path.assign(1, '*');
    return u;
  }
  std::string_view rest;
  GetScheme(raw, u.Scheme, rest);
  // Schemes compare without regard to case, so the stored form is lower case.
  u.Scheme = text::ToLower(u.Scheme);

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme ("mailto:x@y") is opaque.
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) throw errors::New("invalid URI for request");
    // A colon in the first segment of a relative reference would read as a
    // scheme, so it is refused rather than guessed at.
    if (FirstSegmentHasColon(rest)) throw errors::New("first path segment in URL cannot contain colon");
  }

  const bool twoSlashes = rest.substr(0, 2) == "//";
  const bool threeSlashes = rest.substr(0, 3) == "///";
  // After a scheme, "//" starts an authority. Without one, "//host/p" names a host for Parse but
  // is a plain path for a request, and "///p" is a path for both.
  if ((!u.Scheme.empty() || (!viaRequest && !threeSlashes)) && twoSlashes) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ParseAuthority(authority, u);
  } else if (!u.Scheme.empty() && rooted) {
    u.OmitHost = true;
  }
  SetPath(u, rest);
  return u;
}

errors::Error ParseError(std::string_view input, const errors::Error& cause) {
  return errors::WithText("parse " + text::Quote(input) + ": " + cause.Text(), cause);
}

// The outputs are views into hostPort, so they must not outlive it. "[::1]:80" gives "::1" and
// "80". In "[::1]" the last colon is followed by "1]", which is no port, so the text stays whole
// until the brackets are removed.
void SplitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

const std::vector<std::string>& NoValues() {
  // Lives for the whole program, so Values::All can return a reference to it for an absent key.
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

Userinfo Userinfo::User(std::string username) {
  Userinfo u;
  u.username_ = std::move(username);
  return u;
}

Userinfo Userinfo::UserPassword(std::string username, std::string password) {
  Userinfo u;
  u.username_ = std::move(username);
  u.password_ = std::move(password);
  // Kept apart from the password text so that "user:" with an empty password prints differently
  // from "user".
  u.password_set_ = true;
  return u;
}

std::string Userinfo::String() const {
  std::string s = Escape(username_, Encoding::UserPassword);
  if (password_set_) {
    s += ':';
    s += Escape(password_, Encoding::UserPassword);
  }
  return s;
}

// An absent key and a key with an empty first value both give an empty string; All tells them
// apart.
std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

// Replaces all earlier values of the key, whereas Add appends to them.
void Values::Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }

void Values::Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }

void Values::Del(const std::string& key) { m_.erase(key); }

// For a present key the reference points into this object, so Del on that key leaves it dangling.
const std::vector<std::string>& Values::All(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? NoValues() : it->second;
}

// Pairs come out in the map's own order, and a key with an empty list writes nothing. Each pair
// holds at least "=", so a non-empty buffer means a separator is due.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    const std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view host, port;
  SplitHostPort(Host, host, port);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host, port;
  SplitHostPort(Host, host, port);
  return std::string(port);
}

// RawPath is a hint, used only while it still decodes to Path. If Path is changed after parsing,
// the stale spelling is ignored and the new path is escaped.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Encoding::Path)) {
    try {
      if (Unescape(RawPath, Encoding::Path) == Path) return RawPath;
    } catch (const errors::Error&) {
      // An undecodable raw path is ignored in favour of the default escaping.
    }
  }
  // Default escaping would turn the asterisk into "%2A", which would no longer be the special
  // request target.
  if (Path == "*") return "*";
  return Escape(Path, Encoding::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Encoding::Fragment)) {
    try {
      if (Unescape(RawFragment, Encoding::Fragment) == Fragment) return RawFragment;
    } catch (const errors::Error&) {
      // Fall back to the default escaping.
    }
  }
  return Escape(Fragment, Encoding::Fragment);
}

// Lenient: malformed pairs are left out and the error is dropped. ParseQuery reports it.
Values URL::Query() const {
  errors::Error ignored;
  return ParseQuery(RawQuery, ignored);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result.assign(1, '/');
  } else if (result.rfind("//", 0) == 0) {
    result.insert(0, 1, ':');
    result.insert(0, Scheme);
  }
  if (ForceQuery || !RawQuery.empty()) {
    result += '?';
    result += RawQuery;
  }
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf += '@';
        }
        if (!Host.empty()) buf += Escape(Host, Encoding::Host);
      }
    }
    const std::string path = EscapedPath();
    // Without this slash a path set as "p" would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // A relative path whose first segment holds a colon needs "./" in front,
    // or it would read as a scheme.
    if (buf.empty() && FirstSegmentHasColon(path)) buf += "./";
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

URL Parse(std::string_view raw) {
  // The fragment is cut off first, so a "?" or "/" behind the "#" is not taken for a query or
  // path.
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  URL result;
  try {
    result = ParseNoFragment(u, false);
  } catch (const errors::Error& e) {
    throw ParseError(u, e);
  }
  if (hash == std::string_view::npos) return result;
  const std::string_view frag = raw.substr(hash + 1);
  // A bare "#" at the end counts as no fragment, so String does not write it back.
  if (frag.empty()) return result;
  try {
    SetFragment(result, frag);
  } catch (const errors::Error& e) {
    throw ParseError(raw, e);
  }
  return result;
}

// Does not look for a fragment: a "#" stays in the path or query where it stands.
URL ParseRequestURI(std::string_view raw) {
  try {
    return ParseNoFragment(raw, true);
  } catch (const errors::Error& e) {
    throw ParseError(raw, e);
  }
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::QueryComponent); }
std::string QueryUnescape(std::string_view s) { return Unescape(s, Encoding::QueryComponent); }
// Meant for one segment, so a slash is escaped as well: "a/b" becomes "a%2Fb".
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::PathSegment); }
std::string PathUnescape(std::string_view s) { return Unescape(s, Encoding::PathSegment); }

// Keeps going after a bad pair, returning the good ones and leaving the first failure in
// firstError, which is reset at the start.
Values ParseQuery(std::string_view query, errors::Error& firstError) {
  firstError = errors::Error();
  Values m;
  while (!query.empty()) {
    std::string_view key = query;
    if (const size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      if (!firstError) firstError = errors::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // The first "=" splits, so "a=b=c" has the value "b=c", and "a" alone has an empty one.
    // Splitting before unescaping keeps an escaped "%3D" or "%26" as data.
    if (const size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    try {
      // Both halves are decoded before anything is added, so a bad value does not leave its key
      // behind.
      std::string k = QueryUnescape(key);
      std::string v = QueryUnescape(value);
      m.Add(k, std::move(v));
    } catch (const errors::Error& e) {
      if (!firstError) firstError = e;
    }
  }
  return m;
}

Values ParseQuery(std::string_view query) {
  errors::Error err;
  Values m = ParseQuery(query, err);
  // The strict form: one bad pair discards the whole result, including the pairs that parsed.
  if (err) throw err;
  return m;
}

}  // namespace kestrune::platform::url
