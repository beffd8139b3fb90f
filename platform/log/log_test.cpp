/*
 * Checks the shape of logged lines by swapping the process sink for one that collects them in a
 * vector. Capture makes the swap for the length of a test, while Logger cases pass a sink of their
 * own. Expected text is cut out by position: the date and time take 20 characters, and "[api] "
 * puts 6 more in front.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kestrune::platform::log {
namespace {

std::string LocalPrefix(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

// Captures the process logger's lines for one test.
class Capture {
 public:
  // The sink holds this, so a Capture has to stay where it was built until its destructor puts the
  // previous sink back.
  Capture() {
    previous_ = SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~Capture() { SetSink(previous_); }
  std::vector<std::string> lines;

 private:
  Sink previous_;
};

// The logger's clock: time() reads a coarser one, which near a second's
// end can still show the second before the one the logger wrote.
time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

TEST(Log, LinesCarryTheLocalTimeAndOneLineFeed) {
  Capture cap;
  time_t before = Now();
  Println("WARNING: Could not load any .env file");
  Println("already ended\n");
  Println("");
  // A cause that spans lines (a database's message) stays in its entry.
  Println("error closing database: ERROR:  canceling statement\r\ninterrupted\n");
  // A Logger does not go through the process sink, so its own sink appends to the same vector and
  // makes this the fifth line.
  Logger("[api] ", [&](std::string_view l) { cap.lines.emplace_back(l); }).Println("GET /a\nb");
  time_t after = Now();
  ASSERT_EQ(cap.lines.size(), 5u);
  const std::string body[] = {"WARNING: Could not load any .env file\n", "already ended\n", "\n",
                              "error closing database: ERROR:  canceling statement\\r\\ninterrupted\n", "GET /a\\nb\n"};
  for (size_t i = 0; i < 5; ++i) {
    if (i == 4) {
      ASSERT_TRUE(cap.lines[i].starts_with("[api] "));
      cap.lines[i].erase(0, 6);
    }
    const std::string& line = cap.lines[i];
    ASSERT_GE(line.size(), 20u);
    std::string prefix = line.substr(0, 20);
    // The second may turn over while the lines are written, so the time at either end is accepted.
    EXPECT_TRUE(prefix == LocalPrefix(before) || prefix == LocalPrefix(after)) << prefix;
    EXPECT_EQ(line.substr(20), body[i]);
  }
  std::string p = Prefix();
  EXPECT_EQ(p.size(), 20u);
  EXPECT_EQ(p[4], '/');
  EXPECT_EQ(p[10], ' ');
  EXPECT_EQ(p[13], ':');
}

TEST(Log, SetSinkReturnsThePreviousOne) {
  std::vector<std::string> first, second;
  Sink original = SetSink([&](std::string_view l) { first.emplace_back(l); });
  Println("a");
  Sink mine = SetSink([&](std::string_view l) { second.emplace_back(l); });
  Println("b");
  // mine is the sink that fills first, handed back by the second SetSink, so "a" and "c" land in
  // first and "b" in second.
  SetSink(mine);
  Println("c");
  // The sinks refer to local vectors, so the original goes back before a failing ASSERT can leave
  // the test.
  SetSink(original);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].ends_with(" b\n"));
  EXPECT_TRUE(first[1].ends_with(" c\n"));
}

TEST(Log, ConcurrentLinesStayWhole) {
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Println("worker " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 200 lines. The vector needs no lock of its own because sinks run under the
  // logger's lock.
  ASSERT_EQ(cap.lines.size(), 1600u);
  for (const auto& line : cap.lines) {
    EXPECT_EQ(line.substr(20, 7), "worker ");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(Log, LoggerPutsItsPrefixBeforeTheDate) {
  std::vector<std::string> lines;
  Logger logger("[api] ", [&](std::string_view l) { lines.emplace_back(l); });
  logger.Println("GET /v1/article/ 200");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[api] "));
  EXPECT_EQ(lines[0].substr(6 + 20), "GET /v1/article/ 200\n");
  EXPECT_EQ(lines[0][6 + 4], '/');
}

}  // namespace
}  // namespace kestrune::platform::log
