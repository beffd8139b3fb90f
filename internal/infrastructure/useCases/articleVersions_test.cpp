/*
 * Checks the version rules on articles built in memory, with no database: a test builds a caller
 * from grants, builds versions with a known creator, visibility and language, and compares the
 * whole result, so a change in order fails as well as a change in content. The last test covers
 * the audit event made from an article.
 */
#include "internal/infrastructure/useCases/articleVersions.h"

#include <gtest/gtest.h>

#include "internal/domain/role/role.h"
#include "internal/infrastructure/useCases/articleTarget.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace access = domain::access;
namespace article = domain::article;
namespace role = domain::role;
using platform::timeutil::Time;

// The grants pass through a role's GrantSet, so the tests use the role's own grant handling;
// userID is what "own" scopes compare with a version's CreatedBy.
access::ContentCaller callerWith(uint32_t userID, std::vector<role::Grant> grants) {
  role::Role r;
  r.Grants = std::move(grants);
  return access::ContentCaller{userID, r.GrantSet(), 0};
}

// Versions are offline and without a language unless a test says otherwise. The title follows from
// the id, which the audit target test relies on: id 12 gives "Version 12".
article::Article version(uint32_t id, uint32_t createdBy, bool online = false, std::string lang = "") {
  article::Article a;
  a.ID = id;
  a.Title = "Version " + std::to_string(id);
  a.CreatedBy = createdBy;
  a.IsOnline = online;
  a.Lang = std::move(lang);
  return a;
}

using Caps = std::vector<std::string>;

TEST(CapabilitiesFor, FollowGrantsAndOwnership) {
  // Create has scope "all" while the rest are "own", so create_translation stays on another's
  // version while edit, publish, schedule and delete drop out.
  std::vector<role::Grant> own = {{"content.read", "own"},
                                  {"content.create", "all"},
                                  {"content.update", "own"},
                                  {"content.delete", "own"},
                                  {"content.publish", "own"}};
  struct Case {
    std::string name;
    access::ContentCaller caller;
    article::Article version;
    Caps want;
  };
  // "read" is expected in every row, even for an offline version whose caller holds no read grant:
  // capabilitiesFor does not decide readability, canRead does. "schedule" comes and goes with the
  // publish grant.
  std::vector<Case> cases = {
      {"anonymous", {}, version(1, 7, true), {"read"}},
      {"own grants on own version",
       callerWith(7, own),
       version(1, 7),
       {"read", "edit", "publish", "schedule", "delete", "create_translation"}},
      {"own grants on another's version", callerWith(7, own), version(1, 8), {"read", "create_translation"}},
      {"own grants on a version without creator", callerWith(7, own), version(1, 0), {"read", "create_translation"}},
      {"typed none wins over plain all",
       callerWith(7, {{"content.update", "all"}, {"content.update:article", "none"}}),
       version(1, 7),
       {"read"}},
      {"all scopes on another's version",
       callerWith(7, {{"content.update", "all"}, {"content.publish", "all"}, {"content.delete", "all"}}),
       version(1, 8),
       {"read", "edit", "publish", "schedule", "delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capabilitiesFor(c.caller, c.version), c.want);
  }
}

std::vector<uint32_t> ids(const std::vector<article::Article>& vs) {
  std::vector<uint32_t> out;
  for (const auto& v : vs) out.push_back(v.ID);
  return out;
}

TEST(ReadableVersions, KeepOnlineAndPermittedOfflineVersionsInOrder) {
  auto reader = callerWith(7, {{"content.read", "own"}});
  EXPECT_TRUE(readableVersions(reader, {version(1, 8), version(2, 9)}).empty());
  // Versions 3 and 2 are offline and made by others, so only the online version 1 stays.
  EXPECT_EQ(ids(readableVersions(reader, {version(3, 8), version(1, 8, true), version(2, 9)})),
            (std::vector<uint32_t>{1}));
  // With user 7 as its creator, version 3 is kept too, and stays ahead of 1: the result is
  // filtered, not sorted.
  EXPECT_EQ(ids(readableVersions(reader, {version(3, 7), version(1, 8, true), version(2, 9)})),
            (std::vector<uint32_t>{3, 1}));
  auto everything = callerWith(7, {{"content.read", "all"}});
  EXPECT_EQ(ids(readableVersions(everything, {version(2, 8), version(1, 9)})), (std::vector<uint32_t>{2, 1}));
}

TEST(SortByCreation, OrdersByInstantThenIDAndLeavesTheInputAlone) {
  auto at = [](uint32_t id, int64_t sec) {
    auto v = version(id, 1);
    v.CreatedAt = Time::FromUnix(sec);
    return v;
  };
  // Ids 4 and 2 share second 10 and stand in the wrong order, so only the tie-break by id can give
  // 2, 4.
  std::vector<article::Article> in = {at(5, 20), at(4, 10), at(2, 10), at(1, 30)};
  EXPECT_EQ(ids(sortByCreation(in)), (std::vector<uint32_t>{2, 4, 5, 1}));
  EXPECT_EQ(ids(in), (std::vector<uint32_t>{5, 4, 2, 1}));
  EXPECT_TRUE(sortByCreation({}).empty());
}

TEST(SortByLanguage, PutsTheDefaultFirstThenTagsByBytes) {
  std::vector<article::Article> in = {version(1, 0, false, "fr"), version(2, 0, false, "ar"),
                                      version(3, 0, false, "en"), version(4, 0, false, ""), version(5, 0, false, "ar")};
  std::vector<domain::localization::Row> rows(3);
  rows[0].Tag = "fr";
  rows[1].Tag = "en";
  rows[1].IsDefault = true;  // not confirmed: still the default for ordering
  rows[2].Tag = "ar";
  // The default "en" leads (3), then the empty tag sorts before "ar" (4), the two "ar" versions go
  // by id (2, 5) and "fr" ends (1).
  EXPECT_EQ(ids(sortByLanguage(in, rows)), (std::vector<uint32_t>{3, 4, 2, 5, 1}));
  // Without a default only the bytes count, so "en" falls back between "ar" and "fr".
  rows[1].IsDefault = false;
  EXPECT_EQ(ids(sortByLanguage(in, rows)), (std::vector<uint32_t>{4, 2, 5, 3, 1}));
}

TEST(ArticleEvent, CarriesTheTargetAndTheLanguageOnly) {
  auto withLang = articleEvent("article.edit", version(12, 1, false, "de"));
  EXPECT_EQ(withLang.Action, "article.edit");
  EXPECT_EQ(withLang.Category, "articles");
  EXPECT_EQ(withLang.Outcome, "success");
  EXPECT_EQ(withLang.Target, (domain::audit::Target{"article", "12", "Version 12"}));
  // An assertion that stops the test, since the next line looks up "lang" and needs it to be
  // there.
  ASSERT_EQ(withLang.Params.size(), 1u);
  EXPECT_EQ(withLang.Params.at("lang").AsString(), "de");
  EXPECT_TRUE(withLang.Changes.empty());
  EXPECT_FALSE(withLang.FailureReason.has_value());

  // A version with an empty language gets no "lang" parameter at all, not an empty one.
  auto noLang = articleEvent("article.delete", version(3, 1));
  EXPECT_TRUE(noLang.Params.empty());
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
