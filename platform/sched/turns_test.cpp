#include "platform/sched/turns.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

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

}  // namespace
}  // namespace kestrune::platform::sched
