#include "internal/domain/transaction/transaction.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune::domain::transaction
