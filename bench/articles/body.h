#pragma once
// A stored body of about the given size, written the way an editor's
// toolbar writes HTML: headings, paragraphs with marks and links, lists,
// quotes and code.
#include <string>

namespace kestrune::bench {

inline std::string ArticleBody(size_t approxBytes) {
  static const std::string section =
      "<h2>Section heading</h2>"
      "<p>The quick <strong>brown</strong> fox jumps over the <em>lazy</em> dog, and then reads "
      "<a href=\"https://example.com/docs/page\">the documentation</a> about <code>inline code</code>.</p>"
      "<p style=\"text-align: center\">Centred text with a line<br>break and some more words to fill the line.</p>"
      "<ul><li>First item with <b>bold</b></li><li>Second item<ul><li>Nested item</li></ul></li></ul>"
      "<blockquote><p>A quoted paragraph, with 1. a number and # a hash.</p></blockquote>"
      "<pre><code class=\"language-cpp\">int main() { return 0; }\n</code></pre>";
  std::string out;
  while (out.size() < approxBytes) out += section;
  return out;
}

}  // namespace kestrune::bench
