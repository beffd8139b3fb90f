#include "internal/infrastructure/markdown/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Hands each body back as it came, counting the calls from every thread.
class EchoRenderer : public domain::article::BodyRenderer {
 public:
  std::string Render(const std::string& body, const domain::article::BodyFormat&) override {
    ++calls;
    return body;
  }
  std::atomic<int> calls = 0;
};

TEST(CachingRenderer, ConvertsEachBodyAndFormatOnceWithinTheBudget) {
  auto inner = std::make_shared<CountingConverter>();
  // Each markdown entry counts its format and body (18 bytes) and its
  // output (3): two fit in 60 bytes.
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
  // The json entry (14 bytes of format and body, 71 of output) never fit;
  // the others do.
  EXPECT_EQ(cache.Entries(), 2u);
  // Errors are passed on and not kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(cache.Render("<p>one</p>", "xml"), platform::errors::Error);
  }
  EXPECT_EQ(inner->calls, 5);
}

TEST(CachingRenderer, DropsTheLeastRecentlyUsedOutputFirst) {
  auto inner = std::make_shared<CountingConverter>();
  // Each entry: 19 bytes of format and body, 4 of output.
  CachingRenderer cache(inner, 50);
  cache.Render("<p>aaaa</p>", "markdown");  // 23 bytes
  cache.Render("<p>bbbb</p>", "markdown");  // 46
  cache.Render("<p>aaaa</p>", "markdown");  // a is the most recent now
  cache.Render("<p>cccc</p>", "markdown");  // 69 > 50: b leaves
  EXPECT_EQ(inner->calls, 3);
  cache.Render("<p>aaaa</p>", "markdown");
  EXPECT_EQ(inner->calls, 3);
  cache.Render("<p>bbbb</p>", "markdown");
  EXPECT_EQ(inner->calls, 4);
}

TEST(CachingRenderer, SharesALargeBudgetOutAmongItsShards) {
  auto inner = std::make_shared<EchoRenderer>();
  // Four shards of 1 MiB; an entry of 100 KiB in and out takes a fifth of one.
  CachingRenderer cache(inner, 4 << 20);
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i) bodies.push_back(std::string(100 << 10, static_cast<char>('0' + i)));
  for (const auto& body : bodies) EXPECT_EQ(cache.Render(body, "markdown"), body);
  EXPECT_EQ(inner->calls, 40);
  EXPECT_LE(cache.Entries(), 20u);
  EXPECT_GE(cache.Entries(), 4u);
  // The newest is still kept in its shard.
  cache.Render(bodies.back(), "markdown");
  EXPECT_EQ(inner->calls, 40);
  // An entry over a shard's part is answered and never kept.
  const std::string huge(600 << 10, 'z');
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cache.Render(huge, "markdown"), huge);
  EXPECT_EQ(inner->calls, 42);
}

TEST(CachingRenderer, AnswersEveryThreadAtOnceWithItsOwnBody) {
  auto inner = std::make_shared<EchoRenderer>();
  CachingRenderer cache(inner);
  std::vector<std::string> bodies;
  for (int i = 0; i < 64; ++i) bodies.push_back("<p>body " + std::to_string(i) + "</p>");
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const auto& body = bodies[(round * 7 + t) % bodies.size()];
        if (cache.Render(body, round % 2 ? "markdown" : "json") != body) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Two threads may both miss a pair at first; once in, it is not converted again.
  const int converted = inner->calls;
  EXPECT_GE(converted, 128);
  EXPECT_EQ(cache.Entries(), 128u);
  for (const auto& body : bodies) cache.Render(body, "json");
  EXPECT_EQ(inner->calls, converted);
}

}  // namespace
}  // namespace kestrune::infrastructure::markdown
