#include "platform/sched/spinlock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::platform::sched {
namespace {

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A waiter for a lock held long sleeps instead of spinning for as long as
// it is held: one that runs ahead of the holder would otherwise keep the
// holder from its processor.
TEST(SpinLock, AWaiterForALongHoldSleepsAndGetsTheLockOnceLetGo) {
  SpinLock lock;
  lock.lock();
  std::latch waiting(1);
  std::chrono::nanoseconds spent{};
  bool got = false;
  std::thread waiter([&] {
    const auto before = ThreadCpuTime();
    waiting.count_down();
    std::lock_guard hold(lock);
    got = true;
    spent = ThreadCpuTime() - before;
  });
  waiting.wait();
  const auto held = std::chrono::milliseconds(200);
  std::this_thread::sleep_for(held);
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_LT(spent, held / 4) << "the waiter spun while the lock was held";
}

TEST(SpinLock, KeepsCountsOfManyThreadsExact) {
  SpinLock lock;
  long count = 0;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard hold(lock);
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace kestrune::platform::sched
