/*
 * Runs the slug functions over tables of inputs and expected results, then feeds the letters of
 * kTransliterationPairs through Generate one by one. The checks are EXPECT macros that print their
 * input, so a failing row does not stop the rows after it. Multi-byte letters appear as escapes of
 * their UTF-8 bytes, which keeps the tests independent of the source file's encoding.
 */
#include "internal/domain/slug/slug.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrune::domain::slug {
namespace {

TEST(SlugIsValid, Table) {
  // Exactly the limit: this length is accepted, and the row with one more letter is refused.
  const std::string hundred(100, 'a');
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},          {"-a", false},          {"a-", false},         {"a--b", false},        {"A", false},
      {"a b", false},       {"caf\xC3\xA9", false}, {"#deleted-4", false}, {hundred + "a", false}, {"a", true},
      {"2024-recap", true}, {hundred, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValid(c.in), c.want) << c.in;
  }
}

TEST(SlugGenerate, Table) {
  // With " bcd" behind it, the space becomes the hyphen at byte 100, so the cut at 100 falls right
  // after it and 99 bytes remain.
  const std::string a99(99, 'a');
  struct Case {
    // Literals are split where a hex digit follows an escape: \xA9e would be read as one escape
    // with three digits, too large for a char.
    std::string in;
    std::string want;
  } cases[] = {
      {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e \xC3\xA0 la carte",
       "creme-brulee-a-la-carte"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},
      {"\xC3\x86sir & \xC5\x92uvre", "aesir-oeuvre"},  // upper case lowered before the table
      {"  --Hello, World!--  ", "hello-world"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "fallback"},  // ideographs only
      {"?!... ---", "fallback"},
      {"", "fallback"},
      {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 2024", "2024"},  // Greek is not transliterated
      {"\xC3\xBE\xC3\xB0 x", "x"},                                // nor thorn and eth
      {"a\xFF"
       "b",
       "a-b"},  // an invalid byte is a separator
      {std::string(120, 'a'), std::string(100, 'a')},
      {a99 + " bcd", a99},                                               // the cut leaves a trailing hyphen, which goes
      {"\xC3\x9F" + std::string(99, 'b'), "ss" + std::string(98, 'b')},  // cut counts bytes after spelling
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Generate(c.in, "fallback"), c.want) << c.in;
  }
}

// The fallback does not pass through the slug rules, so a caller that needs a valid slug must
// supply a valid fallback.
TEST(SlugGenerate, FallbackIsReturnedAsGiven) {
  EXPECT_EQ(Generate("!!!", "Not A Slug"), "Not A Slug");
  EXPECT_EQ(Generate("", ""), "");
}

TEST(SlugGenerate, EveryLetterOfTheTableSpellsItsAsciiForm) {
  std::set<char32_t> seen;
  for (const auto& p : kTransliterationPairs) {
    EXPECT_TRUE(seen.insert(p.letter).second) << "letter listed twice: " << static_cast<uint32_t>(p.letter);
    std::string utf8;
    // Encode the letter and check it comes out as its spelling between two words.
    char32_t r = p.letter;
    // Two bytes hold code points below 0x800. For U+00E9, 0xE9 >> 6 is 3 and gives C3, and the low
    // six bits, 0x29, give A9.
    if (r < 0x800) {
      utf8 += static_cast<char>(0xC0 | (r >> 6));
      utf8 += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (r >> 12));
      utf8 += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (r & 0x3F));
    }
    // The x on both sides keeps a missing letter visible: it would give "x-x", while a hyphen at
    // an edge would be trimmed.
    EXPECT_EQ(Generate("x" + utf8 + "x", "-"), "x" + std::string(p.ascii) + "x") << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(seen.size(), 68u);
}

TEST(SlugWithSuffix, Table) {
  const std::string hundred(100, 'a');
  // "-12" leaves 97 bytes for the slug, and the cut ends on the hyphen. That hyphen must go too,
  // or the result would hold a double one, so 99 bytes come out.
  const std::string cutOnHyphen = std::string(96, 'a') + "-" + "bcd";  // 100 bytes, byte 97 is a hyphen
  struct Case {
    std::string slug;
    int64_t n;
    std::string want;
  } cases[] = {
      {"post", 0, "post"},
      {"post", 1, "post"},
      {"post", -3, "post"},
      {"post", 2, "post-2"},
      {"post", 12, "post-12"},
      {hundred, 12, std::string(97, 'a') + "-12"},
      {cutOnHyphen, 12, std::string(96, 'a') + "-12"},
      {hundred, 1, hundred},
  };
  for (const auto& c : cases) {
    const std::string got = WithSuffix(c.slug, c.n);
    EXPECT_EQ(got, c.want) << c.slug << " " << c.n;
    EXPECT_LE(got.size(), 100u);
  }
}

}  // namespace
}  // namespace kestrune::domain::slug
