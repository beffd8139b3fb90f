/*
 * Pins the text helpers to fixed results, mostly through tables of input and wanted output walked
 * by one loop per test. Quote is both a subject and the printer of failing inputs in several
 * tests, since raw invalid bytes would be unreadable in a message. The error tests call the parser
 * inside a try block and record a failure straight after it, so a call that returns normally can't
 * pass unnoticed. Tables are local to their test, so no state is shared and the order of tests
 * doesn't matter.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace kestrune::platform::text {
namespace {

TEST(Text, DecodeRuneFollowsGoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t len;
  };
  // The length is what separates an error from a real U+FFFD: both give kRuneError, but an invalid
  // byte has length 1 and the encoded character length 3. A sequence cut short also has length 1,
  // so a caller goes on at the very next byte.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xFF", kRuneError, 1},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // cut short
      {"\x80", kRuneError, 1},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    char32_t r;
    // r starts uninitialised, so DecodeRune has to set it on the error path too.
    EXPECT_EQ(DecodeRune(c.in, 0, r), c.len) << Quote(c.in);
    EXPECT_EQ(r, c.rune) << Quote(c.in);
  }
  std::string out;
  // The last two values, a surrogate and one past U+10FFFF, have no UTF-8 form. Each is written as
  // U+FFFD, hence the two EF BF BD groups at the end.
  for (char32_t r : {char32_t(U'a'), char32_t(0xE9), char32_t(0x1F600), char32_t(0xD800), char32_t(0x110000)})
    AppendRune(out, r);
  EXPECT_EQ(out, "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, CountsCutsAndRepairs) {
  struct Case {
    std::string in;
    bool valid;
    size_t runes;
    std::string first2;
    std::string repaired;
  };
  // Counting and repairing treat bad bytes differently: FF FE counts as two runes but is repaired
  // to a single U+FFFD, as one run. Truncating repairs nothing, so the raw FF stays in first2. The
  // literals are split before "b" because b is a hex digit and would otherwise join the \xFE
  // escape.
  const Case cases[] = {
      {"", true, 0, "", ""},
      {"héllo", true, 5, "h\xC3\xA9", "héllo"},
      {"😀😀😀", true, 3, "😀😀", "😀😀😀"},
      {"a\xFF\xFE"
       "b",
       false, 4, "a\xFF",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xFFz\xFF", false, 3, "\xFFz", "\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"\xE2\x82", false, 2, "\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(TruncateRunes(c.in, 2), c.first2) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << Quote(c.in);
  }
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b",
                        "?"),
            "a?b");
  EXPECT_EQ(TruncateRunes("abc", 0), "");
  EXPECT_EQ(TruncateRunes("abc", 10), "abc");
}

// The forms a request may smuggle in: each is refused, every valid one,
// the longest included, accepted.
TEST(Text, ValidUTF8RefusesOverlongSurrogateAndTruncatedForms) {
  struct Case {
    std::string name, in;
    bool valid;
  };
  // Bad forms sit next to the good ones they border on: F4 8F BF BF is U+10FFFF and F4 90 80 80 is
  // one past it. C0 AF would carry the bits of 0x2F, a slash, in two bytes where one is enough.
  // The NUL case passes an explicit length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"two-byte form", "h\xc3\xa9", true},
      {"four-byte form", "\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"NUL is valid UTF-8", std::string("a\0b", 3), true},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"high surrogate half", "\xed\xa0\x80", false},
      {"low surrogate half", "\xed\xbf\xbf", false},
      {"lone continuation byte", "\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"truncated at the end", "ok\xf0\x9f\x98", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"never a lead byte", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.name;
}

TEST(Text, SimpleCaseMapping) {
  struct Case {
    std::string in, lower, upper;
  };
  // One rune maps to one rune, but the byte length may change: the three-byte Kelvin sign lowers
  // to a one-byte k. Mappings needn't reverse either, as dotless ı goes up to I, which goes down
  // to i. The titlecase ǅ differs from both its lower and its upper form.
  const Case cases[] = {
      {"HeLLo 123", "hello 123", "HELLO 123"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},  // no final-sigma rule
      {"İı", "iı", "İI"},
      {"ß", "ß", "ß"},  // no one-to-one upper case
      {"ẞ", "ß", "ẞ"},
      {"ǅ", "ǆ", "Ǆ"},
      {"K", "k", "K"},  // Kelvin sign
      {"ﬁ", "ﬁ", "ﬁ"},
      {"A\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "A\xEF\xBF\xBD"
       "B"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Text, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Runes are compared pair by pair, so ß can equal ẞ but not the two runes of "ss". Dotted İ and
  // dotless ı stay apart from i and I.
  const Case cases[] = {
      {"Go", "GO", true}, {"", "", true},         {"abc", "ab", false},       {"k", "K", true},  // Kelvin sign
      {"S", "ſ", true},                                                                          // long s
      {"ß", "ẞ", true},   {"ß", "ss", false},  // full folding is not used
      {"ϑ", "ϴ", true},   {"σ", "ς", true},       {"Straße", "STRAẞE", true}, {"i", "İ", false},
      {"I", "ı", false},  {"\xFF", "\xFE", true},  // both decode to U+FFFD, as in Go
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    // Checked for unequal pairs as well: a folded key that merged them would make lookups find the
    // wrong text.
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << "folded: " << c.a << " vs " << c.b;
  }
}

TEST(Text, SpaceAndTrimming) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r\u0085\u00A0 hi there \u2003\u3000\u2028"), "hi there");
  EXPECT_EQ(TrimSpace("\u200B x \u200B"), "\u200B x \u200B");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  // The stray byte decodes to U+FFFD, which isn't white space, so it ends the trimming and is
  // kept.
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("a\x80"), "a\x80");
  // The cutset is a set of characters, not a prefix or suffix: "xx" goes from the left and "xyx"
  // from the right.
  EXPECT_EQ(Trim("xxhixyx", "xy"), "hi");
  EXPECT_EQ(TrimLeft("ééaé", "é"), "aé");
  EXPECT_EQ(TrimRight("/a/b//", "/"), "/a/b");
  EXPECT_EQ(TrimRight("abc", ""), "abc");
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimPrefix("1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("a.tmp", ".tmp"), "a");
}

TEST(Text, SplittingAndJoining) {
  using V = std::vector<std::string>;
  struct Case {
    std::string s, sep;
    int n;
    V want;
  };
  // A limit of 2 stops after one cut and leaves later separators in the last part. An empty
  // separator cuts between runes, not bytes, so é stays whole.
  const Case cases[] = {
      {"a,b,c", ",", -1, V{"a", "b", "c"}},
      {"", ",", -1, V{""}},
      {",", ",", -1, V{"", ""}},
      {"a,b,c", ",", 2, V{"a", "b,c"}},
      {"a,b,c", ",", 1, V{"a,b,c"}},
      {"a,b,c", ",", 0, V{}},
      {"a::b", "::", -1, V{"a", "b"}},
      {"héy", "", -1, V{"h", "é", "y"}},
      {"héy", "", 2, V{"h", "éy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want) << c.s << " " << c.n;
  EXPECT_EQ(Split("a b", " "), (V{"a", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Fields("  a \t b\u3000c  "), (V{"a", "b", "c"}));
  // Unlike Split, which gives one empty part for empty text, Fields gives no parts when there is
  // only white space.
  EXPECT_EQ(Fields("   "), V{});
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left without overlap: the first "aa" becomes b and the third a is
  // left over.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  // An empty search text matches before each rune and once at the end, so two runes give three
  // dashes.
  EXPECT_EQ(ReplaceAll("hé", "", "-"), "-h-é-");
  EXPECT_TRUE(ContainsAny("hello", "xyzo"));
  EXPECT_TRUE(ContainsAny("prix €", "€$"));
  EXPECT_FALSE(ContainsAny("hello", ""));
  EXPECT_FALSE(ContainsAny("hello", "xyz"));
  auto cut = Cut("key=value=x", "=");
  EXPECT_TRUE(cut.found);
  EXPECT_EQ(cut.before, "key");
  EXPECT_EQ(cut.after, "value=x");
  // When nothing is found the whole text is in before, so callers must look at found to tell this
  // from a separator at the very end.
  EXPECT_FALSE(Cut("novalue", "=").found);
  EXPECT_EQ(Cut("novalue", "=").before, "novalue");
}

TEST(Text, QuoteMatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"café ñ 日本 😀", "\"café ñ 日本 😀\""},
      {"\u00A0", R"("\u00a0")"},
      {"\u00AD", R"("\u00ad")"},
      {"\u0085", R"("\u0085")"},
      {"\u200B\u2028\uFEFF", R"("\u200b\u2028\ufeff")"},
      {"\uE000", R"("\ue000")"},          // private use
      {"\u0378", R"("\u0378")"},          // unassigned
      {"\U000E0001", R"("\U000e0001")"},  // format character
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\uFFFD", "\"\uFFFD\""},
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, ParseNumbersWithGoErrors) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;  // empty: success
  };
  // Twenty nines followed by x is a range error, not a syntax error: the digits overflow 64 bits
  // before the x is reached. The negative limit is one larger in magnitude than the positive one,
  // so 9223372036854775808 is accepted only with a minus sign.
  const Case ints[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 0, R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1.5", 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"\xFF", 0, R"(strconv.ParseInt: parsing "\xff": invalid syntax)"},
  };
  for (const auto& c : ints) {
    if (c.err.empty()) {
      EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
      continue;
    }
    try {
      ParseInt(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
      bool range = c.err.ends_with("out of range");
      // Both causes are tested so that an error matching the two at once would fail.
      EXPECT_EQ(errors::Is(e, ErrRange), range) << c.in;
      EXPECT_EQ(errors::Is(e, ErrSyntax), !range) << c.in;
      const auto* num = errors::As<NumError>(e);
      // ASSERT leaves the test on null, which keeps the next lines from dereferencing it.
      ASSERT_NE(num, nullptr);
      EXPECT_EQ(num->func, "ParseInt");
      EXPECT_EQ(num->num, c.in);
    }
  }
}

TEST(Text, ParseUintAndBitSizes) {
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("4294967295", 10, 32), 4294967295u);
  EXPECT_EQ(ParseUint("ff", 16, 64), 255u);
  EXPECT_EQ(ParseInt("-2147483648", 10, 32), -2147483648LL);
  struct Case {
    std::string in;
    int bits;
    std::string err;
  };
  // The unsigned parser takes no sign at all, not even a plus. 4294967296 is one above the 32-bit
  // maximum accepted earlier in this test.
  const Case cases[] = {
      {"18446744073709551616", 64, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"4294967296", 32, R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"+1", 64, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 32, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"", 32, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    try {
      ParseUint(c.in, 10, c.bits);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
  try {
    // This is 2^31, which fits in the int64_t result but not in 32 signed bits, so the bit size
    // must set the limit.
    ParseInt("2147483648", 10, 32);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), R"(strconv.ParseInt: parsing "2147483648": value out of range)");
  }
}

TEST(Text, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f)) << f;
  // Only the listed spellings count: mixed case such as "tRUE" and a leading space are refused.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    try {
      ParseBool(bad);
      ADD_FAILURE() << bad;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
      EXPECT_TRUE(errors::Is(e, ErrSyntax));
    }
  }
}

}  // namespace
}  // namespace kestrune::platform::text
