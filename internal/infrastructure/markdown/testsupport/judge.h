#pragma once
// Test-only: Debian's cmark as the outside judge of the Markdown that
// article bodies convert to, a table of bodies that try to smuggle a script
// or data address past the converter, and ordinary links that must come out
// as they went in. The judge reads addresses as a browser does and knows
// nothing of the converter's own checks.
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "testsupport/process.h"

namespace kestrune::infrastructure::markdown::testsupport {

// Every attribute value of the HTML that `cmark --unsafe` makes of markdown
// (raw HTML passes through, so a converter letting any out would show),
// decoded as a browser decodes an attribute, with its name.
struct Attribute {
  std::string name;
  std::string value;
};

// The character references that cmark writes, and the few named ones that
// spell a scheme; numeric ones of any value. Only what a scheme can be
// spelt with matters here, so anything beyond ASCII becomes "?".
inline std::string DecodeAttribute(std::string_view s) {
  static const std::pair<std::string_view, char> named[] = {
      {"amp", '&'},   {"lt", '<'},    {"gt", '>'},   {"quot", '"'},
      {"apos", '\''}, {"colon", ':'}, {"Tab", '\t'}, {"NewLine", '\n'},
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string ref(s.substr(i + 1, semi - i - 1));
    std::optional<char> decoded;
    for (const auto& [name, ch] : named) {
      if (ref == name) decoded = ch;
    }
    if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      char* end = nullptr;
      unsigned long code = std::strtoul(ref.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
      if (*end == '\0' && end != ref.c_str() + (hex ? 2 : 1)) decoded = code < 0x80 ? static_cast<char>(code) : '?';
    }
    if (!decoded) {
      out += s[i];
      continue;
    }
    out += *decoded;
    i = semi;
  }
  return out;
}

inline std::vector<Attribute> RenderedAttributes(const std::string& markdown) {
  kestrune::testsupport::ProcessOptions o;
  o.args = {"--unsafe"};
  o.input = markdown;
  o.timeout = std::chrono::milliseconds(60000);
  auto result = kestrune::testsupport::RunProcess("/usr/bin/cmark", o);
  if (result.status != 0) throw std::runtime_error("cmark failed (scripts/install-deps installs it): " + result.err);
  std::vector<Attribute> out;
  static const RE2 tag(R"((<[A-Za-z][^>]*>))");
  static const RE2 attribute(R"re(([A-Za-z_:][-A-Za-z0-9_:.]*)\s*=\s*("[^"]*"|'[^']*'|[^\s"'=<>`]+))re");
  re2::StringPiece html(result.out);
  std::string inside;
  while (RE2::FindAndConsume(&html, tag, &inside)) {
    re2::StringPiece rest(inside);
    std::string name, v;
    while (RE2::FindAndConsume(&rest, attribute, &name, &v)) {
      if (v.front() == '"' || v.front() == '\'') v = v.substr(1, v.size() - 2);
      out.push_back({name, DecodeAttribute(v)});
    }
  }
  return out;
}

// The scheme a browser finds in an address, lower-cased, or "" for a
// relative one: leading and trailing control characters and spaces are
// dropped and tabs and line breaks ignored before it looks.
inline std::string BrowserScheme(std::string_view address) {
  std::string t;
  for (char ch : address) {
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (t.empty() && static_cast<unsigned char>(ch) <= 0x20) continue;
    t += ch;
  }
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c != ':' || i == 0) return "";
    std::string scheme = t.substr(0, i);
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return scheme;
  }
  return "";
}

inline bool RefusedScheme(std::string_view address) {
  std::string s = BrowserScheme(address);
  return !(s.empty() || s == "http" || s == "https" || s == "mailto" || s == "tel");
}

// The attributes through which a document loads or runs an address.
inline bool AddressAttribute(std::string_view name) {
  for (std::string_view n : {"href", "src", "srcset", "action", "formaction", "poster", "data", "background",
                             "xlink:href", "ping", "cite"}) {
    if (name == n) return true;
  }
  return false;
}

// The "href" and "src" values anywhere in the converter's JSON output.
inline void JSONAddresses(const platform::json::Value& v, std::vector<std::string>& out) {
  if (v.IsArray()) {
    for (const auto& e : v.AsArray()) JSONAddresses(e, out);
  } else if (v.IsObject()) {
    for (const auto& [key, e] : v.AsObject()) {
      if ((key == "href" || key == "src") && e.IsString()) out.push_back(e.AsString());
      JSONAddresses(e, out);
    }
  }
}

// Whether an address from JSON leads to a refused scheme as it is or after
// the one or two rounds of reference decoding a page template may apply.
inline bool RefusedAfterDecoding(const std::string& address) {
  std::string once = DecodeAttribute(address);
  return RefusedScheme(address) || RefusedScheme(once) || RefusedScheme(DecodeAttribute(once));
}

struct Attack {
  std::string name;
  std::string body;  // stored HTML
};

// Bodies whose link or image would run a script or load a data address in
// a careless conversion.
inline const std::vector<Attack>& Attacks() {
  static const std::vector<Attack> table = {
      {"numeric reference for the colon", R"b(<p><a href="javascript&amp;#58;alert(1)">x</a></p>)b"},
      {"hex reference for the colon", R"b(<p><a href="javascript&amp;#x3A;alert(1)">x</a></p>)b"},
      {"numeric reference without semicolon", R"b(<p><a href="javascript&amp;#58alert(1)">x</a></p>)b"},
      {"named reference for the colon", R"b(<p><a href="javascript&amp;colon;alert(1)">x</a></p>)b"},
      {"reference for the first letter", R"b(<p><a href="&amp;#106;avascript:alert(1)">x</a></p>)b"},
      {"hex reference for a letter, mixed case", R"b(<p><a href="&amp;#X6a;AvAsCrIpT:alert(1)">x</a></p>)b"},
      {"leading zeros", R"b(<p><a href="&amp;#0000106;avascript&amp;#0000058;alert(1)">x</a></p>)b"},
      {"reference of a reference", R"b(<p><a href="javascript&amp;amp;#58;alert(1)">x</a></p>)b"},
      {"mixed case", R"b(<p><a href="JaVaScRiPt:alert(1)">x</a></p>)b"},
      {"tab inside the scheme", R"b(<p><a href="java&#9;script:alert(1)">x</a></p>)b"},
      {"tab reference inside the scheme", R"b(<p><a href="java&amp;Tab;script:alert(1)">x</a></p>)b"},
      {"newline reference inside the scheme", R"b(<p><a href="java&amp;NewLine;script:alert(1)">x</a></p>)b"},
      {"numeric newline inside the scheme", R"b(<p><a href="jav&amp;#x0A;ascript:alert(1)">x</a></p>)b"},
      {"leading control character", R"b(<p><a href="&#1;javascript:alert(1)">x</a></p>)b"},
      {"leading control character reference", R"b(<p><a href="&amp;#1;&amp;#32;javascript:alert(1)">x</a></p>)b"},
      {"percent-encoded colon", R"b(<p><a href="javascript%3Aalert(1)">x</a></p>)b"},
      {"percent-encoded reference", R"b(<p><a href="javascript%26%2358;alert(1)">x</a></p>)b"},
      {"data address", R"b(<p><a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">x</a></p>)b"},
      {"vbscript", R"b(<p><a href="VBScript:msgbox(1)">x</a></p>)b"},
      {"script image source", R"b(<img src="javascript:alert(1)" alt="a">)b"},
      {"image source by reference", R"b(<img src="&amp;#106;avascript&amp;colon;alert(1)" alt="a">)b"},
      {"data image source", R"b(<img src="data:image/svg+xml,&lt;svg onload=alert(1)&gt;" alt="a">)b"},
      {"image text closing early", R"b(<img src="x" alt="a\](javascript:alert(1))">)b"},
      {"image text with a code span", R"b(<img src="x" alt="`](javascript:alert(1))`">)b"},
      {"link text closing early", R"b(<p><a href="/ok">a\](javascript:alert(1))</a></p>)b"},
      {"autolink in the text", R"b(<p>&lt;javascript:alert(1)&gt;</p>)b"},
      {"autolink by reference in the text", R"b(<p>&amp;lt;javascript:alert(1)&amp;gt;</p>)b"},
      {"autolink as a link text", R"b(<p><a href="javascript:alert(1)">&lt;javascript:alert(1)&gt;</a></p>)b"},
      {"raw HTML in the text", R"b(<p>&lt;a href="javascript:alert(1)"&gt;x&lt;/a&gt;</p>)b"},
  };
  return table;
}

struct Ordinary {
  std::string body;
  std::string address;  // as a browser reads it from the rendered HTML
};

inline const std::vector<Ordinary>& OrdinaryLinks() {
  static const std::vector<Ordinary> table = {
      {R"b(<p><a href="https://example.com/a?b=1&amp;c=2#frag">x</a></p>)b", "https://example.com/a?b=1&c=2#frag"},
      {R"b(<p><a href="https://example.com/?x=&amp;copy;y">x</a></p>)b", "https://example.com/?x=&copy;y"},
      {R"b(<p><a href="mailto:someone@example.com?subject=Hi&amp;body=There">x</a></p>)b",
       "mailto:someone@example.com?subject=Hi&body=There"},
      {R"b(<p><a href="tel:+1-555-0100">x</a></p>)b", "tel:+1-555-0100"},
      {R"b(<p><a href="/relative/path">x</a></p>)b", "/relative/path"},
      {R"b(<p><a href="../up/page.html?q=a&amp;amp;b">x</a></p>)b", "../up/page.html?q=a&amp;b"},
      {R"b(<p><a href="#section-2">x</a></p>)b", "#section-2"},
      {R"b(<p><a href="//cdn.example.com/x">x</a></p>)b", "//cdn.example.com/x"},
      {R"b(<img src="/static/uploadedImages/x.png" alt="A">)b", "/static/uploadedImages/x.png"},
      {R"b(<img src="https://example.com/i.png?w=1&amp;h=2" alt="A">)b", "https://example.com/i.png?w=1&h=2"},
  };
  return table;
}

}  // namespace kestrune::infrastructure::markdown::testsupport
