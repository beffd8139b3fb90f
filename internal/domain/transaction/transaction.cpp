#include "internal/domain/transaction/transaction.h"

namespace kestrune::domain::transaction {

const errors::Error ErrLockTimeout = errors::New("the database could not lock the rows in time");

errors::Error LockTimeout(const errors::Error& databaseError) {
  return errors::WithText(ErrLockTimeout.Text() + ": " + databaseError.Text(), ErrLockTimeout, databaseError);
}

}  // namespace kestrune::domain::transaction
