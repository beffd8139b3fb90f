/*
 * Turns free text into slugs of lower-case ASCII letters, digits and single hyphens, and checks or
 * numbers existing ones. Generate lower-cases the text, transliterates letters, collapses the rest
 * to hyphens, then trims and shortens.
 */
#include "internal/domain/slug/slug.h"

#include <re2/re2.h>

#include "platform/compiler/warnings.h"
#include "platform/text/text.h"

namespace kestrune::domain::slug {

namespace text = platform::text;

namespace {

// The same shape Generate produces: no hyphen at either end and no two in a row.
const RE2& SlugPattern() {
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return re;
}

bool IsSlugByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every run of characters other than a-z and 0-9 as one hyphen. Done byte by
// byte so that a stray invalid byte is treated like any other non-slug
// character.
std::string CollapseNonSlugRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    if (IsSlugByte(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  return out;
}

std::string_view AsciiFor(char32_t r) {
  // An empty answer means the letter is not in the table, and Transliterate then keeps its
  // original bytes.
  for (const auto& p : kTransliterationPairs) {
    if (p.letter == r) return p.ascii;
  }
  return {};
}

void TrimRightHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

bool IsValid(std::string_view t) {
  const size_t n = text::RuneCount(t);
  if (n < 1 || n > kMaxLength) return false;
  return RE2::FullMatch(t, SlugPattern());
}

std::string Transliterate(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII cannot hold a letter of the table; copy it as it is.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t r;
    const size_t len = text::DecodeRune(s, i, r);
    std::string_view ascii = AsciiFor(r);
    if (!ascii.empty()) {
      out.append(ascii);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Generate(std::string_view source, std::string_view fallback) {
  std::string s = CollapseNonSlugRuns(Transliterate(text::ToLower(source)));
  size_t start = s.find_first_not_of('-');
  // Nothing usable was left, as with "!!!"; the fallback is returned as given, without being
  // cleaned or shortened.
  if (start == std::string::npos) return std::string(fallback);
  s.erase(0, start);
  TrimRightHyphens(s);
  if (s.size() > kMaxLength) {
    // Only ASCII is left, so the cut cannot split a character, but it can end on a hyphen, hence
    // the second trim.
    s.resize(kMaxLength);
    TrimRightHyphens(s);
  }
  return s;
}

std::string WithSuffix(std::string_view slug, int64_t n) {
  // Numbering starts at 2; lower values leave the slug as it is.
  if (n < 2) return std::string(slug);
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  const std::string suffix = "-" + std::to_string(n);
  KESTRUNE_GCC12_STRING_RESTRICT_END
  std::string base(slug);
  // Makes room for the suffix: with n = 12, "-12" takes three bytes, so the base keeps at most
  // kMaxLength - 3. Trimming then avoids a double hyphen at the join.
  if (base.size() > kMaxLength - suffix.size()) {
    base.resize(kMaxLength - suffix.size());
    TrimRightHyphens(base);
  }
  return base + suffix;
}

}  // namespace kestrune::domain::slug
