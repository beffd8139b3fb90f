/*
 * Pins down the exact bytes, values and error texts that the JSON writer, the lenient and strict
 * parsers and Value produce. Most tests walk a table of inputs and wanted results, naming the
 * failing case in the message; a wanted error is caught and its text compared, and where an
 * exception is due, a plain return is reported as a failure. Author and Page are sample records
 * whose WriteJSON drives Writer through Marshal. The strict tests parse the same text with both
 * parsers, so that accepted input must give equal values. OnSmallStack runs the deepest documents
 * on a thread with little stack. The tests share no state and can run in any order.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/json/strict.h"

namespace kestrune::platform::json {
namespace {

// Expected texts below are what Go's encoding/json writes for the same input.

TEST(JSONEncode, StringsLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"back\\slash \"quote\" /slash", R"("back\\slash \"quote\" /slash")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"é😀\uFEFF\u0085", "\"é😀\uFEFF\u0085\""},
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.want;
}

// Long plain runs are scanned in blocks: an escape must be found at every
// position of a block and in the tail after the last whole block.
TEST(JSONEncode, SpecialBytesAtEveryOffset) {
  // escaped is the output with HTML escaping on, unescapedHTML with it off; the two differ for <
  // and & alone.
  struct Case {
    std::string special, escaped, unescapedHTML;
  };
  // "é" is the multi-byte character that must pass through untouched, while U+2028, also
  // multi-byte, must be escaped in both modes. Together they show that a byte above 0x7f cannot be
  // judged without decoding the sequence.
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\x01'), "\\u0001", "\\u0001"},
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {"é", "é", "é"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\u2028", "\\u2028", "\\u2028"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 40; ++at) {
      // The padding adds up to 40 bytes whatever the offset, so only the position of the special
      // bytes changes. With at = 3 the input is three a's, the special bytes and 37 b's; at 0 they
      // open the string and at 40 they close it. Different letters on the two sides reveal bytes
      // that were dropped or copied twice.
      std::string in = std::string(at, 'a') + c.special + std::string(40 - at, 'b');
      std::string html, plain;
      AppendQuotedString(html, in, true);
      AppendQuotedString(plain, in, false);
      EXPECT_EQ(html, '"' + std::string(at, 'a') + c.escaped + std::string(40 - at, 'b') + '"') << at;
      EXPECT_EQ(plain, '"' + std::string(at, 'a') + c.unescapedHTML + std::string(40 - at, 'b') + '"') << at;
    }
  }
}

TEST(JSONEncode, FloatsLikeGo) {
  struct Case {
    double in;
    const char* want;
  };
  // Both switches between notations are tested on each side: 1e-6 is still written as 0.000001 but
  // 9.99e-7 takes an exponent, and 999999999999999900000 is written out while 1e21 becomes 1e+21.
  // Negative exponents carry no padding zero (1e-7, not 1e-07) and positive ones keep their plus
  // sign. 5e-324 and max() are the smallest and largest positive doubles.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.14159, "3.14159"},
      {12345.678, "12345.678"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.23e-7, "1.23e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;

  struct Bad {
    double in;
    const char* err;
  };
  // JSON has no spelling for these three, so formatting has to throw. The sign of an infinity is
  // part of the text.
  const Bad bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& b : bad) {
    try {
      FormatFloat(b.in);
      // Reached only when FormatFloat returned instead of throwing.
      ADD_FAILURE() << b.err;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), b.err);
    }
  }
}

// A sample record that sets optional members beside plain ones: bio, tags and deleted are null
// when unset, whereas links, a plain vector, is [] when empty.
struct Author {
  uint32_t id = 0;
  std::string name;
  std::optional<std::string> bio;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> links;
  timeutil::Time created;
  std::optional<timeutil::Time> deleted;
  double score = 0;
  bool active = false;

  // The order of these calls is the order of members in the output; Writer does not sort what a
  // record writes, so moving a line changes the bytes the tests expect.
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Field("id", id);
    w.Field("name", name);
    w.Field("bio", bio);
    w.StringList("tags", tags);
    w.StringList("links", links);
    w.Field("created_at", created);
    w.Field("deleted_at", deleted);
    w.Field("score", score);
    w.Field("active", active);
    w.EndObject();
  }
};

TEST(JSONEncode, RecordsInDeclaredOrder) {
  Author a;
  a.id = 7;
  a.name = "Ann <admin>";
  // A default timeutil::Time is written as the first instant of year 1, not as null; only the
  // empty optional deleted gives null.
  EXPECT_EQ(Marshal(a), R"({"id":7,"name":"Ann \u003cadmin\u003e","bio":null,"tags":null,"links":[],)"
                        R"("created_at":"0001-01-01T00:00:00Z","deleted_at":null,"score":0,"active":false})");
  // An optional that holds an empty string or an empty list is present, so it is written as "" or
  // [] and no longer as null.
  a.bio = "";
  a.tags = std::vector<std::string>{};
  a.links = {"x", "y"};
  // The last argument is nanoseconds: 100000000 is a tenth of a second, written as .1 with the
  // trailing zeros dropped.
  a.created = timeutil::Time::FromCivil(2024, 5, 6, 7, 8, 9, 100000000);
  // The Unix epoch is a real time here and must not be mistaken for an unset one.
  a.deleted = timeutil::Time::FromUnix(0);
  a.score = 0.5;
  a.active = true;
  EXPECT_EQ(Marshal(a),
            R"({"id":7,"name":"Ann \u003cadmin\u003e","bio":"","tags":[],"links":["x","y"],)"
            R"("created_at":"2024-05-06T07:08:09.1Z","deleted_at":"1970-01-01T00:00:00Z","score":0.5,"active":true})");
}

// Covers the members that go through the generic Field and Writer::Any: lists of records, maps,
// optional containers and a small integer type.
struct Page {
  std::vector<Author> items;
  std::optional<std::vector<Author>> extra;
  std::map<std::string, int> counts;
  std::optional<std::map<std::string, std::string>> labels;
  // No Field overload takes int16_t itself, so the template is an exact match and beats promotion
  // to int; Any then sends the value to Int because the type is signed.
  int16_t small = -3;
  // Going through a std::vector<bool> can yield proxy objects instead of bool. Any casts each item
  // to the vector's value_type first, so these come out as true and false.
  std::vector<bool> flags{true, false};

  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Field("items", items);
    w.Field("extra", extra);
    w.Field("counts", counts);
    w.Field("labels", labels);
    w.Field("small", small);
    w.Field("flags", flags);
    w.EndObject();
  }
};

TEST(JSONEncode, ListsMapsAndNestedRecords) {
  Page p;
  EXPECT_EQ(Marshal(p), R"({"items":[],"extra":null,"counts":{},"labels":null,"small":-3,"flags":[true,false]})");
  Author a;
  a.id = 1;
  a.name = "x";
  p.items = {a};
  p.extra = std::vector<Author>{};
  // The map orders its keys by byte, so "B" (0x42) comes before "a" (0x61) and "b", whatever order
  // they are listed in here.
  p.counts = {{"b", 2}, {"a", 1}, {"B", 0}};
  p.labels = std::map<std::string, std::string>{{"k", "<v>"}};
  // Marshal(a) is spliced in to require that a record inside a list is written with the same bytes
  // as on its own.
  std::string want =
      R"({"items":[)" + Marshal(a) +
      R"(],"extra":[],"counts":{"B":0,"a":1,"b":2},"labels":{"k":"\u003cv\u003e"},"small":-3,"flags":[true,false]})";
  EXPECT_EQ(Marshal(p), want);
  // A list needs no record around it: Any recurses from the vector to the optional to the string,
  // and an empty optional inside a list still takes its place as null.
  EXPECT_EQ(Marshal(std::vector<std::optional<std::string>>{"a", std::nullopt}), R"(["a",null])");
}

TEST(JSONEncode, NestingIntegersAndRaw) {
  Writer w;
  w.BeginArray();
  // The extremes of both integer types would lose digits if they passed through a double, so Int
  // and Uint have to write them exactly.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  // Empty containers as siblings test the comma state kept per open container: closing [] must
  // leave the outer list knowing that it already has a member, so that {} and null each get a
  // comma.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.Key("raw");
  // Raw text counts as the value of the key before it, so it gets no comma of its own and the
  // object can be closed right after it.
  w.Raw(R"({"pre":"made"})");
  w.EndObject();
  w.String("end");
  w.EndArray();
  EXPECT_EQ(w.str(), R"([-9223372036854775808,18446744073709551615,{"list":[[],{},null],"raw":{"pre":"made"}},"end"])");
}

TEST(JSONEncode, ValuesSortKeysByByte) {
  // The keys are given out of order; output follows byte order, with the empty key first and "é"
  // last because its first UTF-8 byte, 0xc3, is above any ASCII letter.
  Object obj{{"b", Value(1)},
             {"a", Value(Array{Value(true), Value(), Value("x")})},
             {"B", Value(2.5)},
             {"é", Value(Object{})},
             {"", Value("empty")}};
  EXPECT_EQ(Marshal(Value(obj)), R"({"":"empty","B":2.5,"a":[true,null,"x"],"b":1,"é":{}})");
  EXPECT_EQ(Marshal(Value(Array{})), "[]");
  EXPECT_EQ(Marshal(Value()), "null");
  EXPECT_EQ(Marshal(Value("<&>")), R"("\u003c\u0026\u003e")");
}

TEST(JSONEncode, Indent) {
  // The string under "e" holds brackets, braces and escaped quotes. Indent has to skip over string
  // contents, since treating one of those as structure would break the line inside the text.
  Value v = Parse(R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x [y] {z} \"q\""}})");
  EXPECT_EQ(MarshalIndent(v, "", "  "),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": \"x [y] {z} "
            "\\\"q\\\"\"\n  }\n}");
  // The prefix starts every line but the first, and the indent follows it: the member line begins
  // with > and one tab, the closing brace with > alone.
  EXPECT_EQ(Indent(R"({"a":1})", ">", "\t"), "{\n>\t\"a\": 1\n>}");
  EXPECT_EQ(Indent("3", "", "  "), "3");
}

TEST(JSONParse, Documents) {
  Value v = Parse(
      " {\"name\":\"Ann\",\"n\":1.5e2,\"neg\":-0,\"ok\":true,\"no\":false,\"nil\":null,"
      "\"list\":[1,\"two\",[],{}],\"dup\":1,\"dup\":2} \n");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Find("name")->AsString(), "Ann");
  EXPECT_EQ(v.Find("n")->AsNumber(), 150);
  // -0 and 0 compare equal, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(v.Find("neg")->AsNumber()));
  EXPECT_TRUE(v.Find("ok")->AsBool());
  EXPECT_FALSE(v.Find("no")->AsBool());
  EXPECT_TRUE(v.Find("nil")->IsNull());
  EXPECT_EQ(v.Find("dup")->AsNumber(), 2);  // the last one wins
  EXPECT_EQ(v.Find("list")->AsArray().size(), 4u);
  EXPECT_EQ(v.Find("missing"), nullptr);
  // Writing back normalises the text: keys are sorted, "dup" appears once with its last value, and
  // 1.5e2 becomes 150.
  EXPECT_EQ(Marshal(v),
            R"({"dup":2,"list":[1,"two",[],{}],"n":150,"name":"Ann","neg":-0,"nil":null,"no":false,"ok":true})");
  EXPECT_EQ(Parse("1e-400").AsNumber(), 0);  // underflow rounds to zero
  // This integer is above 2^53 and has no exact double; the parser must round it to the same
  // double as the C++ literal.
  EXPECT_EQ(Parse("12345678901234567890").AsNumber(), 12345678901234567890.0);
}

TEST(JSONParse, StringsDecodeLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("\u00e9\ud83d\ude00")", "é😀"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\udc00x")", "\uFFFDx"},
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\x7f\"", "\x7f"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in).AsString(), c.want) << c.in;
}

// Text from outside: what the lenient parse repairs or keeps, the strict one
// refuses, in keys as in values; everything valid reads the same in both.
TEST(JSONParse, StrictStringsRefuseWhatADatabaseWouldNot) {
  struct Case {
    std::string name, in;
    bool refused;
  };
  // The overlong forms spell a slash in more bytes than it needs, and \xf4\x90\x80\x80 would be
  // U+110000, one past the last code point. The U+FFFD case must be accepted: strict parsing
  // cannot simply look for U+FFFD in the decoded text, because the sender may have written it.
  const Case cases[] = {
      {"NUL escape", R"({"title":"a\u0000bcd"})", true},
      {"NUL escape in a key", R"({"a\u0000":1})", true},
      {"high surrogate alone", R"(["\ud800"])", true},
      {"high surrogate before a letter", R"(["\ud800\u0041"])", true},
      {"low surrogate alone", R"(["\udc00x"])", true},
      {"overlong slash", "[\"\xc0\xaf\"]", true},
      {"overlong three bytes", "[\"\xe0\x80\xaf\"]", true},
      {"encoded surrogate", "[\"\xed\xa0\x80\"]", true},
      {"lone continuation byte", "[\"a\x80z\"]", true},
      {"truncated sequence", "[\"\xe2\x82\"]", true},
      {"past U+10FFFF", "[\"\xf4\x90\x80\x80\"]", true},
      {"invalid byte in a key", "{\"\xff\":1}", true},
      {"surrogate pair", R"(["\ud83d\ude00"])", false},
      {"four-byte form", "[\"\xf0\x9f\x98\x80\"]", false},
      {"highest code point", "[\"\xf4\x8f\xbf\xbf\"]", false},
      {"U+FFFD itself", R"(["\ufffd"])", false},
      {"other control escapes", R"(["\u0001\t"])", false},
  };
  for (const auto& c : cases) {
    // Parsed outside the try block on purpose: the lenient parser has to accept even the refused
    // inputs, and an exception here fails the test.
    const Value lenient = Parse(c.in);
    for (bool firstValueOnly : {false, true}) {
      try {
        const Value strict = ParseStrict(c.in, firstValueOnly);
        // Getting this far means ParseStrict accepted the text, so a case marked refused fails
        // here.
        EXPECT_FALSE(c.refused) << c.name;
        EXPECT_EQ(strict, lenient) << c.name;
      } catch (const errors::Error& e) {
        EXPECT_TRUE(c.refused) << c.name << ": " << e.Text();
        EXPECT_TRUE(errors::Is(e, ErrSyntax)) << c.name;
      }
    }
  }
}

// Request bodies name each member of an object once, compared as records
// match members to fields (without regard to letter case), at any depth;
// the lenient parse keeps reading them as before.
TEST(JSONParse, StrictObjectsNameEachMemberOnce) {
  struct Case {
    std::string name, in;
    bool refused;
  };
  // Keys are compared after escapes are decoded and under simple case folding, where the Kelvin
  // sign equals k and long s equals s, but U+0130 does not equal i. The seen keys belong to one
  // object: siblings and nested objects may reuse a name, yet after a nested object closes, the
  // outer object's keys must still be remembered, as in "a", "c", "A".
  const Case cases[] = {
      {"the same key twice", R"({"title":"a","body":"x","title":"b"})", true},
      {"the same value twice", R"({"title":"a","title":"a"})", true},
      {"two letter cases", R"({"Title":"a","title":"b"})", true},
      {"an escape that spells the same key", R"({"ab":1,"a\u0062":2})", true},
      {"Kelvin sign and k", "{\"k\":1,\"\xe2\x84\xaa\":2}", true},
      {"long s and S", "{\"S\":1,\"\xc5\xbf\":2}", true},
      {"the empty key twice", R"({"":1,"":2})", true},
      {"twice in a nested object", R"({"a":{"x":1,"x":2}})", true},
      {"twice deep inside arrays", R"([[[{"a":1,"b":{"c":[{"d":1,"D":2}]}}]]])", true},
      {"twice after a nested object", R"({"a":{"b":1},"c":2,"A":3})", true},
      {"one key in two objects", R"([{"x":1},{"x":2}])", false},
      {"one key in sibling objects", R"({"a":{"x":1},"b":{"x":2}})", false},
      {"one key at two depths", R"({"x":1,"y":{"x":2}})", false},
      {"dotted and dotless i stay apart", "{\"i\":1,\"\xc4\xb0\":2}", false},
      {"keys that only begin alike", R"({"title":"a","titles":"b"})", false},
  };
  for (const auto& c : cases) {
    const Value lenient = Parse(c.in);
    for (bool firstValueOnly : {false, true}) {
      try {
        const Value strict = ParseStrict(c.in, firstValueOnly);
        EXPECT_FALSE(c.refused) << c.name;
        EXPECT_EQ(strict, lenient) << c.name;
      } catch (const errors::Error& e) {
        EXPECT_TRUE(c.refused) << c.name << ": " << e.Text();
        EXPECT_TRUE(errors::Is(e, ErrSyntax)) << c.name;
      }
    }
  }
  // The lenient parse keeps the last value of a key and every spelling.
  const Value lenient = Parse(R"({"title":"a","Title":"b","title":"c"})");
  // Three members in the text leave two in the map: the second "title" replaces the first, while
  // "Title" is a different key.
  EXPECT_EQ(lenient.AsObject().size(), 2u);
  EXPECT_EQ(lenient.Find("title")->AsString(), "c");
  EXPECT_EQ(lenient.Find("Title")->AsString(), "b");
  try {
    (void)ParseStrict(R"({"title":"a","Title":"b"})");
    ADD_FAILURE() << "a key twice was read";
  } catch (const errors::Error& e) {
    // The error quotes the later key as it was spelled, not the first one it collides with.
    EXPECT_EQ(e.Text(), "duplicate key \"Title\" in object");
  }
}

TEST(JSONParse, ErrorsLikeGo) {
  struct Case {
    std::string in, err;
  };
  // An empty err marks input that must parse. The offending byte is shown as the code point of the
  // same number, so \xff prints as 'ÿ' and of \xc3\xa9 only the first byte is named. In "01" the
  // number ends after the zero, which makes the 1 stray text after the value. The 10001 brackets
  // go one level past the permitted depth.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      // A value cut short is judged with a space appended, as Go does.
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1", ""},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\xc3\xa9", "invalid character 'Ã' looking for beginning of value"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1e999]", "json: cannot unmarshal number -1e999 into Go value of type float64"},
      {std::string(10001, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    if (c.err.empty()) {
      EXPECT_NO_THROW(Parse(c.in)) << c.in;
      continue;
    }
    try {
      Parse(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err) << c.in;
      // The overflow and depth errors must match ErrSyntax too, so a caller can test for one error
      // whatever went wrong.
      EXPECT_TRUE(errors::Is(e, ErrSyntax)) << c.in;
    }
  }
  try {
    Parse("[1, x]");
  } catch (const errors::Error& e) {
    const auto* se = errors::As<SyntaxError>(e);
    ASSERT_NE(se, nullptr);
    // The offset includes the offending byte: in "[1, x]" the x is the fifth byte read.
    EXPECT_EQ(se->offset, 5);
  }
  // The deepest document allowed is parsed and written back without
  // exhausting the stack.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // 10000 levels pass where the table above has 10001 refused, which fixes the limit from both
  // sides.
  EXPECT_EQ(Marshal(Parse(deep)), deep);
}

TEST(JSONParse, FirstValueOnly) {
  struct Case {
    std::string in;
    std::string value;  // marshalled result, or the error text
    bool ok;
  };
  // What follows the first value is not examined, so "123abc" gives 123. Input that stops inside a
  // value reports "unexpected EOF" even for "12.", where a whole-document parse would complain
  // about a space after the decimal point.
  const Case cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})", true},
      {R"({"a":1}{"b":2})", R"({"a":1})", true},
      {R"( [1,2]])", "[1,2]", true},
      {"123abc", "123", true},
      {"123", "123", true},
      {R"("str"x)", R"("str")", true},
      {"true false", "true", true},
      {"", "EOF", false},
      {" \n\t", "EOF", false},
      {R"({"a":)", "unexpected EOF", false},
      {"12.", "unexpected EOF", false},
      {"x", "invalid character 'x' looking for beginning of value", false},
      {R"({"a" 1} x)", "invalid character '1' after object key", false},
  };
  for (const auto& c : cases) {
    try {
      Value v = Parse(c.in, true);
      EXPECT_TRUE(c.ok) << c.in;
      EXPECT_EQ(Marshal(v), c.value) << c.in;
    } catch (const errors::Error& e) {
      EXPECT_FALSE(c.ok) << c.in << ": " << e.Text();
      EXPECT_EQ(e.Text(), c.value) << c.in;
      EXPECT_TRUE(errors::Is(e, ErrSyntax));
      // ErrEOF is reserved for input without any value, so a reader can tell a finished stream
      // from a truncated one; both still match ErrSyntax.
      EXPECT_EQ(errors::Is(e, ErrEOF), c.value == "EOF");
    }
  }
}

TEST(JSONValue, NumbersAreFloat64AndEqualityIsDeep) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Parse("1"), Parse("1.0"));
  EXPECT_EQ(Parse(R"({"a":[1,{"b":null}]})"), Parse(R"({ "a" : [1.0, {"b": null}] })"));
  EXPECT_NE(Parse(R"({"a":[1]})"), Parse(R"({"a":[2]})"));
  // Values of different kinds are never equal here, even when they look alike: no conversion takes
  // place between text and number, or between null and false.
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_EQ(Value(int64_t{-3}).AsNumber(), -3);
}

TEST(JSONValue, CopiesShareUntilWritten) {
  Value a = Parse(R"({"list":[1,2]})");
  Value b = a;
  // Copy on write has to work at both levels. MutableObject gives b its own map, but the list
  // inside is still shared with a until MutableArray separates that too; without the second step
  // the 3 would show up in a as well.
  b.MutableObject()["list"].MutableArray().push_back(Value(3));
  b.MutableObject()["new"] = Value("x");
  EXPECT_EQ(Marshal(a), R"({"list":[1,2]})");
  EXPECT_EQ(Marshal(b), R"({"list":[1,2,3],"new":"x"})");
}

TEST(JSONValue, WrongAccessorThrows) {
  Value v("text");
  EXPECT_THROW(v.AsNumber(), errors::Error);
  EXPECT_THROW(v.AsArray(), errors::Error);
  EXPECT_THROW(v.MutableObject(), errors::Error);
  EXPECT_THROW(Value().AsBool(), errors::Error);
  // Lookups differ from the accessors: on a value that is not an object they return nullptr
  // instead of throwing.
  EXPECT_EQ(v.Find("x"), nullptr);
  EXPECT_EQ(v.FindFold("x"), nullptr);
}

TEST(JSONValue, FindFoldLikeGoFieldMatching) {
  Value v = Parse(R"({"Name":1,"name":2,"TITLE":3,"status":4,"kind":5})");
  struct Case {
    const char* key;
    double want;  // 0: absent
  };
  // "NAME" matches two keys by folding and gets "Name", because N sorts before n in the map. The
  // exact match for "name" wins even though "Name" comes first.
  const Case cases[] = {
      {"name", 2},                      // exact match wins
      {"Name", 1},                      // exact match wins
      {"NAME", 1},                      // first folded match in key order
      {"title", 3},     {"ſtatus", 4},  // long s folds to s
      {"\u212Aind", 5},                 // Kelvin sign folds to k
      {"nam", 0},
  };
  for (const auto& c : cases) {
    const Value* got = v.FindFold(c.key);
    if (c.want == 0) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(got->AsNumber(), c.want) << c.key;
    }
  }
}

}  // namespace
}  // namespace kestrune::platform::json

namespace kestrune::platform::json {
namespace {

// Runs fn on a thread with a small stack, the way a worker with a modest
// stack would meet the value: anything recursive per nesting level fails.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 512 KiB spread over about 10000 levels leaves roughly 50 bytes a level, too little for a call
  // frame per level in any ordinary recursive walk.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // Only the address of fn is handed over; that is sound because the join below waits for the
  // thread before fn can go out of scope. pthread takes a plain void*, hence the const_cast, and
  // body restores the const.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JSONValue, TheDeepestDocumentParsesComparesWritesAndGoesAwayOnASmallStack) {
  struct Case {
    std::string name, open, close;
  };
  const Case cases[] = {
      {"arrays", "[", "]"},
      {"objects", R"({"a":)", "}"},
  };
  for (const auto& c : cases) {
    std::string doc;
    // 9999 containers around a single number, just inside the parser's depth limit.
    for (int i = 0; i < 9999; ++i) doc += c.open;
    doc += "1";
    for (int i = 0; i < 9999; ++i) doc += c.close;
    OnSmallStack([&] {
      Value v = Parse(doc);
      Value copy = Parse(doc);
      EXPECT_TRUE(v == copy) << c.name;
      // The text has no white space and one key per object, so it is already in the form Marshal
      // writes and must come back unchanged.
      EXPECT_EQ(Marshal(v), doc) << c.name;
      // One leaf differs at the bottom.
      std::string other = doc;
      // Neither the brackets nor the key contain a 1, so find lands on the innermost number; the
      // comparison must go through every level before it sees the difference.
      other[other.find('1')] = '2';
      EXPECT_FALSE(v == Parse(other)) << c.name;
      // Replacing a deep value by assignment takes it apart the same way.
      copy = Value(nullptr);
    });
  }
}

TEST(JSONEncode, DrainedPiecesMakeTheSameDocument) {
  // Pieces end where an object or array ends, once they reach the size.
  Writer w;
  std::vector<std::string> pieces;
  // Each object is 17 bytes long, above the threshold of 10, so a piece leaves at every EndObject.
  w.DrainEvery(10, [&](std::string&& piece) { pieces.push_back(std::move(piece)); });
  w.BeginArray();
  for (int i = 0; i < 4; ++i) {
    w.BeginObject();
    w.Field("name", std::string("item-") + std::to_string(i));
    w.EndObject();
  }
  w.EndArray();
  std::string rest = w.Take();
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], R"([{"name":"item-0"})");
  // Later pieces begin with the comma: whether one is due is remembered by the writer, not read
  // from the buffer, which the drain has emptied.
  EXPECT_EQ(pieces[3], R"(,{"name":"item-3"})");
  // The closing bracket alone is below the threshold, so it stays in the buffer; a caller who
  // skips Take loses the end of the document.
  EXPECT_EQ(rest, "]");
  std::string joined;
  for (const auto& p : pieces) joined += p;
  joined += rest;
  EXPECT_EQ(joined, R"([{"name":"item-0"},{"name":"item-1"},{"name":"item-2"},{"name":"item-3"}])");
}

}  // namespace
}  // namespace kestrune::platform::json
