#include "platform/sched/blocking.h"

#include <gtest/gtest.h>

namespace kestrune::platform::sched {
namespace {

// Where nothing may wait, work that would wait unwinds at its BeforeWait; a
// wait reached without one would stall the thread, and in a test build it
// stops the run instead of passing unseen.
TEST(Blocking, AWaitBegunUnderAtOnceWithoutBeforeWaitAborts) {
  {
    AtOnce at_once;
    EXPECT_THROW(BeforeWait(), WouldWait);
    EXPECT_TRUE(at_once.Yielded());
  }
  { Blocking allowed; }  // outside AtOnce a wait is what it says
#ifndef NDEBUG
  EXPECT_DEATH(
      {
        AtOnce at_once;
        Blocking unmarked;
      },
      "a wait began under AtOnce without BeforeWait");
#endif
}

}  // namespace
}  // namespace kestrune::platform::sched
