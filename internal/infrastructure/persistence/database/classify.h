#pragma once
#include "platform/errors/errors.h"
#include "platform/sql/error.h"

namespace kestrune::infrastructure::persistence::database::detail {

// The first error in err's chain that the given dialect's database reported.
const platform::sql::DBError* FindDBError(const platform::errors::Error& err, platform::sql::Dialect dialect);

}  // namespace kestrune::infrastructure::persistence::database::detail
