#include "platform/sched/turns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/sched/testsupport/urgent.h"

namespace kestrune::platform::sched {
namespace {

using std::chrono::nanoseconds;

// Whether this kernel keeps a slice a thread asks for; tried on a thread
// of its own, which ends with whatever it changed.
bool KernelKeepsSlices() {
  bool kept = false;
  std::thread([&] {
    ShortTurns turns;
    kept = Slice() == nanoseconds(ShortTurns::kSlice);
  }).join();
  return kept;
}

TEST(ShortTurns, TheSliceIsShortWhileOneLivesAndTheDefaultAfter) {
  if (!KernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  std::thread([] {
    const nanoseconds before = Slice();
    ASSERT_NE(before, nanoseconds(ShortTurns::kSlice));
    {
      ShortTurns turns;
      EXPECT_EQ(Slice(), nanoseconds(ShortTurns::kSlice));
      {
        ShortTurns inner;
        ShortTurns unwanted(false);
      }
      EXPECT_EQ(Slice(), nanoseconds(ShortTurns::kSlice)) << "an inner one ended the outer one's turns";
    }
    EXPECT_EQ(Slice(), before);
    {
      ShortTurns unwanted(false);
      EXPECT_EQ(Slice(), before);
    }
  }).join();
}

// A thread set to a higher nice value keeps it: asking for the slice with
// the nice value at its default would lower it, which the kernel refuses an
// unprivileged process and grants a privileged one.
TEST(ShortTurns, TheThreadKeepsItsNiceValue) {
  if (!KernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  std::thread([] {
    const auto self = static_cast<id_t>(gettid());
    ASSERT_EQ(setpriority(PRIO_PROCESS, self, 7), 0);
    {
      ShortTurns turns;
      EXPECT_EQ(Slice(), nanoseconds(ShortTurns::kSlice));
      EXPECT_EQ(getpriority(PRIO_PROCESS, self), 7);
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, self), 7);
  }).join();
}

TEST(Urgent, TheThreadRunsFirstWhileOneIsHeldAndAsBeforeAfter) {
  if (!testsupport::MayRunUrgent()) GTEST_SKIP() << "this process may not raise a thread to the real-time policy";
  const bool slices = KernelKeepsSlices();
  std::thread([slices] {
    const auto self = static_cast<id_t>(gettid());
    ASSERT_EQ(setpriority(PRIO_PROCESS, self, 7), 0);
    ShortTurns turns;
    const nanoseconds slice = Slice();
    {
      Urgent urgent = Urgent::Now();
      EXPECT_TRUE(RunsUrgent());
      { Urgent inner = Urgent::Now(); }
      EXPECT_TRUE(RunsUrgent()) << "an inner one ended the outer one";
      Urgent moved = std::move(urgent);
      urgent.End();
      EXPECT_TRUE(RunsUrgent()) << "the one moved from ended the hold";
      // Threads started meanwhile begin under the default policy.
      bool child_urgent = true;
      std::thread([&] { child_urgent = RunsUrgent(); }).join();
      EXPECT_FALSE(child_urgent);
      moved.End();
      EXPECT_FALSE(RunsUrgent());
      moved.End();  // twice: nothing more
    }
    EXPECT_FALSE(RunsUrgent());
    EXPECT_EQ(getpriority(PRIO_PROCESS, self), 7);
    if (slices) {
      EXPECT_EQ(Slice(), slice);
    }
    // And again, after the first hold ended.
    {
      Urgent again = Urgent::Now();
      EXPECT_TRUE(RunsUrgent());
    }
    EXPECT_FALSE(RunsUrgent());
  }).join();
}

// Without the privilege (no CAP_SYS_NICE, an RLIMIT_RTPRIO of 0) the
// thread carries on as it was, at its own nice value: the exit code says
// which check failed. In a process of its own, since the refusal is
// remembered for the whole process.
[[noreturn]] void HoldWithoutPrivileges() {
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(2);
  // A user's process has none of the capabilities that root's has.
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
  if (setpriority(PRIO_PROCESS, 0, 5) != 0) _exit(4);
  for (int round = 0; round < 2; ++round) {
    Urgent urgent = Urgent::Now();
    if (RunsUrgent()) _exit(5);
    if (getpriority(PRIO_PROCESS, 0) != 5) _exit(6);
  }
  _exit(sched_getscheduler(0) == SCHED_OTHER && getpriority(PRIO_PROCESS, 0) == 5 ? 0 : 7);
}

TEST(Urgent, AThreadThatMayNotBeRaisedCarriesOnAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HoldWithoutPrivileges(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::platform::sched
