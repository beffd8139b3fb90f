#include "platform/html/escape.h"

#include <gtest/gtest.h>

namespace kestrune::platform::html {
namespace {

// The one escape of redirect bodies, directory listings and mail: the five
// bytes that can end a text or a quoted attribute, and nothing else.
TEST(Escape, ReplacesTheFiveBytesThatEndTextOrAnAttribute) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain /path?a=1", "plain /path?a=1"},
      {"<a href=\"x\">Tom & 'Jerry'</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrune::platform::html
