/*
 * Checks the lock against real threads: the order of turns, how a wait ends, several holders,
 * refusal of a second hold, and hand-over. The usual shape is one thread holding the lock while
 * others queue. The tests poll the queue length or wait on promises before letting go, so results
 * don't hang on how fast threads start. Holds sit in unique_ptr where a test must release them at
 * a chosen point.
 */
#include "platform/sched/fairlock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/sched/blocking.h"
#include "platform/sched/testsupport/held_up_observer.h"

namespace kestrune::platform::sched {
namespace {

namespace context = platform::context;
using namespace std::chrono_literals;

// Waits without a limit until n callers are queued. A caller counts once it is in the queue,
// perhaps before it sleeps; its place is fixed by then, and a grant sets a flag, so an early one
// isn't lost.
void waitForQueue(FairLock& lock, int n) {
  while (lock.Waiting() < n) std::this_thread::yield();
}

TEST(FairLock, CallersTakeItInTheOrderTheyAsked) {
  auto lock = std::make_shared<FairLock>();
  auto holder = std::make_unique<FairHold>(lock, nullptr, 1s);
  ASSERT_TRUE(*holder);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&, i] {
      FairHold turn(lock, context::Background());
      std::lock_guard g(mu);
      order.push_back(i);
    });
    // Caller i must be queued before i + 1 starts, or thread start-up would decide the order.
    waitForQueue(*lock, i + 1);
  }
  holder.reset();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lock->Waiting(), 0);
}

// A caller that stops waiting leaves the queue, and the lock goes on to
// whoever asked next.
TEST(FairLock, AWaitEndsWithItsTimeOutOrItsContext) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancelBefore, cancelWhileWaiting, deadline;
    const char* thrown;  // nullptr: refused as timed out
  };
  // The one-hour time-outs leave only the context to end those waits.
  const Case cases[] = {
      {"time-out", 20ms, false, false, false, nullptr},
      {"cancelled while waiting", 1h, false, true, false, "context canceled"},
      {"deadline while waiting", 1h, false, false, true, "context deadline exceeded"},
      {"cancelled before", 1h, true, false, false, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = std::make_shared<FairLock>();
    auto holder = std::make_unique<FairHold>(lock, nullptr, 1s);
    // The 20ms run from here, so they may pass before the waiter queues; take then throws the same
    // error from its check ahead of the queue.
    auto [ctx, cancel] =
        c.deadline ? context::WithTimeout(context::Background(), 20ms) : context::WithCancel(context::Background());
    if (c.cancelBefore) cancel();
    std::promise<std::string> outcome;
    std::thread waiter([&, ctx = ctx] {
      try {
        FairHold turn(lock, &ctx, c.timeout);
        outcome.set_value(turn ? "held" : turn.refusal() == FairHold::Refusal::kTimedOut ? "timed out" : "refused");
      } catch (const errors::Error& e) {
        outcome.set_value(e.Text());
      }
    });
    if (c.cancelWhileWaiting) {
      // Cancelling earlier could end the call before it queues, which is the last case's path.
      waitForQueue(*lock, 1);
      cancel();
    }
    EXPECT_EQ(outcome.get_future().get(), c.thrown ? c.thrown : "timed out");
    waiter.join();
    // An entry left behind would be first in line and be granted the lock below, leaving the next
    // caller waiting.
    EXPECT_EQ(lock->Waiting(), 0);
    std::promise<void> next;
    std::thread after([&] {
      FairHold turn(lock, context::Background());
      next.set_value();
    });
    waitForQueue(*lock, 1);
    holder.reset();
    EXPECT_EQ(next.get_future().wait_for(20s), std::future_status::ready);
    after.join();
    cancel();
  }
}

TEST(FairLock, AsManyHoldItAsItAllowsAndTheNextWaits) {
  auto lock = std::make_shared<FairLock>(2);
  auto one = std::make_unique<FairHold>(lock, nullptr, 1s);
  std::promise<void> second, third, done;
  // The second hold needs its own thread: a thread already holding the lock is refused even when a
  // place is free.
  std::thread holder([&] {
    FairHold two(lock, nullptr, 1s);
    EXPECT_TRUE(two);
    second.set_value();
    done.get_future().wait();
  });
  second.get_future().wait();
  EXPECT_EQ(lock->Waiting(), 0);
  std::thread waiter([&] {
    FairHold three(lock, context::Background());
    EXPECT_TRUE(three);
    third.set_value();
  });
  waitForQueue(*lock, 1);
  one.reset();
  EXPECT_EQ(third.get_future().wait_for(20s), std::future_status::ready);
  waiter.join();
  done.set_value();
  holder.join();
}

TEST(FairLock, ItsHolderIsRefusedAtOnceInsteadOfWaitingForItself) {
  auto lock = std::make_shared<FairLock>();
  FairHold held(lock, context::Background());
  ASSERT_TRUE(held);
  // The check for the caller's own hold comes before queueing, so the hour is never waited out.
  FairHold again(lock, nullptr, 1h);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.refusal(), FairHold::Refusal::kHeldByCaller);
  EXPECT_EQ(lock->Waiting(), 0);
}

// The holder hands the lock on while the waiter's observer is still busy
// being told of the wait: it is told without the mutex the holder needs.
TEST(FairLock, AWaitersObserverIsToldWithoutTheMutexTheHolderNeeds) {
  auto lock = std::make_shared<FairLock>();
  auto holder = std::make_unique<FairHold>(lock, nullptr, 1s);
  testsupport::HeldUpObserver observer;
  std::promise<bool> held;
  std::thread waiter([&] {
    SetObserver(&observer);
    FairHold turn(lock, context::Background());
    held.set_value(static_cast<bool>(turn));
    SetObserver(nullptr);
  });
  // The waiter queues before its observer is told, so HandOver is sure to find it.
  observer.blocked.get_future().wait();
  // Run apart, so that a hand-over stuck on the mutex fails the timed wait and the observer can
  // still be released.
  auto handed = std::async(std::launch::async, [&] { return holder->HandOver(); });
  const bool in_time = handed.wait_for(20s) == std::future_status::ready;
  observer.release.set_value();
  EXPECT_TRUE(in_time) << "the hand-over waited for the observer";
  EXPECT_TRUE(handed.get());
  EXPECT_TRUE(held.get_future().get());
  waiter.join();
}

// A thread that must not wait takes a free lock and unwinds at a held one
// without joining its queue.
TEST(FairLock, AThreadThatMustNotWaitUnwindsInsteadOfQueueing) {
  auto lock = std::make_shared<FairLock>();
  auto free = std::make_shared<FairLock>();
  FairHold held(lock, context::Background());
  // On the holding thread the second attempt would be refused as kHeldByCaller before reaching
  // BeforeWait.
  std::thread([&] {
    AtOnce at_once;
    EXPECT_TRUE(FairHold(free, context::Background()));
    EXPECT_FALSE(at_once.Yielded());
    EXPECT_THROW(FairHold(lock, nullptr, 1h), WouldWait);
    EXPECT_TRUE(at_once.Yielded());
  }).join();
  EXPECT_EQ(lock->Waiting(), 0);
}

}  // namespace
}  // namespace kestrune::platform::sched
