/*
 * Checks how version tags are parsed, ordered and picked from a release list, and which tags may
 * be used for a restart. Parsing comes first because the other checks build on the same notion of
 * a version: two numbers, or a number and a pre-release, decide which release is offered. Most
 * tests walk a table of cases and carry on after a mismatch, so one run reports all the wrong
 * rows. Parsing, picking and the restart check report refusal by throwing, while the ordering
 * answers false for text it cannot parse.
 */
#include <gtest/gtest.h>

#include "internal/domain/update/update.h"

namespace kestrune::domain::update {
namespace {

using StringList = std::vector<std::string>;

// Parsing trims outer spaces, takes one optional lowercase v and reads each part as a number, so
// "v01.002" gives {1, 2} and "1.+2" passes too. The first hyphen starts the pre-release, so a
// later one belongs to the identifier: "1.0.0-rc-1" gives the single "rc-1". An empty identifier
// between dots is kept, but an entirely empty pre-release is refused. The twenty nines are refused
// because they exceed int64_t, whose largest value has 19 digits.
TEST(UpdateParseVersion, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<int64_t> numbers;
    // No value means the tag had no pre-release at all, which ranks differently from having one.
    std::optional<StringList> pre;
  };
  const std::vector<Case> cases = {
      {"v1.2.3", true, {1, 2, 3}, std::nullopt},
      {" 1.2 ", true, {1, 2}, std::nullopt},
      {"v01.002", true, {1, 2}, std::nullopt},
      {"1.+2", true, {1, 2}, std::nullopt},
      {"1.0.0-rc.1", true, {1, 0, 0}, StringList{"rc", "1"}},
      {"1.0.0-rc-1", true, {1, 0, 0}, StringList{"rc-1"}},
      {"1.0.0-a..b", true, {1, 0, 0}, StringList{"a", "", "b"}},
      {"v", false, {}, {}},
      {"", false, {}, {}},
      {"V1.0", false, {}, {}},
      {"vv1.0", false, {}, {}},
      {"1..2", false, {}, {}},
      {"1.-2", false, {}, {}},
      {"1.0-", false, {}, {}},
      {"-beta", false, {}, {}},
      {"1.0.0+build", false, {}, {}},
      {"1.x", false, {}, {}},
      {"99999999999999999999", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      try {
        ParseVersion(c.text);
        // Reached only when nothing was thrown; without it a wrongly accepted text would pass
        // unnoticed.
        ADD_FAILURE() << "parsed";
      } catch (const errors::Error& e) {
        EXPECT_EQ(e, errInvalidVersion);
      }
      continue;
    }
    Version v = ParseVersion(c.text);
    EXPECT_EQ(v.Numbers, c.numbers);
    EXPECT_EQ(v.PreRelease, c.pre);
  }
}

TEST(UpdateIsNewer, OrdersVersions) {
  struct Case {
    std::string current, candidate;
    bool newer;
  };
  // Parts compare as numbers, so 10 beats 9, and a missing part counts as zero: "v1.2" and "1.2.0"
  // are equal and neither is newer. With equal numbers a pre-release ranks below the plain
  // version, a numeric identifier below a word, and a shorter list below a longer one that starts
  // with it. "4.0.0-beta" is newer than "1.9", so the special beta ranking does not cover that
  // major.
  const std::vector<Case> cases = {
      {"v1.2.9", "v1.2.10", true},
      {"v1.2.10", "v1.2.9", false},
      {"v1.2", "1.2.0", false},
      {"1.2.0", "v1.2", false},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0", "1.0.0-rc.1", false},
      {"1.0.0-rc.9", "1.0.0-rc.10", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", false},
      {"1.0.0-1", "1.0.0-alpha", true},
      {"1.0.0-alpha", "1.0.0-beta", true},
      // The beta majors are older than everything else.
      {"2.0.0-beta", "0.0.1", true},
      {"2.0.0-beta", "1.0.0-rc.1", true},
      {"0.0.1", "3.4.5-beta", false},
      {"0.1.0", "2.0.0-beta", false},
      {"2.0.0-beta", "3.0.0-beta", true},
      {"3.0.0-beta", "2.0.0-beta", false},
      // Only the single identifier "beta" makes a beta major.
      {"1.9", "2.0.0-beta.1", true},
      {"1.9", "4.0.0-beta", true},
      {"1.9", "2.0.0-Beta", true},
      {"v1.0.0", "v1.0.0", false},
      {"v1.0.0", "nightly", false},
      {"nightly", "v1.0.0", false},
      {"", "v1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
  }
}

TEST(UpdateNewest, FirstOfEqualVersionsWins) {
  // "v1.0.0" and "1.0.0" are equal versions, so the earlier entry, u1, must win; the unparsable
  // "nightly" is passed over even though it comes first.
  std::vector<Release> releases = {{"nightly", "u0", {}, {}, {}},
                                   {"v1.0.0", "u1", {}, {}, {}},
                                   {"1.0.0", "u2", {}, {}, {}},
                                   {"v0.9.0", "u3", {}, {}, {}}};
  EXPECT_EQ(Newest(releases).URL, "u1");

  // A pre-release can be the newest: 1.0.1 beats 1.0.0 on its numbers before the rc is looked at.
  // Being last in the list does not hold it back.
  releases.push_back({"v1.0.1-rc.1", "u4", {}, {}, {}});
  EXPECT_EQ(Newest(releases).URL, "u4");
}

// An empty list and a list of only unparsable tags end in the same error rather than an empty
// release.
TEST(UpdateNewest, NoParsableTag) {
  for (const auto& releases :
       {std::vector<Release>{}, std::vector<Release>{{"nightly", "", {}, {}, {}}, {"latest", "", {}, {}, {}}}}) {
    try {
      Newest(releases);
      ADD_FAILURE() << "found a release";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrNoReleaseFound);
    }
  }
}

TEST(UpdateValidateRestartTag, OnlyNewerVTagsPass) {
  struct Case {
    std::string tag;
    bool ok;
  };
  // The running version is v1.2.3 throughout. The check is stricter than parsing, which would trim
  // the space in " v1.2.4"; here the tag must be exact, since it is used as a directory name.
  const std::vector<Case> cases = {
      {"v1.2.4", true},
      {"v1.3", true},
      {"v2.0.0-rc.1", true},
      {"v1.2.3", false},  // equal to the running version
      {"v1.2.2", false},
      {"1.2.4", false},  // the v is required
      {"V1.2.4", false},
      {"v1.2.4+meta", false},
      {"v1.2.4-", false},
      {"v1..4", false},
      {" v1.2.4", false},
      {"v1.2.4\n", false},
      // Tags name a staging directory: nothing that could leave it passes.
      {"v1.2.4/../../etc", false},
      {"../v1.2.4", false},
      {"v1.2.4/..", false},
      {"v9/x", false},
      {"..", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    if (c.ok) {
      EXPECT_NO_THROW(ValidateRestartTag(c.tag, "v1.2.3"));
      continue;
    }
    try {
      ValidateRestartTag(c.tag, "v1.2.3");
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, errInvalidRestartVersion);
    }
  }
}

TEST(UpdateValidateRestartTag, AcceptedTagStaysOneDirectoryBelowUpdates) {
  // Dots are allowed in the pre-release part; the tag is still a single path
  // element below the updates directory, never a way out of it.
  const std::string tag = "v1.2.4-..";
  // Stops the test on refusal, as the path below matters only for an accepted tag.
  ASSERT_NO_THROW(ValidateRestartTag(tag, "v1.2.3"));
  HelperLayout layout{"/var/lib/app", "/usr/bin/app"};
  EXPECT_EQ(layout.StagedDir(tag), "/var/lib/app/updates/v1.2.4-..");
}

}  // namespace
}  // namespace kestrune::domain::update
