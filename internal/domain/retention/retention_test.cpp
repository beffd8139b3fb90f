/*
 * Checks that Total sums the counters and is 0 for a default Result.
 */
#include "internal/domain/retention/retention.h"

#include <gtest/gtest.h>

namespace kestrune::domain::retention {
namespace {

TEST(RetentionTest, Total) {
  EXPECT_EQ((Result{2, 3, 0}.Total()), 5);
  EXPECT_EQ(Result{}.Total(), 0);
}

}  // namespace
}  // namespace kestrune::domain::retention
