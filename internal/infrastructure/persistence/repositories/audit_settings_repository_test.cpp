/*
 * Checks the settings repository on each configured dialect: the defaults before any save, the
 * creation of row 1 by whichever save comes first, and that each save leaves the other's values
 * alone.
 */
#include "internal/infrastructure/persistence/repositories/audit_settings_repository.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

using platform::timeutil::Time;

class AuditSettingsStoreTest : public testsupport::StoreTest {};

TEST_P(AuditSettingsStoreTest, DefaultsUntilTheFirstSaveCreatesRowOne) {
  AuditSettingsRepository repo(db());
  // Reading the empty table must answer the defaults, with no cleanup time.
  auto s = repo.Get(ctx());
  EXPECT_EQ(s.RetentionDays, 90);
  EXPECT_EQ(s.RetentionMaxGB, 0);
  EXPECT_FALSE(s.LastCleanupAt);
  EXPECT_EQ(s.LastCleanupRemoved, 0);

  // The cleanup record first: the row starts from the defaults.
  const Time at = Time::FromCivil(2026, 3, 4, 3, 0, 1);
  repo.SaveLastCleanup(ctx(), at, 12);
  s = repo.Get(ctx());
  EXPECT_EQ(s.RetentionDays, 90);
  EXPECT_EQ(s.RetentionMaxGB, 0);
  ASSERT_TRUE(s.LastCleanupAt);
  EXPECT_EQ(*s.LastCleanupAt, at);
  EXPECT_EQ(s.LastCleanupRemoved, 12);

  repo.SaveRetention(ctx(), 30, 2);
  // Saving the same values again matches the row instead of adding one.
  repo.SaveRetention(ctx(), 30, 2);
  // The retention is new, and the cleanup time saved earlier is still there.
  s = repo.Get(ctx());
  EXPECT_EQ(s.RetentionDays, 30);
  EXPECT_EQ(s.RetentionMaxGB, 2);
  EXPECT_EQ(*s.LastCleanupAt, at);
  EXPECT_EQ(queryInt(db(), "SELECT COUNT(*) FROM audit_settings"), 1);
  // The row must carry id 1, not just any key, because Get looks for that id.
  EXPECT_EQ(queryInt(db(), "SELECT id FROM audit_settings"), 1);
}

TEST_P(AuditSettingsStoreTest, RetentionSavedFirstKeepsNoCleanup) {
  AuditSettingsRepository repo(db());
  // The opposite order: the inserted row must leave the cleanup time empty instead of inventing
  // one.
  repo.SaveRetention(ctx(), 7, 0);
  auto s = repo.Get(ctx());
  EXPECT_EQ(s.RetentionDays, 7);
  EXPECT_FALSE(s.LastCleanupAt);
  // These two have no column in the row, so the repository leaves them unset.
  EXPECT_EQ(s.LogSizeBytes, 0);
  EXPECT_FALSE(s.NextCleanupAt);
}

KESTRUNE_STORE_TEST_DIALECTS(AuditSettingsStoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
