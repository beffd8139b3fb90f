/*
 * Deletes rows by id with one statement per chunk, adding up the affected rows so that a failure
 * can report the progress made before it.
 */
#include "internal/infrastructure/persistence/repositories/batch_delete.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace errors = platform::errors;
namespace sql = platform::sql;

int64_t deleteIDsInBatches(const sql::DB& db, std::string_view table, const std::vector<uint64_t>& ids) {
  const std::string statement = "DELETE FROM " + std::string(table) + " WHERE id IN (?)";
  int64_t deleted = 0;
  sql::ForEachChunk(ids, sql::kInListChunk, [&](std::span<const uint64_t> chunk) {
    try {
      // Added only once Exec returns, so a failing chunk contributes nothing to the count.
      deleted += db.Exec(statement, {sql::In(std::vector<uint64_t>(chunk.begin(), chunk.end()))}).rows_affected;
    } catch (const errors::Error& e) {
      throw errors::Make<PartialDeletionError>(deleted, e);
    }
  });
  return deleted;
}

}  // namespace kestrune::infrastructure::persistence::repositories
