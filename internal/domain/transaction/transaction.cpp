#include "internal/domain/transaction/transaction.h"

namespace kestrune::domain::transaction {

const errors::Error ErrLockTimeout = errors::New("the database could not lock the rows in time");

errors::Error LockTimeout(const errors::Error& databaseError) {
  return errors::WithText(ErrLockTimeout.Text() + ": " + databaseError.Text(), ErrLockTimeout, databaseError);
}

const errors::Error ErrNotBegun = errors::New("the change had not begun");

errors::Error NotBegun(const errors::Error& err) {
  if (errors::Is(err, ErrNotBegun)) return err;
  return errors::WithText(err.Text(), err, ErrNotBegun);
}

context::Context AfterCommit(const context::Context& request) {
  // The deadline's state lives as long as the context does; nobody needs to
  // end it early, so the cancel function is not kept.
  return context::WithTimeout(context::WithoutCancel(request), kAfterCommitLimit).ctx;
}

}  // namespace kestrune::domain::transaction
