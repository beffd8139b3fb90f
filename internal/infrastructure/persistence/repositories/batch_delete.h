#pragma once
// Deleting chosen rows by id in batches, so that no statement carries more
// than 500 ids; the batches commit one by one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

// A batch failed after earlier batches had removed Deleted rows; the text is
// the cause's, and the cause stays reachable.
class PartialDeletionError : public platform::errors::Node {
 public:
  PartialDeletionError(int64_t deleted, platform::errors::Error cause) : Deleted(deleted), Cause(std::move(cause)) {}
  std::string Message() const override { return Cause.Text(); }
  std::vector<platform::errors::Error> Unwrap() const override { return {Cause}; }
  int64_t Deleted;
  platform::errors::Error Cause;
};

// Deletes the rows of table whose id is listed, in consecutive batches of at
// most 500 ids in list order, and answers the number deleted. A failing batch
// ends the work: the later batches are not tried, and PartialDeletionError
// reports what the earlier ones removed.
int64_t deleteIDsInBatches(const platform::sql::DB& db, std::string_view table, const std::vector<uint64_t>& ids);

}  // namespace kestrune::infrastructure::persistence::repositories
