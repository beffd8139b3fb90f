#include "platform/http/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/sched/blocking.h"

namespace kestrune::platform::http {
namespace {

// Stands for the per-thread state a library keeps for the threads that use
// it: made on a thread's first use, released when the thread ends.
struct ThreadState {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int made = 0;
  static inline int released = 0;

  static void Touch() {
    thread_local ThreadState state;
    (void)state;
  }
  ThreadState() {
    std::lock_guard lock(mu);
    ++made;
  }
  ~ThreadState() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
  static void Reset() {
    std::lock_guard lock(mu);
    made = released = 0;
  }
  static int Made() {
    std::lock_guard lock(mu);
    return made;
  }
  static int Released() {
    std::lock_guard lock(mu);
    return released;
  }
  // Bounded so that a failure cannot hang the suite.
  static bool WaitReleased(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return released >= n; });
  }
};

// Bounded spin for conditions nothing signals.
template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPool, GrowsWhileEveryThreadIsBusyAndJoinsThemAll) {
  ThreadState::Reset();
  constexpr int kTasks = 6;
  {
    WorkerPool pool(1, kTasks);
    // Each task waits for all the others: they only finish if the pool gave
    // every one of them a thread of its own.
    std::latch together(kTasks);
    std::atomic<int> finished{0};
    std::promise<void> all_finished;
    for (int i = 0; i < kTasks; ++i) {
      pool.Submit([&] {
        ThreadState::Touch();
        together.arrive_and_wait();
        if (++finished == kTasks) all_finished.set_value();
      });
    }
    ASSERT_EQ(all_finished.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(pool.Threads(), kTasks);
    EXPECT_TRUE(pool.Stop(std::chrono::seconds(20)));
  }
  // The threads have ended, not only been told to.
  EXPECT_EQ(ThreadState::Made(), kTasks);
  EXPECT_EQ(ThreadState::Released(), kTasks);
}

TEST(WorkerPool, AStuckTaskDoesNotHoldUpTheOwnerAndItsThreadEndsWhenTheTaskReturns) {
  ThreadState::Reset();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stuck_started;
  std::promise<void> other_done;
  auto pool = std::make_unique<WorkerPool>(2, 2);
  pool->Submit([&, released] {
    ThreadState::Touch();
    stuck_started.set_value();
    released.wait();
  });
  stuck_started.get_future().wait();
  // The one thread left runs this one.
  pool->Submit([&] {
    ThreadState::Touch();
    other_done.set_value();
  });
  other_done.get_future().wait();
  // Back from its task, the second thread is idle.
  ASSERT_TRUE(Eventually([&] { return pool->Busy() == 1; }));

  auto stopping = std::async(std::launch::async, [&] { return pool->Stop(std::chrono::nanoseconds::zero()); });
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(stopping.get());
  pool.reset();
  // The idle thread was joined; the stuck one is still in its task.
  EXPECT_EQ(ThreadState::Released(), 1);
  release.set_value();
  EXPECT_TRUE(ThreadState::WaitReleased(2));
}

TEST(WorkerPool, StopWaitsWithinItsGraceForARunningTask) {
  ThreadState::Reset();
  std::promise<void> release;
  std::promise<void> started;
  WorkerPool pool(2, 2);
  pool.Submit([&] {
    ThreadState::Touch();
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  std::thread releaser([&] {
    // The idle thread leaves only once Stop has begun: the task is released
    // while Stop waits for it.
    EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
    release.set_value();
  });
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(60)));
  releaser.join();
  EXPECT_EQ(pool.Threads(), 0);
  EXPECT_EQ(ThreadState::Released(), 1);
  // Later calls change nothing.
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(0)));
}

TEST(WorkerPool, TasksQueuedBeforeStopStillRun) {
  ThreadState::Reset();
  std::promise<void> release;
  std::promise<void> started;
  std::atomic<bool> queued_ran{false};
  auto pool = std::make_unique<WorkerPool>(1, 1);
  pool->Submit([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  pool->Submit([&] {
    ThreadState::Touch();
    queued_ran = true;
  });
  EXPECT_EQ(pool->Queued(), 1);
  EXPECT_FALSE(pool->Stop(std::chrono::nanoseconds::zero()));
  pool.reset();
  release.set_value();
  // The thread left to itself runs what was queued, then ends.
  EXPECT_TRUE(ThreadState::WaitReleased(1));
  EXPECT_TRUE(queued_ran.load());
}

// A gate tasks wait at, unmarked: the pool cannot tell they wait.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr auto kNoStall = std::chrono::hours(1);

TEST(WorkerPool, RunsNoMoreTasksAtOnceThanItsLimit) {
  WorkerPool pool(1, 8, 2, kNoStall);
  Gate gate;
  std::atomic<int> now{0}, most{0}, finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      int n = ++now;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      gate.Wait();
      --now;
      ++finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return now.load() == 2 && pool.Queued() == 4; }));
  EXPECT_EQ(pool.Running(), 2);
  EXPECT_EQ(most.load(), 2);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return finished.load() == 6; }));
  EXPECT_EQ(most.load(), 2);
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(20)));
}

// Work run beside the tasks takes a place only while one is free, holds it
// from the tasks while it runs, and hands it to a queued task when it gives
// it back.
TEST(WorkerPool, APlaceTakenBesideTheTasksCountsAgainstTheLimit) {
  WorkerPool pool(1, 4, 2, kNoStall);
  Gate gate;
  std::atomic<int> started{0};
  auto task = [&] {
    ++started;
    gate.Wait();
  };
  ASSERT_TRUE(pool.TakePlace());
  pool.Submit(task);
  pool.Submit(task);
  ASSERT_TRUE(Eventually([&] { return started.load() == 1 && pool.Queued() == 1; }));
  EXPECT_FALSE(pool.TakePlace()) << "every place is taken";
  pool.ReleasePlace();
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; })) << "the place went to the queued task";
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(20)));
}

// Each case: the first task waits for the second one to have run. With one
// place and no stall watch, only a marked wait lets the second one start;
// an unmarked one needs the watch.
TEST(WorkerPool, AWaitingTaskLetsTheNextOneRun) {
  struct Case {
    const char* name;
    bool marked;
    std::chrono::milliseconds stall_limit;
  };
  for (const auto& c :
       {Case{"marked wait", true, kNoStall}, Case{"unmarked wait, stall watch", false, std::chrono::milliseconds(5)}}) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(1, 4, 1, c.stall_limit);
    Gate second_ran;
    std::promise<void> first_done;
    pool.Submit([&] {
      if (c.marked) {
        sched::Blocking waiting;
        second_ran.Wait();
      } else {
        second_ran.Wait();
      }
      first_done.set_value();
    });
    pool.Submit([&] { second_ran.Open(); });
    ASSERT_EQ(first_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(pool.Stop(std::chrono::seconds(20)));
  }
}

TEST(WorkerPool, ATaskBackFromItsWaitDoesNotQueueForItsPlace) {
  WorkerPool pool(1, 4, 1, kNoStall);
  Gate resume, others_may_finish;
  std::promise<void> back;
  std::promise<void> other_started;
  pool.Submit([&] {
    {
      sched::Blocking waiting;
      resume.Wait();
    }
    // Two tasks hold places now, one over the limit.
    back.set_value();
  });
  pool.Submit([&] {
    other_started.set_value();
    others_may_finish.Wait();
  });
  ASSERT_EQ(other_started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  resume.Open();
  ASSERT_EQ(back.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A third task waits until the running ones are back under the limit.
  std::atomic<bool> third_ran{false};
  pool.Submit([&] { third_ran = true; });
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 1; }));
  EXPECT_FALSE(third_ran.load());
  others_may_finish.Open();
  EXPECT_TRUE(Eventually([&] { return third_ran.load(); }));
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace kestrune::platform::http
