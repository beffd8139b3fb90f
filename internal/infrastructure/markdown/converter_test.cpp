/*
 * Pins down what Converter writes for a stored body, first by exact comparison and then through an
 * outside Markdown renderer. Tables of HTML and wanted output go through md or js into expectAll,
 * which compares whole strings, so a changed blank line or escape fails a case. Link targets are
 * checked twice: safeHref directly, and expectSafeRendering, which runs the Markdown through cmark
 * and reads addresses back from both the rendered HTML and the JSON. The cmark tests need that
 * program installed, because the helper that starts it throws when it fails.
 */
#include "internal/infrastructure/markdown/converter.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/markdown/testsupport/judge.h"
#include "platform/json/json.h"

namespace kestrune::infrastructure::markdown {
namespace {

namespace article = domain::article;

// A new Converter for each call keeps one case from influencing the next.
std::string md(const std::string& body) { return Converter().Render(body, "markdown"); }
std::string js(const std::string& body) { return Converter().Render(body, "json"); }

// One conversion: the name is only the label in a failure message, and want is the entire output,
// including trailing spaces and newlines.
struct Case {
  std::string name;
  std::string body;
  std::string want;
};

// The plain function pointer lets one loop serve both md and js. EXPECT_EQ lets the loop go on
// after a mismatch, so one run reports every broken row.
void expectAll(const std::vector<Case>& cases, std::string (*render)(const std::string&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.body), c.want);
  }
}

// Block structure decides most of the spacing here. An image cannot stay inside a paragraph, so it
// splits it, and the alignment wrapper is then repeated around each text half but not around the
// image. Nested items are indented by the width of their parent's marker: two spaces under "- ",
// three under "1. ". Inside a list only items count, so a list or text placed directly in it is
// dropped.
TEST(Converter, Markdown) {
  // Delimiters grow with the content: code holding three backticks gets a fence of four, and a`b
  // gets two backticks on each side. Code that starts with a backtick also needs padding spaces,
  // or that backtick would join the delimiter. Line starts are escaped only where they would open
  // a block, so "1. no" becomes "1\. no" while "1.5 yes" stays.
  expectAll(
      {
          {"empty body", "", ""},
          {"heading and bold word", "<h2>Plan</h2><p>the <b>old</b> way</p>", "## Plan\n\nthe **old** way"},
          {"empty paragraph", "<p></p>", ""},
          {"empty heading", "<h2></h2>", "## "},
          {"text in the body", "Hello <b>world</b>", "Hello **world**"},
          {"blank between paragraphs", "<p>a</p>\n  <p>b</p>", "a\n\nb"},
          {"image inside a paragraph", "<p>one<img src=\"a.png\" alt=\"A\">two</p>", "one\n\n![A](a.png)\n\ntwo"},
          {"centred paragraph around an image",
           "<p style=\"color: red; TEXT-ALIGN : Center\">one<img src=\"a.png\">two</p>",
           "<div style=\"text-align: center\">\n\none\n\n</div>\n\n![](a.png)\n\n<div style=\"text-align: "
           "center\">\n\ntwo\n\n</div>"},
          {"left is the default", "<p style=\"text-align: left\">x</p>", "x"},
          {"image without source", "<p>one<img alt=\"A\">two</p>", "one\n\ntwo"},
          {"image then a space", "<p><img src=\"a.png\"> </p>", "![](a.png)\n\n "},
          {"br inside bold", "<p><b>a<br>b</b></p>", "**a**\\\n**b**"},
          {"br at the end", "<p>a<br></p>", "a\\\n"},
          {"script link", "<p><a href=\"javascript:alert(1)\">x</a></p>", "x"},
          {"trimmed relative link", "<p><a href=\"  /path/to  \">x</a></p>", "[x](/path/to)"},
          {"empty href", "<p><a href=\"\">x</a></p>", "x"},
          {"link in a link keeps the outer target", "<p><a href=\"/a\">x<span><a href=\"/b\">y</a></span></a></p>",
           "[x](/a)[y](/b)"},
          {"bold inside a link", "<p><a href=\"/a b\"><b>x</b></a></p>", "[**x**](/a%20b)"},
          {"bold then italic", "<p><b><i>x</i></b></p>", "***x***"},
          {"nested unordered list", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c"},
          {"nested ordered list", "<ol><li>a<ol><li>b</li></ol></li><li>c</li></ol>", "1. a\n   1. b\n2. c"},
          {"loose item", "<ul><li><p>a</p><p>b</p></li></ul>", "- a\n\n  b"},
          {"list directly in a list", "<ul><ul><li>x</li></ul><li>y</li>text</ul>", "- y"},
          {"start attribute ignored", "<ol start=\"5\"><li>a</li><li>b</li></ol>", "1. a\n2. b"},
          {"empty item", "<ul><li></li></ul>", "- "},
          {"code language", "<pre><code class=\"x language-sql\">SELECT 1\n</code></pre>", "```sql\nSELECT 1\n```"},
          {"code holding a fence", "<pre><code>a ``` b</code></pre>", "````\na ``` b\n````"},
          {"line starts escaped", "<p># no<br>- no<br>1. no<br>1.5 yes<br>===</p>",
           "\\# no\\\n\\- no\\\n1\\. no\\\n1.5 yes\\\n\\==="},
          {"markdown characters escaped", "<p>a*b_c`d[e]f&lt;g\\h</p>", "a\\*b\\_c\\`d\\[e\\]f\\<g\\\\h"},
          {"inline code with a backtick", "<p><code>a`b</code></p>", "``a`b``"},
          {"inline code at a backtick", "<p><code>`a</code></p>", "`` `a ``"},
          {"dropped elements", "<p>a<script>x</script><style>y</style><iframe>z</iframe>b</p>", "ab"},
          {"unwrapped elements", "<p><span>a</span><u>b</u></p>", "ab"},
          {"blockquote", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
          {"rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
          {"image alt and source", "<img src=\"a (1).png\" alt=\"x [y]\">", "![x \\[y\\]](a%20%281%29.png)"},
          {"table cells are paragraphs", "<table><tr><td>a</td><td>b</td></tr></table>", "a\n\nb"},
      },
      md);
}

// Neighbouring text with equal marks comes out as one run, which is why "a ", inline code "b" and
// " c" give the single text "a b c". A line break is a newline within its run rather than a node
// of its own, and an empty list item still takes its place as an empty array.
TEST(Converter, JSON) {
  expectAll(
      {
          {"empty body", "", "[]"},
          {"heading and bold word", "<h2>Plan</h2><p>the <b>old</b> way</p>",
           R"([{"type":"heading","level":2,"children":[{"type":"text","text":"Plan","marks":[]}]},)"
           R"({"type":"paragraph","children":[{"type":"text","text":"the ","marks":[]},)"
           R"({"type":"text","text":"old","marks":[{"type":"bold"}]},{"type":"text","text":" way","marks":[]}]}])"},
          {"empty paragraph", "<p></p>", R"([{"type":"paragraph","children":[]}])"},
          {"empty heading", "<h2></h2>", R"([{"type":"heading","level":2,"children":[]}])"},
          {"br inside bold", "<p><b>a<br>b</b></p>",
           R"([{"type":"paragraph","children":[{"type":"text","text":"a\nb","marks":[{"type":"bold"}]}]}])"},
          {"inline code is plain text", "<p>a <code>b</code> c</p>",
           R"([{"type":"paragraph","children":[{"type":"text","text":"a b c","marks":[]}]}])"},
          {"link and alignment", "<p style=\"text-align:right\"><a href=\"/x?a=1&amp;b=<2>\">x</a></p>",
           R"([{"type":"paragraph","align":"right","children":[{"type":"text","text":"x","marks":[{"type":"link","href":"/x?a=1&b=<2>"}]}]}])"},
          {"list, quote, code, image, rule",
           "<ul><li>a</li><li></li></ul><blockquote></blockquote><pre>x\n</pre><img src=\"i.png\"><hr>",
           R"([{"type":"list","ordered":false,"items":[[{"type":"paragraph","children":[{"type":"text","text":"a","marks":[]}]}],[]]},)"
           R"({"type":"blockquote","children":[]},{"type":"code","language":"","text":"x"},)"
           R"({"type":"image","src":"i.png","alt":""},{"type":"hr"}])"},
      },
      js);
}

// The html format returns even the script element and the handler attribute untouched. Format
// names are matched exactly, so a different case, an abbreviation or an empty string is refused.
TEST(Converter, HTMLIsReturnedAsStoredAndOtherFormatsAreRefused) {
  std::string body = "<p onclick=\"x()\">a<script>b</script></p>";
  EXPECT_EQ(Converter().Render(body, "html"), body);
  for (std::string format : {"", "HTML", "Markdown", "xml", "md"}) {
    SCOPED_TRACE(format);
    try {
      Converter().Render(body, format);
      // Without this line a format that was wrongly accepted would pass silently, since the
      // expectation in the catch block would not run.
      ADD_FAILURE() << "rendered";
    } catch (const platform::errors::Error& err) {
      EXPECT_TRUE(platform::errors::Is(err, article::ErrUnsupportedBodyFormat));
    }
  }
}

// Faults of the plain conversion rules that would let stored markup turn
// into live Markdown or break the output.
TEST(Converter, KeepsOutputInertWhereTheRulesAloneWouldNot) {
  // A backtick in the language would stop the fence from opening.
  EXPECT_EQ(md("<pre><code class=\"language-x`y<b>\">&lt;img src=x onerror=alert(1)&gt;</code></pre>"),
            "```xyb\n<img src=x onerror=alert(1)>\n```");
  // Characters such as the plus signs survive in the language, while the space that ends the class
  // name does not reach the fence line.
  EXPECT_EQ(md("<pre><code class=\"language-c++ \">x</code></pre>"), "```c++\nx\n```");
  // A line break inside a heading would end the heading.
  EXPECT_EQ(md("<h2>one<br>two</h2><p>x</p>"), "## one two\n\nx");
  // In a heading the break becomes a space inside the one bold span, whereas in a paragraph it
  // splits the bold into two spans.
  EXPECT_EQ(md("<h3><b>a<br>b</b></h3>"), "### **a b**");
}

// An accepted target comes back exactly as given, with the space in "/a b" unencoded, because
// percent-encoding belongs to the Markdown output. A refused one gives an empty string.
TEST(SafeHref, RefusesSchemesBrowsersWouldStillRun) {
  struct Row {
    std::string href;
    std::string want;
  };
  // A colon counts as a scheme's end only before any slash, question mark or hash, so
  // "../up?x=a:b" is kept while "page%3Aone" decodes to a scheme outside the accepted ones.
  // Decodings also combine: "javascript%26%2358;" becomes "javascript&#58;" and then
  // "javascript:".
  std::vector<Row> rows = {
      {"https://example.com/a b", "https://example.com/a b"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"tel:+123", "tel:+123"},
      {"#top", "#top"},
      {"//cdn.example.com/x", "//cdn.example.com/x"},
      {"../up?x=a:b", "../up?x=a:b"},
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)", ""},
      {"java\tscript:alert(1)", ""},
      {"java\nscript:alert(1)", ""},
      {"java script:alert(1)", ""},
      {"java\x01script:alert(1)", ""},
      {"data:text/html,x", ""},
      {"vbscript:x", ""},
      {":nothing", ""},
      {"/bad%zzescape", ""},
      {"   ", ""},
      // Judged again after each decoding a reader may still apply.
      {"javascript&#58;alert(1)", ""},
      {"javascript&colon;alert(1)", ""},
      {"&#x6A;avascript:alert(1)", ""},
      {"java&Tab;script:alert(1)", ""},
      {"&#1;javascript:alert(1)", ""},
      {"javascript&amp;amp;#58;alert(1)", ""},
      {"javascript%3Aalert(1)", ""},
      {"javascript%26%2358;alert(1)", ""},
      {"page%3Aone", ""},
      {[] {
         // Each decoding pass strips one "amp;", so nine passes leave "&#58;" and the tenth yields
         // the colon. The target has to be refused even at that depth.
         std::string deep = "javascript&";
         for (int i = 0; i < 9; ++i) deep += "amp;";
         return deep + "#58;x";
       }(),
       ""},
      {"/a?b=1&c=2&copy=3", "/a?b=1&c=2&copy=3"},
      {"/search?q=a%3Ab&amp;x", "/search?q=a%3Ab&amp;x"},
      {"https://example.com/a%20b#x&#58;y", "https://example.com/a%20b#x&#58;y"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.href);
    EXPECT_EQ(safeHref(r.href), r.want);
  }
}

namespace judge = testsupport;

// The attributes cmark renders for a body's Markdown, with no handler
// attribute and no address under a refused scheme among them.
std::vector<judge::Attribute> expectSafeRendering(const std::string& body) {
  // The body is converted to Markdown once for cmark and separately to JSON below. A body whose
  // link was dropped passes with an empty list, so callers that expect a link must check the
  // returned attributes themselves.
  std::string markdown = md(body);
  SCOPED_TRACE(markdown);
  std::vector<judge::Attribute> attrs = judge::RenderedAttributes(markdown);
  for (const auto& a : attrs) {
    EXPECT_FALSE(a.name.size() > 2 && a.name.starts_with("on")) << a.name;
    // Other attributes may hold script-like words as plain text, as the image alt texts in a later
    // test do.
    if (judge::AddressAttribute(a.name)) {
      EXPECT_FALSE(judge::RefusedScheme(a.value)) << a.name << "=" << a.value;
    }
  }
  // JSON carries addresses without Markdown escaping, so they are judged as they stand and after
  // one and two rounds of reference decoding.
  std::vector<std::string> addresses;
  judge::JSONAddresses(platform::json::Parse(js(body)), addresses);
  for (const auto& address : addresses) EXPECT_FALSE(judge::RefusedAfterDecoding(address)) << address;
  return attrs;
}

// The first match wins, and "(none)" tells a missing attribute from one with an empty value.
std::string attribute(const std::vector<judge::Attribute>& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.name == name) return a.value;
  }
  return "(none)";
}

TEST(Converter, NoAttackLeadsCmarkToARefusedScheme) {
  // The judge sees through what a careless conversion writes.
  for (std::string markdown :
       {"[x](javascript&#58;alert%281%29)", R"b(![a\\](javascript:alert(1))](x))b", "[x](JaVaScRiPt&colon;1)"}) {
    // One refused attribute is enough for each sample. If the judge missed these, the checks on
    // the attack bodies could pass without proving anything.
    bool refused = false;
    for (const auto& a : judge::RenderedAttributes(markdown)) refused = refused || judge::RefusedScheme(a.value);
    EXPECT_TRUE(refused) << markdown;
  }
  for (const auto& attack : judge::Attacks()) {
    SCOPED_TRACE(attack.name);
    expectSafeRendering(attack.body);
  }
  // Texts that try to close their brackets early stay whole.
  auto image = expectSafeRendering(R"b(<img src="x" alt="a\](javascript:alert(1))">)b");
  EXPECT_EQ(attribute(image, "src"), "x");
  EXPECT_EQ(attribute(image, "alt"), R"b(a\](javascript:alert(1)))b");
  auto coded = expectSafeRendering(R"b(<img src="x" alt="`](javascript:alert(1))`">)b");
  // The backticks must reappear in the alt text. Had they opened a code span, cmark would have
  // removed them.
  EXPECT_EQ(attribute(coded, "alt"), "`](javascript:alert(1))`");
  auto link = expectSafeRendering(R"b(<p><a href="/ok">a\](javascript:alert(1))</a></p>)b");
  EXPECT_EQ(attribute(link, "href"), "/ok");
}

TEST(Converter, OrdinaryLinksComeOutOfCmarkAsTheyWentIn) {
  for (const auto& link : judge::OrdinaryLinks()) {
    SCOPED_TRACE(link.body);
    auto attrs = expectSafeRendering(link.body);
    std::string name = link.body.starts_with("<img") ? "src" : "href";
    EXPECT_EQ(attribute(attrs, name), link.address);
    std::vector<std::string> addresses;
    judge::JSONAddresses(platform::json::Parse(js(link.body)), addresses);
    // Comparing the whole list also proves that the JSON holds no second address.
    EXPECT_EQ(addresses, std::vector<std::string>{link.address});
  }
}

// Parentheses in an address are percent-encoded, since a bare one could end the target early. A
// refused image writes nothing, yet still splits its paragraph in two.
TEST(Converter, LinkAndImageMarkdownEscapesWhatARendererWouldDecode) {
  expectAll(
      {
          {"ampersand in a query", R"b(<p><a href="/a?b=1&amp;c=2">x</a></p>)b", "[x](/a?b=1&amp;c=2)"},
          {"backslash", R"b(<p><a href="/a\b">x</a></p>)b", R"([x](/a\\b))"},
          {"image source and text", R"b(<img src="/i.png?a=1&amp;b=(2)" alt="a\]*_`<b">)b",
           R"(![a\\\]\*\_\`\<b](/i.png?a=1&amp;b=%282%29))"},
          {"refused image source adds nothing", R"b(<p>a<img src="data:image/png;base64,AAAA">b</p>)b", "a\n\nb"},
      },
      md);
}

TEST(Converter, DeepNestingKeepsItsTextWithoutExhaustingTheStack) {
  // Builds balanced markup: depth opening tags, the inner text, then as many closing tags.
  auto nested = [](std::string_view open, std::string_view close, int depth, std::string_view inner) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += open;
    body += inner;
    for (int i = 0; i < depth; ++i) body += close;
    return body;
  };
  // Far deeper than any stack allows one frame per level. (The parser's own
  // repairs cost time that grows with the square of the depth for
  // formatting and block elements, so those are nested less deeply.)
  EXPECT_EQ(md(nested("<span>", "</span>", 200000, "deep")), "deep");
  // Repeating a mark that is already active adds nothing, so 2000 levels collapse into one pair of
  // delimiters.
  EXPECT_EQ(md(nested("<b><i>", "</i></b>", 2000, "deep")), "***deep***");
  std::string quotes = nested("<blockquote>", "</blockquote>", 3000, "q");
  EXPECT_NE(md(quotes).find('q'), std::string::npos);
  // The quotation marks matter, because the type name "blockquote" contains a q of its own.
  EXPECT_NE(js(quotes).find("\"q\""), std::string::npos);
  std::string lists = nested("<ul><li>", "</li></ul>", 2000, "item");
  EXPECT_NE(md(lists).find("item"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::infrastructure::markdown
