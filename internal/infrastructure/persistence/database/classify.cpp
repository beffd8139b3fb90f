/*
 * Searches an error chain for the database error that one dialect reported, so that errors of
 * other kinds or of another database are passed over.
 */
#include "internal/infrastructure/persistence/database/classify.h"

namespace kestrune::infrastructure::persistence::database::detail {

namespace errors = platform::errors;
namespace sql = platform::sql;

const sql::DBError* FindDBError(const errors::Error& err, sql::Dialect dialect) {
  struct Search {
    sql::Dialect dialect;
    const sql::DBError* found = nullptr;
  } search{dialect};
  errors::detail::Walk(
      err,
      [](const errors::Error& e, void* ctx) {
        auto* s = static_cast<Search*>(ctx);
        if (auto* d = dynamic_cast<const sql::DBError*>(e.node()); d && d->dialect() == s->dialect) {
          s->found = d;
          // Returning true ends the walk, so the first match wins; without one, found stays null
          // and the caller gets a null pointer.
          return true;
        }
        return false;
      },
      &search);
  return search.found;
}

}  // namespace kestrune::infrastructure::persistence::database::detail
