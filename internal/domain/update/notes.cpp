// Release notes: the list items of a release body, reduced to plain text.
#include <re2/re2.h>

#include "internal/domain/update/update.h"
#include "platform/text/text.h"

namespace kestrune::domain::update {

namespace text = platform::text;

namespace {

// The marker must be followed by whitespace and text, so "- Fix" matches while "**Title**" and "1.
// First" do not.
const re2::RE2& noteBulletPattern() {
  static const re2::RE2 p(R"(^[-*+]\s+(.+)$)");
  return p;
}

const re2::RE2& markdownLinkPattern() {
  static const re2::RE2 p(R"(!?\[([^\]]*)\]\([^)]*\))");
  return p;
}

const re2::RE2& markdownBoldPattern() {
  static const re2::RE2 p(R"(\*\*([^*]+)\*\*|__([^_]+)__)");
  return p;
}

const re2::RE2& markdownItalicPattern() {
  static const re2::RE2 p(R"(\*([^*\s][^*]*)\*)");
  return p;
}

const re2::RE2& markdownCodePattern() {
  static const re2::RE2 p("`([^`]*)`");
  return p;
}

// Links and images keep their text, emphasis and code spans their content.
std::string plainText(std::string s) {
  // Bold has to go before italic: on "**x**" the italic pattern would match the inner "*x*" and
  // leave stray asterisks that the bold pattern no longer recognises.
  re2::RE2::GlobalReplace(&s, markdownLinkPattern(), "\\1");
  re2::RE2::GlobalReplace(&s, markdownBoldPattern(), "\\1\\2");
  re2::RE2::GlobalReplace(&s, markdownItalicPattern(), "\\1");
  re2::RE2::GlobalReplace(&s, markdownCodePattern(), "\\1");
  return std::string(text::TrimSpace(s));
}

}  // namespace

ReleaseNotes BuildNotes(std::string_view version, timeutil::Time releasedAt, std::string_view body) {
  ReleaseNotes notes;
  notes.Version = std::string(version);
  notes.ReleasedAt = releasedAt;
  // Makes the list present from the start, so a body without bullets gives an empty list, not an
  // absent one.
  notes.Items.emplace();
  for (const auto& raw : text::Split(body, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    std::string item;
    // The line is already trimmed, so nested bullets match too and land in the same flat list.
    if (!re2::RE2::FullMatch(line, noteBulletPattern(), &item)) continue;
    item = plainText(std::move(item));
    // An image without alt text, such as "- ![](a.png)", reduces to nothing and is dropped.
    if (!item.empty()) notes.Items->push_back(std::move(item));
  }
  return notes;
}

}  // namespace kestrune::domain::update
