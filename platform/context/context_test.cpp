/*
 * Checks how contexts end and how values are looked up. Cancellation has to move from parent to
 * child and never back, the first reason has to stay, and waiters and callbacks have to be
 * released. Two tests involve real time or a second thread; their long waits are only upper
 * bounds, so they return early when all works.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrune::platform::context {
namespace {

// The key type itself is what a lookup matches, not the type it names, so two keys could both hold
// strings.
struct RequestIdKey {
  using type = std::string;
};
struct CallerKey {
  using type = int;
};

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().IsNil());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(grandchild.Err(), ErrCanceled));

  cancelParent();
  EXPECT_EQ(parent.Err().Text(), "context canceled");
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineEndsTheContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();  // a later cancel does not change the reason
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel may land before or during the wait; WaitFor checks the error under the lock before
  // it sleeps, so neither order is missed.
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  t.join();
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls = 0;
  ctx.OnDone([&] { ++calls; });
  cancel();
  // Finds the error already set and returns before reaching the callbacks.
  cancel();
  EXPECT_EQ(calls, 1);
  ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ValuesAreScopedAndSurviveWithoutCancel) {
  auto [base, cancel] = WithCancel(Background());
  Context withId = WithValue<RequestIdKey>(base, "r-1");
  Context withCaller = WithValue<CallerKey>(withId, 7);
  Context shadowed = WithValue<RequestIdKey>(withCaller, "r-2");

  EXPECT_EQ(base.Value<RequestIdKey>(), nullptr);
  EXPECT_EQ(*withCaller.Value<RequestIdKey>(), "r-1");
  EXPECT_EQ(*withCaller.Value<CallerKey>(), 7);
  EXPECT_EQ(*shadowed.Value<RequestIdKey>(), "r-2");

  Context detached = WithoutCancel(shadowed);
  cancel();
  // WithValue shares the state of its parent, so cancelling base ends shadowed as well; detached
  // has no state to end.
  EXPECT_TRUE(shadowed.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<CallerKey>(), 7);
}

TEST(Context, ThrowIfDoneThrowsTheReason) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_NO_THROW(ctx.ThrowIfDone());
  cancel();
  try {
    ctx.ThrowIfDone();
    FAIL() << "expected a throw";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrCanceled));
  }
}

}  // namespace
}  // namespace kestrune::platform::context
