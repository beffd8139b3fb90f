#include "platform/memory/trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::platform::memory {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each step moves the activity counter by delta and looks after 2 s; the
// row says after which looks a trim is made.
struct Case {
  const char* name;
  std::vector<int> deltas;
  std::vector<bool> trims;
};

TEST(IdleTrimmer, TrimsWhenABurstEndsAndNowAndThenDuringLongWork) {
  const std::vector<Case> cases = {
      {"idle from the start never trims", {0, 0, 0}, {false, false, false}},
      {"a burst is trimmed once, at the first quiet look", {5, 3, 0, 0}, {false, false, true, false}},
      {"two bursts, two trims", {5, 0, 4, 0}, {false, true, false, true}},
      // BusyEvery is 6 s: the burst starts at the first look (t=2 s), so
      // the look at t=8 s is the first one 6 s later.
      {"steady work trims every BusyEvery", {1, 1, 1, 1, 1, 1, 1}, {false, false, false, true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t counter = 0;
    int trims = 0;
    IdleTrimmer t(
        IdleTrimmer::Manual{}, [&] { return counter; }, TrimOptions{milliseconds(2000), milliseconds(6000)},
        [&] {
          ++trims;
          return true;
        });
    auto now = steady_clock::time_point{};
    for (size_t i = 0; i < c.deltas.size(); ++i) {
      counter += c.deltas[i];
      now += milliseconds(2000);
      int before = trims;
      t.Look(now);
      EXPECT_EQ(trims > before, c.trims[i]) << "look " << i;
    }
    EXPECT_EQ(t.Trims(), trims);
  }
}

}  // namespace
}  // namespace kestrune::platform::memory
