/*
 * Turns an HTML body into Markdown or a JSON array in two stages: the markup is parsed into a tree
 * of blocks, then one of two writers walks that tree. A collector gathers text into pending runs
 * and closes them into a block whenever a block element interrupts them, which keeps document
 * order. Addresses pass through safeHref before they enter the tree, so both writers see only
 * accepted ones. The depth limit of the walk also bounds the writers, because they recurse over
 * the tree it built. The code here keeps no changing state between calls.
 */
#include "internal/infrastructure/markdown/converter.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/article/errors.h"
#include "platform/html/html.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::markdown {

namespace article = domain::article;
namespace html = platform::html;
namespace text = platform::text;

namespace {

// Beyond this nesting the walk stops descending and keeps the text of the
// rest as one run: stored bodies are read on public routes, and deep markup
// must not exhaust the stack.
constexpr int kMaxDepth = 128;

enum class blockKind { heading, paragraph, list, blockquote, code, hr, image };
enum class markKind { bold, italic, code, link };

// href is filled for links alone. Equality includes it, so neighbouring links to different
// addresses stay separate runs.
struct mark {
  markKind kind;
  std::string href;
  bool operator==(const mark&) const = default;
};

// marks runs from the outermost element to the innermost, an order the Markdown writer relies on
// when it nests the markers.
struct inlineRun {
  std::string text;
  std::vector<mark> marks;
};

// One node of the tree, with the fields of every kind side by side. Headings and paragraphs use
// inlines, a list keeps one vector of blocks per li in items, a quote uses children, and code uses
// text. Fields a kind does not use keep their defaults.
struct block {
  blockKind kind = blockKind::paragraph;
  int level = 0;
  std::vector<inlineRun> inlines;
  bool ordered = false;
  std::vector<std::vector<block>> items;
  std::vector<block> children;
  std::string language;
  std::string text;
  std::string src;
  std::string alt;
  std::string align;
};

bool hasMark(const std::vector<mark>& marks, markKind kind) {
  for (const auto& m : marks) {
    if (m.kind == kind) return true;
  }
  return false;
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// How the walk treats an element. unwrap is also the answer for a tag missing from the table, so a
// span or an unknown element adds no block and no mark while its content is still walked.
enum class tagRule {
  unwrap,
  dropped,
  container,  // the blockTags
  p,
  heading,
  br,
  bold,
  italic,
  code,
  a,
  hr,
  list,
  img,
  pre,
  blockquote,
};

tagRule ruleOf(std::string_view tag) {
  struct entry {
    std::string_view tag;
    tagRule rule;
  };
  static constexpr entry table[] = {
      {"p", tagRule::p},
      {"h1", tagRule::heading},
      {"h2", tagRule::heading},
      {"h3", tagRule::heading},
      {"h4", tagRule::heading},
      {"h5", tagRule::heading},
      {"h6", tagRule::heading},
      {"br", tagRule::br},
      {"strong", tagRule::bold},
      {"b", tagRule::bold},
      {"em", tagRule::italic},
      {"i", tagRule::italic},
      {"code", tagRule::code},
      {"a", tagRule::a},
      {"hr", tagRule::hr},
      {"ul", tagRule::list},
      {"ol", tagRule::list},
      {"img", tagRule::img},
      {"pre", tagRule::pre},
      {"blockquote", tagRule::blockquote},
      // blockTags
      {"div", tagRule::container},
      {"section", tagRule::container},
      {"article", tagRule::container},
      {"header", tagRule::container},
      {"footer", tagRule::container},
      {"main", tagRule::container},
      {"aside", tagRule::container},
      {"nav", tagRule::container},
      {"figure", tagRule::container},
      {"figcaption", tagRule::container},
      {"table", tagRule::container},
      {"thead", tagRule::container},
      {"tbody", tagRule::container},
      {"tfoot", tagRule::container},
      {"tr", tagRule::container},
      {"td", tagRule::container},
      {"th", tagRule::container},
      {"dl", tagRule::container},
      {"dt", tagRule::container},
      {"dd", tagRule::container},
      {"details", tagRule::container},
      {"summary", tagRule::container},
      {"li", tagRule::container},
      // droppedTags
      {"script", tagRule::dropped},
      {"style", tagRule::dropped},
      {"template", tagRule::dropped},
      {"head", tagRule::dropped},
      {"noscript", tagRule::dropped},
      {"iframe", tagRule::dropped},
      {"object", tagRule::dropped},
      {"embed", tagRule::dropped},
  };
  for (const auto& e : table) {
    if (e.tag == tag) return e.rule;
  }
  return tagRule::unwrap;
}

// A missing attribute and an empty one look the same to the callers, which need no distinction
// between them.
std::string firstAttr(const html::Node& n, std::string_view name) {
  auto v = n.Attr(name);
  return v ? std::string(*v) : std::string();
}

// The text of every descendant in document order, a line feed per br,
// nothing from dropped elements or comments. Walks with its own stack.
std::string textContent(const html::Node& root) {
  std::string out;
  std::vector<html::Node> stack;
  for (html::Node c = root.FirstChild(); c; c = c.NextSibling()) stack.push_back(c);
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    html::Node n = stack.back();
    stack.pop_back();
    if (n.Type() == html::NodeType::Text) {
      out += n.Text();
      continue;
    }
    if (n.Type() != html::NodeType::Element) continue;
    std::string tag = n.Tag();
    if (tag == "br") {
      out += '\n';
      continue;
    }
    if (ruleOf(tag) == tagRule::dropped) continue;
    // Only the children pushed from here on are reversed, because the siblings already waiting
    // must keep their places. With c waiting and children a and b, the stack becomes c, b, a and
    // pops in the order a, b, c.
    size_t at = stack.size();
    for (html::Node c = n.FirstChild(); c; c = c.NextSibling()) stack.push_back(c);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(at), stack.end());
  }
  return out;
}

// Gives the first accepted text-align value in lower case, or an empty string when there is none.
// "color: red; Text-Align: CENTER" gives "center", while "left" is passed over. Since only three
// fixed words can come out, renderBlock may write the value into an attribute without escaping it.
std::string alignFromStyle(std::string_view style) {
  for (std::string_view piece : text::Split(style, ";")) {
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = text::ToLower(text::TrimSpace(piece.substr(0, colon)));
    if (key != "text-align") continue;
    std::string value = text::ToLower(text::TrimSpace(piece.substr(colon + 1)));
    if (value == "center" || value == "right" || value == "justify") return value;
  }
  return "";
}

// The pattern for blocks made from loose text. A collector inside a heading turns each stretch of
// text into a heading of that level; the default makes paragraphs.
struct maker {
  blockKind kind = blockKind::paragraph;
  int level = 0;
  block make(std::vector<inlineRun> runs) const {
    block b;
    b.kind = kind;
    b.level = kind == blockKind::heading ? level : 0;
    b.inlines = std::move(runs);
    return b;
  }
};

// Builds the blocks of one element's content. Inline text waits in pending_ until a block element
// or the end of the content calls flush, which moves it into blocks_. keepBlank decides whether
// text made of whitespace alone still counts as a block: it does inside p and headings, but not
// between the elements of a container.
class collector {
 public:
  collector(bool keepBlank, maker makeBlock) : keepBlank_(keepBlank), makeBlock_(makeBlock) {}

  void walk(const html::Node& n, const std::vector<mark>& marks, int depth);
  void walkChildren(const html::Node& n, const std::vector<mark>& marks, int depth) {
    for (html::Node c = n.FirstChild(); c; c = c.NextSibling()) walk(c, marks, depth + 1);
  }
  void flush();
  // Closes the last open text and hands the blocks over, leaving the collector drained, so it is
  // called once, at the end. With emptyBlockRule an element that produced nothing still yields one
  // block without runs, which is how an empty p survives in the JSON.
  std::vector<block> finish(bool emptyBlockRule) {
    flush();
    if (emptyBlockRule && blocks_.empty()) blocks_.push_back(makeBlock_.make({}));
    return std::move(blocks_);
  }

 private:
  // Text under equal marks extends the last run. Two neighbouring bold pieces thus share one pair
  // of markers instead of having a closing and an opening pair touch.
  void addRun(std::string_view s, const std::vector<mark>& marks) {
    if (!pending_.empty() && pending_.back().marks == marks) {
      pending_.back().text += s;
      return;
    }
    pending_.push_back(inlineRun{std::string(s), marks});
  }

  std::vector<block> blocks_;
  std::vector<inlineRun> pending_;
  bool keepBlank_;
  maker makeBlock_;
};

// Parses a p or heading, which may give several blocks: an h2 with text, an image and more text
// becomes a heading, an image and a second heading. An element holding just an image gives the
// image alone, since the empty block is added only when nothing else came out.
std::vector<block> parseTextBlock(const html::Node& n, maker m, int depth) {
  collector c(true, m);
  c.walkChildren(n, {}, depth);
  std::vector<block> out = c.finish(true);
  std::string align;
  if (auto style = n.Attr("style")) align = alignFromStyle(*style);
  if (!align.empty()) {
    for (auto& b : out) {
      // Blocks of other kinds found inside the element, such as images, do not take over its
      // alignment.
      if (b.kind == blockKind::heading || b.kind == blockKind::paragraph) b.align = align;
    }
  }
  return out;
}

// Uses a collector of its own, so the content of a quote or list item cannot mix with the text
// pending outside it. Whitespace between elements leaves no blocks, and an empty container gives
// an empty vector.
std::vector<block> parseContainer(const html::Node& n, int depth) {
  collector c(false, maker{});
  c.walkChildren(n, {}, depth);
  return c.finish(false);
}

// Each li becomes one item, even when it is empty. Other children, such as the whitespace between
// items, are passed over. The depth is handed on, so nested lists count towards the same limit as
// other elements.
block parseList(const html::Node& n, bool ordered, int depth) {
  block b;
  b.kind = blockKind::list;
  b.ordered = ordered;
  for (html::Node c = n.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() == html::NodeType::Element && c.Tag() == "li") b.items.push_back(parseContainer(c, depth + 1));
  }
  return b;
}

block parseCodeBlock(const html::Node& pre) {
  block b;
  b.kind = blockKind::code;
  b.text = textContent(pre);
  // One line feed is taken off because renderPlainBlock writes its own before the closing fence.
  // Further ones belong to the code: "a\n\n" keeps "a\n".
  if (!b.text.empty() && b.text.back() == '\n') b.text.pop_back();
  for (html::Node c = pre.FirstChild(); c; c = c.NextSibling()) {
    // The first code child alone is asked for a language, taken from its first class word with the
    // prefix: "hljs language-cpp" gives "cpp". Without such a word the language stays empty.
    if (c.Type() != html::NodeType::Element || c.Tag() != "code") continue;
    if (auto cls = c.Attr("class")) {
      for (std::string_view word : text::Fields(*cls)) {
        if (word.substr(0, 9) == "language-") {
          b.language = std::string(word.substr(9));
          break;
        }
      }
    }
    break;
  }
  return b;
}

// Turns the pending runs into one block, or drops them when all are blank and blanks are not kept.
// With nothing pending it does nothing, so callers may flush freely before and after a block.
void collector::flush() {
  if (pending_.empty()) return;
  bool allBlank = true;
  for (const auto& r : pending_) allBlank = allBlank && blank(r.text);
  if (keepBlank_ || !allBlank) blocks_.push_back(makeBlock_.make(std::move(pending_)));
  // Needed on both paths: dropped runs are still here, and a vector that was moved from has to be
  // brought back to a known state before it is filled again.
  pending_.clear();
}

// Adds one node to the collector. Inline elements recurse with a longer list of marks, while block
// elements first flush, so that text before them comes out before them. Nodes other than text and
// elements, such as comments, add nothing.
void collector::walk(const html::Node& n, const std::vector<mark>& marks, int depth) {
  if (n.Type() == html::NodeType::Text) {
    std::string_view t = n.Text();
    if (!t.empty()) addRun(t, marks);
    return;
  }
  if (n.Type() != html::NodeType::Element) return;
  std::string tag = n.Tag();
  tagRule rule = ruleOf(tag);
  if (rule == tagRule::dropped) return;
  // Tested after the dropped rule, so a script below the limit leaves no text either. textContent
  // does not recurse, so whatever nesting remains costs no call stack.
  if (depth > kMaxDepth) {
    std::string rest = textContent(n);
    if (!rest.empty()) addRun(rest, marks);
    return;
  }
  auto withMark = [&](markKind kind, std::string href = {}) {
    // A mark already in force is not added again: b inside strong stays singly bold, and a link
    // inside a link keeps the outer address.
    if (hasMark(marks, kind)) {
      walkChildren(n, marks, depth);
      return;
    }
    // The marks are copied, so siblings after this element still see the shorter list.
    std::vector<mark> inner = marks;
    inner.push_back(mark{kind, std::move(href)});
    walkChildren(n, inner, depth);
  };
  switch (rule) {
    case tagRule::p:
      flush();
      for (auto& b : parseTextBlock(n, maker{}, depth)) blocks_.push_back(std::move(b));
      return;
    case tagRule::heading:
      flush();
      // Only h1 to h6 carry the heading rule, so the second character is a digit from 1 to 6.
      for (auto& b : parseTextBlock(n, maker{blockKind::heading, tag[1] - '0'}, depth)) blocks_.push_back(std::move(b));
      return;
    case tagRule::br:
      addRun("\n", marks);
      return;
    case tagRule::bold:
      withMark(markKind::bold);
      return;
    case tagRule::italic:
      withMark(markKind::italic);
      return;
    case tagRule::code:
      withMark(markKind::code);
      return;
    case tagRule::a: {
      std::string href = safeHref(firstAttr(n, "href"));
      // A missing or refused address removes the link but keeps its text, with the marks around
      // it.
      if (href.empty()) {
        walkChildren(n, marks, depth);
      } else {
        withMark(markKind::link, std::move(href));
      }
      return;
    }
    case tagRule::hr: {
      flush();
      block b;
      b.kind = blockKind::hr;
      blocks_.push_back(std::move(b));
      return;
    }
    case tagRule::list:
      flush();
      blocks_.push_back(parseList(n, tag == "ol", depth));
      return;
    case tagRule::img: {
      flush();
      // A source with a refused scheme counts as none.
      std::string src = safeHref(firstAttr(n, "src"));
      if (src.empty()) return;
      block b;
      b.kind = blockKind::image;
      b.src = std::move(src);
      b.alt = firstAttr(n, "alt");
      blocks_.push_back(std::move(b));
      return;
    }
    case tagRule::pre:
      flush();
      blocks_.push_back(parseCodeBlock(n));
      return;
    case tagRule::blockquote: {
      flush();
      block b;
      b.kind = blockKind::blockquote;
      // The quote's content gets its own block list, which the writers render one level down.
      b.children = parseContainer(n, depth);
      blocks_.push_back(std::move(b));
      return;
    }
    case tagRule::container:
      // The flushes on both sides keep the container's text apart from its neighbours: "a", a div
      // holding "b", then "c" give three paragraphs. The marks are passed on, so a div inside
      // strong still yields bold text.
      flush();
      walkChildren(n, marks, depth);
      flush();
      return;
    // Dropped elements have returned above; the case keeps the switch complete.
    case tagRule::dropped:
      return;
    case tagRule::unwrap:
      walkChildren(n, marks, depth);
      return;
  }
}

// The top level acts like a container: loose text becomes paragraphs, whitespace between elements
// vanishes, and an empty body gives no blocks.
std::vector<block> parseBlocks(const std::string& body) {
  html::Fragment doc = html::Fragment::Parse(body);
  collector c(false, maker{});
  for (html::Node n = doc.First(); n; n = n.NextSibling()) c.walk(n, {}, 0);
  return c.finish(false);
}

// --- Markdown -------------------------------------------------------------

void appendEscaped(std::string& out, std::string_view s) {
  // Covers characters that can open markup in the middle of a line, so "2 * 3" is written as "2 \*
  // 3". Markers that count only at the start of a line are left to escapeLineStarts, because here
  // the position in the line is not known.
  for (char ch : s) {
    switch (ch) {
      case '\\':
      case '*':
      case '_':
      case '`':
      case '[':
      case ']':
      case '<':
        out += '\\';
        break;
      default:
        break;
    }
    out += ch;
  }
}

// A link or image destination that a CommonMark renderer reads back as
// exactly s. Such a renderer decodes character references in a destination
// before its backslash escapes, so an "&" is kept only as "&amp;" and a
// backslash only doubled; the characters that would end the destination or
// open a title or an angle-bracket form are percent-encoded.
std::string urlEscape(std::string_view s) {
  // For example "/a (1).png" becomes "/a%20%281%29.png". The percent sign itself is kept, since
  // safeHref has let through only complete escapes.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The fence: ticks (starting at `from`) grown while the text contains it.
std::string fenceFor(std::string_view s, size_t from) {
  // A code fence closes at the first run of backticks that matches it, so it must not occur in the
  // text. Text with a run of three, starting from 3, gets a fence of four.
  std::string fence(from, '`');
  while (s.find(fence) != std::string_view::npos) fence += '`';
  return fence;
}

// A backtick at either end would join the fence and change its length, so a space is put on both
// sides; CommonMark strips one space from each side again when it reads the span.
std::string inlineCode(std::string_view s) {
  std::string fence = fenceFor(s, 1);
  if (!s.empty() && (s.front() == '`' || s.back() == '`')) return fence + " " + std::string(s) + " " + fence;
  return fence + std::string(s) + fence;
}

// Writes one line of a run with its markers. Surrounding whitespace is left outside them, because
// CommonMark does not open emphasis before a space or close it after one: bold " one " becomes "
// **one** ". A line of whitespace alone gets no markers.
void renderLine(std::string& out, std::string_view line, const std::vector<mark>& marks, bool isCode) {
  std::string_view core = text::TrimSpace(line);
  if (core.empty()) {
    out += line;
    return;
  }
  // The pointer difference holds because core is a view into line itself, so the trimmed text must
  // not be a copy.
  size_t lead = static_cast<size_t>(core.data() - line.data());
  std::string wrapped;
  // Code is wrapped first, whatever its place among the marks, since markers inside a code span
  // would show as plain characters. Its text is not escaped either, as backslashes are literal
  // there.
  if (isCode) {
    wrapped = inlineCode(core);
  } else {
    appendEscaped(wrapped, core);
  }
  // Going backwards wraps the innermost mark first. Marks of link, then bold, give a link whose
  // label is bold, as in the source.
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    switch (it->kind) {
      case markKind::bold:
        wrapped = "**" + wrapped + "**";
        break;
      case markKind::italic:
        wrapped = "*" + wrapped + "*";
        break;
      case markKind::link:
        wrapped = "[" + wrapped + "](" + urlEscape(it->href) + ")";
        break;
      case markKind::code:
        break;
    }
  }
  out += line.substr(0, lead);
  out += wrapped;
  out += line.substr(lead + core.size());
}

// Headings stay on one line: a line break inside one would end the heading
// and turn the rest into a paragraph.
std::string renderInlines(const std::vector<inlineRun>& runs, bool oneLine) {
  std::string out;
  for (const auto& run : runs) {
    bool isCode = hasMark(run.marks, markKind::code);
    std::string_view t = run.text;
    std::string flattened;
    if (oneLine && t.find('\n') != std::string_view::npos) {
      flattened = run.text;
      for (char& ch : flattened) {
        if (ch == '\n') ch = ' ';
      }
      // t now views flattened, which is declared outside the branch so that it lives through the
      // loop below.
      t = flattened;
    }
    size_t start = 0;
    while (true) {
      size_t nl = t.find('\n', start);
      // The markers are closed and opened again on each line, so none of them spans a line break.
      renderLine(out, t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), run.marks,
                 isCode);
      if (nl == std::string_view::npos) break;
      // A backslash before the line feed is CommonMark's hard break; a bare line feed would read
      // as a soft one.
      out += "\\\n";
      start = nl + 1;
    }
  }
  return out;
}

// Matches a number with "." or ")" that would start an ordered list. The static is compiled on
// first use and then shared; initialization and matching may both happen on several threads.
const RE2& orderedListMarker() {
  static const RE2 re(R"(^(\d+)([.)])(\s|$))");
  return re;
}

// Line starts that would read as a quote, a heading, a bullet, a rule or the underline of a
// heading. "#tag" and "-5" do not match, because the marker there is not followed by a space, the
// end of the line or another dash.
const RE2& blockStartPattern() {
  static const RE2 re(R"(^(>|#{1,6}(\s|$)|[+-](\s|$|-)|=+\s*$))");
  return re;
}

// Works on the finished paragraph, since a hard break puts later text at the start of a line too,
// where a marker would count. Line feeds are kept as they are.
std::string escapeLineStarts(const std::string& s) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // The backslash goes between number and delimiter, as one before a digit would be shown
    // literally: "1. May" becomes "1\. May". Such a line starts with a digit, so the second
    // pattern leaves it alone.
    RE2::Replace(&line, orderedListMarker(), R"(\1\\\2\3)");
    if (RE2::PartialMatch(line, blockStartPattern())) out += '\\';
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Splits at line feeds and keeps empty lines: "a\n" gives "a" and an empty line, and empty input
// gives one empty line. The results are views, so s has to outlive them.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Declared ahead because lists and quotes render their own blocks through renderBlocks, which
// calls back into it.
std::string renderBlock(const block& b);

std::string renderBlocks(const std::vector<block>& blocks, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    std::string r = renderBlock(b);
    // A block without output, such as an empty paragraph, is skipped together with its separator,
    // so no doubled gap appears.
    if (r.empty()) continue;
    if (!first) out += sep;
    out += r;
    first = false;
  }
  return out;
}

// Indents the lines after the first by the width of the list marker, which keeps them inside the
// item: 2 for "- ", 3 for "1. " and 4 for "10. ". Empty lines stay empty instead of gaining
// trailing spaces.
std::string indentContinuation(const std::string& s, size_t width) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines(s)) {
    if (!first) {
      out += '\n';
      if (!line.empty()) out.append(width, ' ');
    }
    out += line;
    first = false;
  }
  return out;
}

// Numbers ordered items from 1 by position. Each item is rendered as a small document of its own
// and then indented, so nested lists step in by one marker width per level.
std::string renderList(const block& b) {
  std::string out;
  for (size_t i = 0; i < b.items.size(); ++i) {
    const auto& item = b.items[i];
    std::string marker = b.ordered ? std::to_string(i + 1) + ". " : "- ";
    size_t notLists = 0;
    for (const auto& ib : item) notLists += ib.kind != blockKind::list;
    // An item with one paragraph and a nested list stays tight, with the list on the next line.
    // Two paragraphs need the blank line, or they would join into one.
    std::string body = renderBlocks(item, notLists <= 1 ? "\n" : "\n\n");
    if (i > 0) out += '\n';
    out += marker;
    out += indentContinuation(body, marker.size());
  }
  return out;
}

std::string renderPlainBlock(const block& b) {
  switch (b.kind) {
    case blockKind::heading:
      return std::string(static_cast<size_t>(b.level), '#') + " " + renderInlines(b.inlines, true);
    case blockKind::paragraph:
      return escapeLineStarts(renderInlines(b.inlines, false));
    case blockKind::list:
      return renderList(b);
    case blockKind::blockquote: {
      std::string inner = renderBlocks(b.children, "\n\n");
      std::string out;
      bool first = true;
      for (std::string_view line : lines(inner)) {
        if (!first) out += '\n';
        first = false;
        // An empty line still gets its ">", since a bare one would end the quote and split it in
        // two.
        if (line.empty()) {
          out += '>';
        } else {
          out += "> ";
          out += line;
        }
      }
      return out;
    }
    case blockKind::code: {
      std::string fence = fenceFor(b.text, 3);
      // A backtick (or anything else odd) in the language would stop the
      // fence from opening and let the code become live markup.
      std::string language;
      for (char ch : b.language) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
            ch == '+' || ch == '.' || ch == '#' || ch == '-') {
          language += ch;
        }
      }
      return fence + language + "\n" + b.text + "\n" + fence;
    }
    case blockKind::image: {
      // Escaped like any text, so that neither a bracket nor a backslash
      // (nor a backtick opening a code span) ends the description early.
      std::string alt;
      // A line feed becomes a space so that the description stays on one line.
      for (char ch : b.alt) alt += ch == '\n' ? ' ' : ch;
      std::string escaped;
      appendEscaped(escaped, alt);
      return "![" + escaped + "](" + urlEscape(b.src) + ")";
    }
    case blockKind::hr:
      return "---";
  }
  return "";
}

std::string renderBlock(const block& b) {
  std::string r = renderPlainBlock(b);
  if (b.align.empty() || r.empty()) return r;
  // CommonMark ends the HTML block opened by the div at a blank line, so the blank lines around
  // the content are what let it be read as Markdown. An empty block has returned above and gets no
  // wrapper.
  return "<div style=\"text-align: " + b.align + "\">\n\n" + r + "\n\n</div>";
}

// --- JSON -----------------------------------------------------------------

void appendString(std::string& out, std::string_view s) { platform::json::AppendQuotedString(out, s, false); }

std::string_view markName(markKind k) {
  switch (k) {
    case markKind::bold:
      return "bold";
    case markKind::italic:
      return "italic";
    case markKind::link:
      return "link";
    case markKind::code:
      return "code";
  }
  return "";
}

// Writes the runs as an array of text objects. "a", then "b" in code, then "c", otherwise
// unmarked, come out as the single text "abc".
void appendTexts(std::string& out, const std::vector<inlineRun>& runs) {
  // Inline code is plain text in JSON; runs that then carry the same marks
  // are one run.
  std::vector<inlineRun> merged;
  for (const auto& r : runs) {
    std::vector<mark> marks;
    for (const auto& m : r.marks) {
      if (m.kind != markKind::code) marks.push_back(m);
    }
    if (!merged.empty() && merged.back().marks == marks) {
      merged.back().text += r.text;
    } else {
      merged.push_back(inlineRun{r.text, std::move(marks)});
    }
  }
  out += '[';
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i) out += ',';
    out += R"({"type":"text","text":)";
    appendString(out, merged[i].text);
    out += R"(,"marks":[)";
    for (size_t j = 0; j < merged[i].marks.size(); ++j) {
      const mark& m = merged[i].marks[j];
      if (j) out += ',';
      out += R"({"type":")";
      out += markName(m.kind);
      out += '"';
      // Only a link has an address, and walk never makes a link without one, so the test tells
      // links from the other marks.
      if (!m.href.empty()) {
        out += R"(,"href":)";
        appendString(out, m.href);
      }
      out += '}';
    }
    out += "]}";
  }
  out += ']';
}

void appendBlocks(std::string& out, const std::vector<block>& blocks);

// Writes one block as an object whose type names its kind. Blocks that Markdown leaves out stay
// visible here: an empty paragraph has an empty children array.
void appendBlock(std::string& out, const block& b) {
  // Starts with its own comma, so it can stand between two fields and write nothing when there is
  // no alignment.
  auto align = [&] {
    if (b.align.empty()) return;
    out += R"(,"align":)";
    appendString(out, b.align);
  };
  switch (b.kind) {
    case blockKind::heading:
      out += R"({"type":"heading","level":)";
      out += std::to_string(b.level);
      align();
      out += R"(,"children":)";
      appendTexts(out, b.inlines);
      out += '}';
      return;
    case blockKind::paragraph:
      out += R"({"type":"paragraph")";
      align();
      out += R"(,"children":)";
      appendTexts(out, b.inlines);
      out += '}';
      return;
    case blockKind::list:
      out += R"({"type":"list","ordered":)";
      out += b.ordered ? "true" : "false";
      out += R"(,"items":[)";
      for (size_t i = 0; i < b.items.size(); ++i) {
        if (i) out += ',';
        // An item is a bare array of blocks, not an object, so a list holds an array of arrays.
        appendBlocks(out, b.items[i]);
      }
      out += "]}";
      return;
    case blockKind::blockquote:
      out += R"({"type":"blockquote","children":)";
      appendBlocks(out, b.children);
      out += '}';
      return;
    case blockKind::code:
      out += R"({"type":"code","language":)";
      appendString(out, b.language);
      out += R"(,"text":)";
      appendString(out, b.text);
      out += '}';
      return;
    case blockKind::image:
      out += R"({"type":"image","src":)";
      appendString(out, b.src);
      out += R"(,"alt":)";
      appendString(out, b.alt);
      out += '}';
      return;
    case blockKind::hr:
      out += R"({"type":"hr"})";
      return;
  }
}

void appendBlocks(std::string& out, const std::vector<block>& blocks) {
  out += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    appendBlock(out, blocks[i]);
  }
  out += ']';
}

// --- links ----------------------------------------------------------------

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A round of decoding beyond this is refused rather than followed: no real
// address is escaped this many times over.
constexpr int kMaxDecodeRounds = 8;

// The named character references whose value is ASCII, the only ones that
// can spell a scheme, its colon or a character a browser ignores in one.
// Those named without a semicolon are read with or without one, as
// browsers read them.
struct namedReference {
  std::string_view name;
  std::string_view value;
};
constexpr namedReference kASCIIReferences[] = {
    {"Tab;", "\t"},   {"NewLine;", "\n"}, {"excl;", "!"},     {"num;", "#"},    {"dollar;", "$"},
    {"percnt;", "%"}, {"apos;", "'"},     {"lpar;", "("},     {"rpar;", ")"},   {"ast;", "*"},
    {"midast;", "*"}, {"plus;", "+"},     {"comma;", ","},    {"period;", "."}, {"sol;", "/"},
    {"colon;", ":"},  {"semi;", ";"},     {"equals;", "="},   {"quest;", "?"},  {"commat;", "@"},
    {"lbrack;", "["}, {"lsqb;", "["},     {"bsol;", "\\"},    {"rbrack;", "]"}, {"rsqb;", "]"},
    {"Hat;", "^"},    {"lowbar;", "_"},   {"UnderBar;", "_"}, {"grave;", "`"},  {"DiacriticalGrave;", "`"},
    {"lbrace;", "{"}, {"lcub;", "{"},     {"verbar;", "|"},   {"vert;", "|"},   {"VerticalLine;", "|"},
    {"rbrace;", "}"}, {"rcub;", "}"},     {"fjlig;", "fj"},   {"quot", "\""},   {"QUOT", "\""},
    {"amp", "&"},     {"AMP", "&"},       {"lt", "<"},        {"LT", "<"},      {"gt", ">"},
    {"GT", ">"},
};

// s with its numeric character references and the named ones above decoded
// (the numeric ones also without a semicolon, as browsers read them); other
// references stay as written.
std::string decodeReferences(std::string_view s) {
  // One pass that does not look again at what it wrote: "&amp;#58;" becomes "&#58;", and only the
  // next round in safeHref turns that into a colon.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (rest.size() >= 2 && rest[0] == '#') {
      bool hex = rest[1] == 'x' || rest[1] == 'X';
      // Offsets count from after the "&": digits start at 1 in "#58;" and at 2 in "#x3a;".
      size_t at = hex ? 2 : 1;
      size_t digits = at;
      uint32_t value = 0;
      while (digits < rest.size() && (hex ? isHex(rest[digits]) : isDigit(rest[digits]))) {
        char c = rest[digits];
        uint32_t d = isDigit(c) ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        // Capped just above the last code point at every step. Long digit strings therefore cannot
        // wrap round to a small value, and the product still fits in 32 bits.
        value = std::min<uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
        ++digits;
      }
      if (digits > at) {
        // Zero, surrogates and values past the last code point become the replacement character,
        // as in HTML parsing.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        text::AppendRune(out, static_cast<char32_t>(value));
        // Skips the "&", the characters up to the end of the digits and a semicolon if present.
        // For "&#58;" that is 1 + 3 + 1 = 5.
        i += 1 + digits + (digits < rest.size() && rest[digits] == ';');
        continue;
      }
    }
    bool matched = false;
    for (const auto& ref : kASCIIReferences) {
      if (rest.starts_with(ref.name)) {
        bool semicolon = ref.name.back() == ';';
        // Names listed without a semicolon take one along if it follows, so "&lt;" and "&lt" both
        // give "<" with nothing left over.
        size_t used = ref.name.size() + (!semicolon && rest.size() > ref.name.size() && rest[ref.name.size()] == ';');
        out += ref.value;
        i += 1 + used;
        matched = true;
        break;
      }
    }
    // An "&" that starts no known reference is copied alone, and the scan goes on with the
    // character after it.
    if (!matched) out += s[i++];
  }
  return out;
}

// Decodes one layer: "%253A" gives "%3A", not a colon. A percent sign without two hex digits after
// it is copied as it stands; one can appear here when an earlier round has decoded "%25".
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      auto nibble = [](char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
      out += static_cast<char>(nibble(s[i + 1]) * 16 + nibble(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Whether a browser taking s as an address would find an allowed scheme or
// none. It drops leading and trailing control characters and spaces and
// ignores tabs and line breaks anywhere before it looks for the scheme.
bool allowedTarget(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char ch : s) {
    // safeHref refuses raw control characters beforehand, but decoding can bring them back:
    // "java&#9;script:" holds a tab by the second round.
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (t.empty() && static_cast<unsigned char>(ch) <= 0x20) continue;
    t += ch;
  }
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.pop_back();
  // Reads the longest start that could be a scheme: a letter, then letters, digits, "+", "-" or
  // ".". Another character ends the search without one, as the slash does in "/a:b".
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c != ':') break;
    if (i == 0) return false;  // a colon with no scheme before it
    std::string scheme = text::ToLower(t.substr(0, i));
    // A list of what is allowed, so schemes nobody thought of are refused as well. The comparison
    // is in lower case, which makes "HTTPS:" pass and "JavaScript:" fail.
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
  }
  // Without a scheme, a colon in the first path segment would read as one.
  std::string_view rest = t;
  // The query and fragment are cut off first, so "?t=10:30" passes. "a/b:c" passes too, as its
  // colon comes after the first slash, while "a_b:c" is refused.
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (!path.empty() && path.front() != '/') {
    std::string_view segment = path.substr(0, path.find('/'));
    if (segment.find(':') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Returns the trimmed address if it may be used, or an empty string, which callers treat as no
// address. Every test has to pass; a refusal is not reported in another way.
std::string safeHref(std::string_view href) {
  std::string_view v = text::TrimSpace(href);
  if (v.empty()) return "";
  // A control character has no place in an address written out as a
  // Markdown destination, so an address holding one is no link at all.
  for (char ch : v) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) return "";
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // A percent sign must begin a complete escape, so "100%" and "%zz" are refused while "100%25"
    // passes this test.
    if (v[i] == '%' && (i + 2 >= v.size() || !isHex(v[i + 1]) || !isHex(v[i + 2]))) return "";
  }
  // The address is judged as it is and after every further decoding that a
  // reader down the line may apply (a Markdown renderer decodes character
  // references, a template may decode them again, a client may decode
  // percent escapes), so "javascript&#58;" is refused as "javascript:" is.
  std::string probe(v);
  // Each round tests first and decodes afterwards, so the written form is judged as well as the
  // decoded ones. The loop ends when decoding changes nothing more.
  for (int round = 0;; ++round) {
    if (!allowedTarget(probe)) return "";
    std::string next = percentDecode(decodeReferences(probe));
    if (next == probe) break;
    // Up to eight decodings that change the address are followed; if a ninth would still change
    // it, the address is refused, which also bounds the work.
    if (round == kMaxDecodeRounds) return "";
    probe = std::move(next);
  }
  // The address as written is returned, not the decoded probe, so escapes such as "%20" or "%2F"
  // keep their meaning.
  return std::string(v);
}

// HTML comes back unparsed, exactly as given. The other two formats parse the body anew on each
// call and differ only in the writer. An unknown format throws before any parsing, so no partial
// output arises.
std::string Converter::Render(const std::string& body, const article::BodyFormat& format) {
  if (format == article::kBodyFormatHTML) return body;
  if (format == article::kBodyFormatMarkdown) return renderBlocks(parseBlocks(body), "\n\n");
  if (format == article::kBodyFormatJSON) {
    std::string out;
    out.reserve(body.size());
    appendBlocks(out, parseBlocks(body));
    return out;
  }
  throw article::ErrUnsupportedBodyFormat;
}

}  // namespace kestrune::infrastructure::markdown
