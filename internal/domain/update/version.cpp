// Version ordering of release tags: numbers compared position by position,
// pre-releases by identifier, and the beta majors sorted below everything.
#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "internal/domain/update/update.h"
#include "platform/text/text.h"

namespace kestrune::domain::update {

namespace text = platform::text;

namespace {

// Majors that were published as "beta" before the numbering restarted; such a
// tag is older than any other release.
const std::vector<int64_t>& betaMajors() {
  static const std::vector<int64_t> majors = {2, 3};
  return majors;
}

const re2::RE2& restartTagPattern() {
  // Stricter than ParseVersion: the "v" is required and a second hyphen is refused, so "v1.2-rc.1"
  // passes but "1.2" and "v1.2-rc-1" don't.
  static const re2::RE2 p(R"(^v[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$)");
  return p;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // A negative number may be one larger in magnitude, 2^63 against 2^63-1, so that the lowest
  // int64_t still parses.
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so n * 10 + d can't pass the limit. For the positive limit
    // 9223372036854775807, n = 922337203685477580 may still take a 7 but not an 8.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // A magnitude of 2^63 doesn't fit int64_t, so it can't be converted first and negated
  // afterwards.
  if (negative) return n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareNumbers(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing positions count as 0, which makes 1.2 equal to 1.2.0.
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (int c = sign(x, y)) return c;
  }
  return 0;
}

int compareIdentifiers(const std::string& a, const std::string& b) {
  auto na = atoi(a);
  auto nb = atoi(b);
  // Numeric identifiers compare by value, so rc.10 comes after rc.9; a number sorts below text.
  if (na && nb) return sign(*na, *nb);
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int comparePreRelease(const std::optional<std::vector<std::string>>& a,
                      const std::optional<std::vector<std::string>>& b) {
  if (!a && !b) return 0;
  // A version without a pre-release is the higher one: 1.0 beats 1.0-rc.1.
  if (!a) return 1;
  if (!b) return -1;
  size_t n = std::min(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compareIdentifiers((*a)[i], (*b)[i])) return c;
  }
  // With all shared identifiers equal, the longer list wins, so rc.1 comes after rc.
  return sign(static_cast<int64_t>(a->size()), static_cast<int64_t>(b->size()));
}

bool isBetaMajor(const Version& v) {
  // Only the single identifier "beta" qualifies; 2.0-beta.1 is ordered like any other pre-release.
  if (!v.PreRelease || v.PreRelease->size() != 1 || (*v.PreRelease)[0] != "beta") return false;
  const auto& majors = betaMajors();
  return std::find(majors.begin(), majors.end(), v.Numbers.front()) != majors.end();
}

int compareVersions(const Version& a, const Version& b) {
  bool betaA = isBetaMajor(a);
  bool betaB = isBetaMajor(b);
  // Must come before the number comparison, which would put 3.0-beta above 1.0. Two such betas are
  // still ordered by their numbers.
  if (betaA != betaB) return betaA ? -1 : 1;
  if (int c = compareNumbers(a.Numbers, b.Numbers)) return c;
  return comparePreRelease(a.PreRelease, b.PreRelease);
}

std::optional<Version> tryParse(std::string_view s) {
  try {
    return ParseVersion(s);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

}  // namespace

Version ParseVersion(std::string_view input) {
  std::string_view s = text::TrimSpace(input);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  size_t hyphen = s.find('-');
  // Without a hyphen the position is npos and the core is the whole text.
  std::string_view core = s.substr(0, hyphen);
  if (core.empty()) throw errInvalidVersion;
  Version v;
  if (hyphen != std::string_view::npos) {
    std::string_view pre = s.substr(hyphen + 1);
    if (pre.empty()) throw errInvalidVersion;
    v.PreRelease = text::Split(pre, ".");
  }
  for (const auto& part : text::Split(core, ".")) {
    auto n = atoi(part);
    if (!n || *n < 0) throw errInvalidVersion;
    v.Numbers.push_back(*n);
  }
  return v;
}

bool IsNewer(std::string_view current, std::string_view candidate) {
  auto cur = tryParse(current);
  auto cand = tryParse(candidate);
  if (!cur || !cand) return false;
  return compareVersions(*cand, *cur) > 0;
}

Release Newest(const std::vector<Release>& releases) {
  const Release* best = nullptr;
  for (const auto& r : releases) {
    // Keeps best on a parsable tag, so a false from IsNewer below means "not newer" and an equal
    // version later in the list doesn't replace it.
    if (!tryParse(r.Tag)) continue;
    if (!best || IsNewer(best->Tag, r.Tag)) best = &r;
  }
  if (!best) throw ErrNoReleaseFound;
  return *best;
}

void ValidateRestartTag(std::string_view tag, std::string_view currentVersion) {
  // The pattern sets no limit on digits, so tryParse still has to refuse numbers beyond 64 bits. A
  // current version that doesn't parse also ends in the throw, because IsNewer is then false.
  if (!re2::RE2::FullMatch(tag, restartTagPattern()) || !tryParse(tag) || !IsNewer(currentVersion, tag)) {
    throw errInvalidRestartVersion;
  }
}

}  // namespace kestrune::domain::update
