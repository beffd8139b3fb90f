// Download checks: the allowed asset addresses, the checksum list and the
// SHA-256 digests of files and bytes.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "internal/domain/update/update.h"
#include "platform/crypto/crypto.h"
#include "platform/fsutil/fsutil.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"

namespace kestrune::domain::update {

namespace text = platform::text;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHex accepts; others give a meaningless number. 'F' gives 5 + 10 = 15.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether every "%" starts a valid escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text, so "%4" at the end is refused before anything past it
    // is read.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    // Together with the loop's own step this passes the whole escape, so "%2541" is the escape %25
    // followed by the plain text 41.
    i += 2;
  }
  return true;
}

// The characters a host name may hold as they are (besides letters, digits
// and bytes of multi-byte characters).
bool hostByteAllowed(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail the
  // comparison.
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Accepts nothing at all, or a colon followed by digits. A lone colon passes as an empty port, and
// the size of the number is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The unescaped host with its port, or nothing when the host is malformed.
std::optional<std::string> parseHost(std::string_view host) {
  // Colons inside brackets belong to an IPv6 address, so the port is looked for after the last
  // closing bracket: "[::1]:8443" leaves ":8443" to check.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return std::nullopt;
      // Escapes in a host name stand only for bytes of non-ASCII characters.
      if (unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return std::nullopt;
      // The two digits make one byte: %C3 gives 12 << 4 | 3, which is 0xC3. An escape such as %41
      // has already been refused, its first digit being below 8.
      out += static_cast<char>(unhex(host[i + 1]) << 4 | unhex(host[i + 2]));
      i += 2;
      continue;
    }
    if (!hostByteAllowed(c)) return std::nullopt;
    out += c;
  }
  return out;
}

// Looks at single characters and lets "%" through; parseURL runs validEscapes on the same text to
// check the digits. "@" is allowed because the user info ends at the last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Both fields stay empty when the address lacks that part, so callers must test for it. The host
// keeps its letter case.
struct parsedURL {
  std::string scheme;  // lower-cased
  std::string host;    // with its port
};

// Reads an absolute address the way the standard URL parser of the release
// tooling does, as far as scheme and host are concerned; nothing when the
// parser would refuse it.
std::optional<parsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    if (!validEscapes(raw.substr(hash + 1))) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  parsedURL u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = text::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is dropped before the host is split off, for the same reason as the fragment; its
  // escapes are not checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the user info, so "user:pw@host" yields host and the credentials take no
    // part in the comparison.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo) || !validEscapes(userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return std::nullopt;
    u.host = *host;
    // The authority has been checked by its own rules; the path alone is left for the escape check
    // below.
    rest = path;
  }
  if (!validEscapes(rest)) return std::nullopt;
  return u;
}

// Writes the high half of each byte first, in lower case, the case ChecksumFor also returns, so
// the two can be compared as plain strings.
std::string hexDigest(const unsigned char* digest, unsigned int len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// Splits at runs of white space, so no field is empty. The fields are views into line and must not
// outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    char32_t r;
    size_t n = text::DecodeRune(line, i, r);
    if (text::IsSpace(r)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < line.size()) {
      n = text::DecodeRune(line, i, r);
      // Stops without stepping over the space; the outer loop skips it on its next turn.
      if (text::IsSpace(r)) break;
      i += n;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool IsReleasePageURL(std::string_view address) {
  auto u = parseURL(address);
  return u && u->scheme == "https" && !u->host.empty();
}

bool IsAllowedAssetURL(std::string_view address, std::string_view expectedHost) {
  auto u = parseURL(address);
  // An empty expected host must be refused here, since an https address without an authority
  // parses with an empty host and would match it.
  if (!u || u->scheme != "https" || expectedHost.empty()) return false;
  // An exact comparison, port and letter case included: a host with ":8443" does not match the
  // bare name.
  return u->host == expectedHost;
}

// The first line of exactly two fields that names the asset wins, and other lines are skipped. One
// leading "*" is taken off the listed name, not off assetName.
std::optional<std::string> ChecksumFor(std::string_view checksums, std::string_view assetName) {
  for (const auto& line : text::Split(checksums, "\n")) {
    auto f = fields(line);
    if (f.size() != 2) continue;
    std::string_view name = f[1];
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);  // binary-mode mark
    if (name == assetName) return text::ToLower(f[0]);
  }
  return std::nullopt;
}

std::string SHA256Hex(std::string_view bytes) { return platform::crypto::Sha256Hex(bytes); }

// Hashes the file piece by piece, so memory use does not grow with its size. Failures to open,
// read or digest are thrown, and no partial digest is returned.
std::string FileSHA256(const std::string& path) {
  platform::sched::AssertMayWait();  // for the disk
  // The owning pointer closes the file on the throwing paths too. With glibc the "e" in the mode
  // marks the descriptor close-on-exec, so programs started meanwhile do not inherit it.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) throw platform::fsutil::PathError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw errors::New("sha256 digest failed");
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    if (n > 0 && EVP_DigestUpdate(md.get(), buf, n) != 1) throw errors::New("sha256 digest failed");
    // A short read means the end or an error, and ferror tells which. A file of exactly 64 KiB
    // takes a second read, which returns 0 bytes.
    if (n < sizeof buf) {
      // PathError needs a cause, so EIO stands in when the failed read left errno at zero.
      if (std::ferror(file.get())) throw platform::fsutil::PathError("read", path, errno ? errno : EIO);
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, which hexDigest turns into 64 characters.
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) throw errors::New("sha256 digest failed");
  return hexDigest(digest, len);
}

}  // namespace kestrune::domain::update
