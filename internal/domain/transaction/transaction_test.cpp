#include "internal/domain/transaction/transaction.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::domain::transaction {
namespace {

TEST(LockTimeoutTest, MatchesBothAndKeepsTheDatabaseText) {
  auto db = errors::New("Lock wait timeout exceeded; try restarting transaction");
  auto err = LockTimeout(db);
  EXPECT_TRUE(errors::Is(err, ErrLockTimeout));
  EXPECT_TRUE(errors::Is(err, db));
  EXPECT_EQ(err.Text(),
            "the database could not lock the rows in time: Lock wait timeout exceeded; try restarting transaction");
}

TEST(NotBegunTest, KeepsTheTextAndTheCausesOnce) {
  auto err = NotBegun(errors::Wrap("waiting for the site", context::ErrCanceled));
  EXPECT_TRUE(errors::Is(err, ErrNotBegun));
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  EXPECT_EQ(err.Text(), "waiting for the site: context canceled");
  // Marked again on the way out of a nested step: the same error.
  EXPECT_EQ(NotBegun(err), err);
}

struct CallerKey {
  using type = std::string;
};

// What follows a committed write outlives its request: it sees the request's
// values, is not ended by the client going away (already gone here) or by a
// short deadline of the request, and has one of its own.
TEST(AfterCommitTest, KeepsTheValuesButNeitherTheCancellationNorTheDeadline) {
  auto [timed, stopTimed] = context::WithTimeout(context::Background(), std::chrono::milliseconds(1));
  auto [request, cancel] = context::WithCancel(context::WithValue<CallerKey>(timed, "ada"));
  cancel();
  ASSERT_TRUE(request.Done());

  const auto before = std::chrono::steady_clock::now();
  const context::Context after = AfterCommit(request);
  const auto later = std::chrono::steady_clock::now();

  EXPECT_FALSE(after.Done());
  ASSERT_NE(after.Value<CallerKey>(), nullptr);
  EXPECT_EQ(*after.Value<CallerKey>(), "ada");
  ASSERT_TRUE(after.Deadline().has_value());
  EXPECT_GE(*after.Deadline(), before + kAfterCommitLimit);
  EXPECT_LE(*after.Deadline(), later + kAfterCommitLimit);
  EXPECT_EQ(kAfterCommitLimit, std::chrono::seconds(30));
}

// A live request's later cancellation does not reach the work either.
TEST(AfterCommitTest, ALaterCancellationOfTheRequestDoesNotReachIt) {
  auto [request, cancel] = context::WithCancel(context::Background());
  const context::Context after = AfterCommit(request);
  cancel();
  EXPECT_TRUE(request.Done());
  EXPECT_FALSE(after.Done());
  EXPECT_FALSE(after.Err());
}

}  // namespace
}  // namespace kestrune::domain::transaction
