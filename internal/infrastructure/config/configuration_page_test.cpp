// The configuration page of the documentation against the keys the server
// reads: a key the server knows but the page leaves out, a key on the page the
// server does not know, or a default on the page that is not the defaults
// table's fails here. The page is the one description of the settings for
// people; the tables and the reader below are the one for the program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "internal/infrastructure/config/dotenv.h"

namespace kestrune::infrastructure::config {
namespace {

std::string readSource(const std::string& relative) {
  const std::string path = std::string(KESTRUNE_SOURCE_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows of the page's key tables: each key named in a first cell, with
// the row's second cell (its default).
bool isKeyChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The names in text that stand alone between two quote characters and look
// like environment keys: capitals, digits and "_", a capital first, at least
// minLength long.
std::vector<std::string> quotedKeys(std::string_view text, char quote, size_t minLength) {
  std::vector<std::string> out;
  for (size_t open = text.find(quote); open != std::string_view::npos; open = text.find(quote, open + 1)) {
    size_t end = open + 1;
    while (end < text.size() && isKeyChar(text[end])) ++end;
    if (end >= text.size() || text[end] != quote || end - open - 1 < minLength) continue;
    if (text[open + 1] < 'A' || text[open + 1] > 'Z') continue;
    out.emplace_back(text.substr(open + 1, end - open - 1));
    open = end;
  }
  return out;
}

std::map<std::string, std::string> pageKeys(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const size_t second = line.find(" | ");
    const size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    const std::string first = line.substr(2, second - 2);
    const std::string fallback = line.substr(second + 3, third - second - 3);
    for (const auto& k : quotedKeys(first, '`', 1)) out[k] = fallback;
  }
  return out;
}

// Every key the server reads: the defaults table, the required lists, and
// the keys the settings reader names (a key is a whole string literal there,
// so a key read without a default or a requirement is found as well).
std::set<std::string> serverKeys() {
  std::set<std::string> out;
  for (const auto& [k, v] : envDefaults) out.insert(k);
  for (const auto* list : {&requiredEnvVars, &requiredDatabaseEnvVars, &RequiredS3EnvVars}) {
    out.insert(list->begin(), list->end());
  }
  const std::string reader = readSource("internal/infrastructure/config/settings.cpp");
  for (const auto& k : quotedKeys(reader, '"', 3)) out.insert(k);
  return out;
}

const std::string kPage = "tools/docgen/pages/configuration.md";

TEST(ConfigurationPage, NamesEveryKeyTheServerReadsAndNoOther) {
  const auto page = pageKeys(readSource(kPage));
  const auto known = serverKeys();
  ASSERT_GT(page.size(), 20u) << "the page's tables were not found";
  for (const auto& k : known) EXPECT_TRUE(page.count(k)) << k << " is read by the server but missing from " << kPage;
  for (const auto& [k, v] : page)
    EXPECT_TRUE(known.count(k)) << k << " is on " << kPage << " but the server ignores it";
}

TEST(ConfigurationPage, GivesTheDefaultsOfTheTable) {
  const auto page = pageKeys(readSource(kPage));
  for (const auto& [k, v] : envDefaults) {
    auto row = page.find(k);
    if (row == page.end()) continue;  // reported by the test above
    EXPECT_EQ(row->second, v.empty() ? "empty" : "`" + v + "`") << k;
  }
  for (const auto* list : {&requiredEnvVars, &requiredDatabaseEnvVars, &RequiredS3EnvVars}) {
    for (const auto& k : *list) {
      auto row = page.find(k);
      if (row == page.end()) continue;
      EXPECT_TRUE(row->second.starts_with("required")) << k << ": " << row->second;
    }
  }
}

// The reader of the page sees what a row holds, so a page it could not read
// would not pass by accident.
TEST(ConfigurationPage, RowsAreReadWithTheirKeysAndDefaults) {
  const auto rows = pageKeys(
      "| key | default | meaning |\n|---|---|---|\n| `PORT` | `8080` | the port |\n"
      "| `DB_HOST`, `DB_USER` | required for mysql | the server |\n| Converted `X_Y` bodies | 8 MiB | not a key |\n");
  EXPECT_EQ(rows, (std::map<std::string, std::string>{
                      {"PORT", "`8080`"}, {"DB_HOST", "required for mysql"}, {"DB_USER", "required for mysql"}}));
}

}  // namespace
}  // namespace kestrune::infrastructure::config
