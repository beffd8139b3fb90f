#include "internal/infrastructure/markdown/cache.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/infrastructure/markdown/converter.h"

namespace kestrune::infrastructure::markdown {
namespace {

// Counts the conversions that reach the converter.
class CountingConverter : public domain::article::BodyRenderer {
 public:
  std::string Render(const std::string& body, const domain::article::BodyFormat& format) override {
    ++calls;
    return converter.Render(body, format);
  }
  int calls = 0;
  Converter converter;
};

TEST(CachingRenderer, ConvertsEachBodyAndFormatOnceWithinTheBudget) {
  auto inner = std::make_shared<CountingConverter>();
  // Each markdown entry counts its key ("markdown\n" and the body, 19 bytes)
  // and its output (3): two fit in 60 bytes.
  CachingRenderer cache(inner, 60);
  EXPECT_EQ(cache.Render("<p>one</p>", "markdown"), "one");
  EXPECT_EQ(cache.Render("<p>one</p>", "markdown"), "one");
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(cache.Render("<p>one</p>", "json"),
            R"([{"type":"paragraph","children":[{"type":"text","text":"one","marks":[]}]}])");
  EXPECT_EQ(inner->calls, 2);
  // An edited body is another entry; html never reaches the converter.
  EXPECT_EQ(cache.Render("<p>two</p>", "markdown"), "two");
  EXPECT_EQ(cache.Render("<p>two</p>", "html"), "<p>two</p>");
  EXPECT_EQ(inner->calls, 3);
  // The json entry (15 bytes of key, 71 of output) never fit; the others do.
  EXPECT_EQ(cache.Entries(), 2u);
  // Errors are passed on and not kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(cache.Render("<p>one</p>", "xml"), platform::errors::Error);
  }
  EXPECT_EQ(inner->calls, 5);
}

TEST(CachingRenderer, DropsTheLeastRecentlyUsedOutputFirst) {
  auto inner = std::make_shared<CountingConverter>();
  // Each entry: 20 bytes of key, 4 of output.
  CachingRenderer cache(inner, 50);
  cache.Render("<p>aaaa</p>", "markdown");  // 24 bytes
  cache.Render("<p>bbbb</p>", "markdown");  // 48
  cache.Render("<p>aaaa</p>", "markdown");  // a is the most recent now
  cache.Render("<p>cccc</p>", "markdown");  // 72 > 50: b leaves
  EXPECT_EQ(inner->calls, 3);
  cache.Render("<p>aaaa</p>", "markdown");
  EXPECT_EQ(inner->calls, 3);
  cache.Render("<p>bbbb</p>", "markdown");
  EXPECT_EQ(inner->calls, 4);
}

}  // namespace
}  // namespace kestrune::infrastructure::markdown
