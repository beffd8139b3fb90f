/*
 * Pins down the author rules with tables: names, slugs, addresses, social links and the JSON forms
 * of an author and its byline. A case row pairs an input with the wanted result. Rules that report
 * by throwing go through Caught, which turns the throw into a value to compare. Slugs from
 * GenerateSlug and SlugWithSuffix are also fed back to slug::IsValid and IsValidSlug, so that
 * generator and validator cannot drift apart unnoticed.
 */
#include "internal/domain/author/author.h"

#include <gtest/gtest.h>

#include "internal/domain/slug/slug.h"
#include "platform/json/json.h"

namespace kestrune::domain::author {
namespace {

namespace errors = platform::errors;

// A default Error stands for "nothing thrown" and tests as false, so a caller can check either
// outcome on the returned value. Exceptions of other types pass through and fail the test.
template <typename F>
errors::Error Caught(F&& f) {
  try {
    f();
  } catch (const errors::Error& err) {
    return err;
  }
  return {};
}

// Appends the whole sequence, which the std::string fill constructor cannot do for a character of
// two bytes. A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(AuthorIsValidName, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"Ada Lovelace", true},
      {"  Ada  ", true},
      {"", false},
      {" \t\n ", false},
      {Repeat("\xC3\xA9", 100), true},  // 100 accented letters: characters, not bytes
      {Repeat("\xC3\xA9", 101), false},
      {" " + std::string(100, 'a') + " ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidName(c.name), c.want) << c.name;
}

TEST(AuthorIsValidSlug, Table) {
  EXPECT_TRUE(IsValidSlug("ada-lovelace"));
  EXPECT_TRUE(IsValidSlug("author-deleted-user-7"));
  // The bare prefix deleted-user- is reserved, so the slug fails here although the same text
  // passes behind author-.
  EXPECT_FALSE(IsValidSlug("deleted-user-7"));
  EXPECT_FALSE(IsValidSlug("Ada"));
  EXPECT_FALSE(IsValidSlug(""));
}

TEST(AuthorValidateURL, Table) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com:8443/me", true},
      {"HTTPS://Example.com/", true},
      {"", false},
      {"http://example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"mailto:me@example.com", false},
      {"example.com", false},
      {"https://example.com/" + std::string(2048 - 20, 'a'), true},  // 2048 bytes
      {"https://example.com/" + std::string(2049 - 20, 'a'), false},
  };
  for (const auto& c : cases) {
    const errors::Error err = Caught([&] { ValidateURL(c.in); });
    if (c.ok) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
    } else {
      EXPECT_TRUE(err == ErrInvalidAuthorURL) << c.in;
    }
  }
}

TEST(AuthorNormalizeWebsite, Table) {
  EXPECT_EQ(NormalizeWebsite(std::nullopt), std::nullopt);
  // An empty string counts as no website, while a non-empty one must be a valid https address and
  // comes back unchanged.
  EXPECT_EQ(NormalizeWebsite(std::string()), std::nullopt);
  EXPECT_EQ(NormalizeWebsite(std::string("https://ada.dev/")), "https://ada.dev/");
  EXPECT_TRUE(Caught([] { NormalizeWebsite(std::string("http://ada.dev")); }) == ErrInvalidAuthorURL);
}

// The count is checked first, then link by link, and within a link the type before the address.
// Rows with two faults fix which error wins: six links, one of them with a bad type, still give
// the count error.
TEST(AuthorValidateLinks, Table) {
  const SocialLink good{"github", "https://github.com/ada"};
  struct Case {
    std::string name;
    std::vector<SocialLink> links;
    const errors::Error* err;
  } cases[] = {
      {"none", {}, nullptr},
      {"five valid", std::vector<SocialLink>(5, good), nullptr},
      {"all types",
       {{"x", "https://x.com/a"},
        {"github", "https://github.com/a"},
        {"linkedin", "https://linkedin.com/in/a"},
        {"mastodon", "https://mastodon.social/@a"},
        {"custom", "https://a.dev"}},
       nullptr},
      {"six valid fail on the count", std::vector<SocialLink>(6, good), &ErrTooManySocialLinks},
      {"six with a bad type still fail on the count",
       {good, good, good, good, good, {"GitHub", "http://x"}},
       &ErrTooManySocialLinks},
      {"type is exact and lower case", {{"GitHub", "https://github.com/a"}}, &ErrInvalidSocialLinkType},
      {"http address", {{"x", "http://x.com/a"}}, &ErrInvalidAuthorURL},
      {"first failing link decides", {{"x", "http://x.com/a"}, {"bogus", "https://a.dev"}}, &ErrInvalidAuthorURL},
      {"type checked before address", {{"bogus", "http://x.com/a"}}, &ErrInvalidSocialLinkType},
  };
  for (const auto& c : cases) {
    const errors::Error err = Caught([&] { ValidateLinks(c.links); });
    // Null means that the links should pass, so it is handled before the pointer is followed.
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err == *c.err) << c.name << ": " << (err ? err.Text() : "<no error>");
    }
  }
}

// A slug starting with deleted-user- gets author- in front, 7 bytes more. In the last row the slug
// is 94 bytes, 101 with the guard; the cut to 100 leaves a trailing hyphen, which goes too, so 99
// remain. A name with nothing usable falls back to "author".
TEST(AuthorGenerateSlug, Table) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Ada Lovelace", "ada-lovelace"},
      {"", "author"},
      {"!!! ???", "author"},
      {"Deleted User 7", "author-deleted-user-7"},
      {"deleted-user", "deleted-user"},  // not the reserved prefix: it lacks the final hyphen
      {"Zo\xC3\xAB \xC3\x98stergaard", "zoe-ostergaard"},
      // A long name taking the reserved prefix is cut to make room for the guard.
      {"Deleted User " + std::string(120, 'a'), "author-deleted-user-" + std::string(80, 'a')},
      {"Deleted User " + std::string(79, 'a') + " b", "author-deleted-user-" + std::string(79, 'a')},
  };
  for (const auto& c : cases) {
    const std::string got = GenerateSlug(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(slug::IsValid(got)) << got;
    EXPECT_TRUE(IsValidSlug(got)) << got;
  }
}

// A number appears from 2 upward, and the stem is cut to make room for it. With 12 the suffix
// takes 3 bytes, so 97 of the 100 remain; author-deleted-user- uses 20 of those, which leaves 77
// letters.
TEST(AuthorSlugWithSuffix, Table) {
  const std::string longDeleted = "deleted-user-" + std::string(87, 'a');  // 100 bytes
  struct Case {
    std::string slug;
    int64_t n;
    std::string want;
  } cases[] = {
      {"ada", 1, "ada"},
      {"ada", 2, "ada-2"},
      {"deleted-user-7", 2, "author-deleted-user-7-2"},
      {"deleted-user-7", 1, "author-deleted-user-7"},
      {"author", 3, "author-3"},
      {longDeleted, 12, "author-deleted-user-" + std::string(77, 'a') + "-12"},
      {longDeleted, 1, "author-deleted-user-" + std::string(80, 'a')},
      {std::string(100, 'b'), 12, std::string(97, 'b') + "-12"},
  };
  for (const auto& c : cases) {
    const std::string got = SlugWithSuffix(c.slug, c.n);
    EXPECT_EQ(got, c.want) << c.slug << " " << c.n;
    EXPECT_TRUE(slug::IsValid(got)) << got;
    EXPECT_TRUE(IsValidSlug(got)) << got;
  }
}

// These slugs keep the reserved prefix without the author- guard. Attempts up to 1, zero and
// negatives included, give the plain slug, and the largest uint32_t id shows that it is printed
// unsigned.
TEST(AuthorDeletedSlugAttempt, Table) {
  struct Case {
    uint32_t id;
    int64_t attempt;
    std::string want;
  } cases[] = {
      {42, 0, "deleted-user-42"},   {42, 1, "deleted-user-42"},   {42, -1, "deleted-user-42"},
      {42, 2, "deleted-user-42-2"}, {42, 3, "deleted-user-42-3"}, {4294967295u, 10, "deleted-user-4294967295-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeletedSlugAttempt(c.id, c.attempt), c.want);
}

// The account link, article count and email are set so that a leak into the byline would show in
// the exact JSON. The absent website is written as null.
TEST(AuthorByline, CopiesThePublicFieldsAndWritesEmptyLinksAsList) {
  Author a;
  a.ID = 5;
  a.Name = "Ada";
  a.Slug = "ada";
  a.Bio = "Counts";
  a.AvatarID = 9;
  a.UserID = 2;
  a.IsLinked = true;
  a.ArticleCount = 4;
  a.UserEmail = "ada@example.com";
  const Byline b = a.Byline();
  EXPECT_EQ(b, (Byline{5, "Ada", "ada", "Counts", 9, std::nullopt, {}}));
  EXPECT_EQ(platform::json::Marshal(b),
            R"({"id":5,"name":"Ada","slug":"ada","bio":"Counts","avatar_id":9,"website":null,"social_links":[]})");
}

TEST(AuthorJSON, LeavesOutAnAbsentEmail) {
  Author a;
  a.ID = 1;
  a.Name = "Ada";
  a.Slug = "ada";
  a.Website = "https://ada.dev";
  a.SocialLinks = {{"x", "https://x.com/ada"}};
  // Comparing the exact text fixes the order of the keys too. Absent ids are written as null, but
  // an absent email drops its key altogether.
  EXPECT_EQ(platform::json::Marshal(a),
            R"({"id":1,"name":"Ada","slug":"ada","bio":"","avatar_id":null,"website":"https://ada.dev",)"
            R"("social_links":[{"type":"x","url":"https://x.com/ada"}],"user_id":null,"is_linked":false,)"
            R"("article_count":0})");
  // With an email set, its key closes the object right after article_count; the brace at the end
  // of the searched text shows that nothing follows.
  a.UserEmail = "ada@example.com";
  EXPECT_NE(platform::json::Marshal(a).find(R"("article_count":0,"user_email":"ada@example.com"})"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::domain::author
