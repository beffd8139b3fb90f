#pragma once
// Test-only: the migrated scratch database of the store tests
// (testsupport::MigratedDatabase) without the seeded roles and the
// migration's markers, so that every test of the account, media and webhook
// stores starts from empty account tables.
//
//   class T : public ::testing::TestWithParam<sql::Dialect> {};
//   TEST_P(T, X) {
//     KESTRUNE_REQUIRE_DIALECT(GetParam());
//     repositories::testdb::AccountsTestDatabase tdb(GetParam());
//     UserRepository users(tdb.db);
//   }
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::persistence::repositories::testdb {

class AccountsTestDatabase {
 public:
  explicit AccountsTestDatabase(platform::sql::Dialect d) : migrated_(d) {
    migrated_.Clear({"role_permissions", "roles", "migration_markers"});
    db = migrated_.db();
  }

  platform::sql::Dialect dialect() const { return migrated_.dialect(); }

  platform::sql::DB db;

 private:
  testsupport::MigratedDatabase migrated_;
};

// The error fn throws, or no error.
template <typename F>
platform::errors::Error Caught(F&& fn) {
  try {
    fn();
  } catch (const platform::errors::Error& e) {
    return e;
  }
  return {};
}

}  // namespace kestrune::infrastructure::persistence::repositories::testdb
