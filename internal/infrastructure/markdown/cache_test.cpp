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
  CachingRenderer cache(inner, 40);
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
  // The json output (71 bytes) never fit the 40-byte budget; the others do.
  EXPECT_EQ(cache.Entries(), 2u);
  // Errors are passed on and not kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(cache.Render("<p>one</p>", "xml"), platform::errors::Error);
  }
  EXPECT_EQ(inner->calls, 5);
}

TEST(CachingRenderer, DropsTheLeastRecentlyUsedOutputFirst) {
  auto inner = std::make_shared<CountingConverter>();
  CachingRenderer cache(inner, 10);
  cache.Render("<p>aaaa</p>", "markdown");  // 4 bytes
  cache.Render("<p>bbbb</p>", "markdown");  // 8
  cache.Render("<p>aaaa</p>", "markdown");  // a is the most recent now
  cache.Render("<p>cccc</p>", "markdown");  // 12 > 10: b leaves
  EXPECT_EQ(inner->calls, 3);
  cache.Render("<p>aaaa</p>", "markdown");
  EXPECT_EQ(inner->calls, 3);
  cache.Render("<p>bbbb</p>", "markdown");
  EXPECT_EQ(inner->calls, 4);
}

}  // namespace
}  // namespace kestrune::infrastructure::markdown
