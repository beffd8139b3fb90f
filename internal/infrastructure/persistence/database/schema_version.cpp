/*
 * Compares the schema version stored in the database with the one this build writes, and lets the
 * start go on or stops it. Prepare takes the row from readSchema, then returns early, throws, or
 * runs the backup if one is due, Migrate and writeSchema in that order. The row is written last,
 * so a migration that throws leaves the old version stored and the next start tries again.
 */
#include "internal/infrastructure/persistence/database/schema_version.h"

#include "internal/infrastructure/persistence/database/migrate.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;

const errors::Error errPreMigrationBackup =
    errors::New("could not back the database up before migrating it; nothing was changed");

std::string SchemaTooNewError::Message() const {
  return "the database has schema version " + std::to_string(Stored) + " (written by Kestrune " + WrittenBy +
         "), which needs a binary that supports schema " + std::to_string(CompatibleFrom) +
         " or later; this binary supports schema " + std::to_string(Supported) +
         ". Upgrade Kestrune, or restore a backup taken before the upgrade";
}

// A missing table and a table without row 1 both give version 0; the users table then decides
// whether the database counts as fresh.
StoredSchema readSchema(const sql::DB& db) {
  StoredSchema s;
  if (TableExists(db, "schema_versions")) {
    if (auto row =
            db.QueryRow("SELECT version, compatible_from, written_by FROM schema_versions WHERE id = ? LIMIT 1", {1})) {
      row->Scan(s.version, s.compatibleFrom, s.writtenBy);
      return s;
    }
  }
  s.fresh = !TableExists(db, "users");
  return s;
}

void writeSchema(const sql::DB& db, std::string_view writtenBy, timeutil::Time at) {
  // The column holds 64 characters; a longer build text must not stop the start.
  const std::string by = platform::text::TruncateRunes(writtenBy, 64);
  const sql::Result updated = db.Exec(
      "UPDATE schema_versions SET version = ?, compatible_from = ?, written_by = ?, written_at = ? WHERE id = ?",
      {kSchemaVersion, kSchemaCompatibleFrom, by, at, 1});
  // MySQL by default counts changed rows, not matched ones, so 0 can also mean that row 1 already
  // holds these values. The insert below therefore updates on a duplicate id instead of failing.
  if (updated.rows_affected > 0) return;
  std::string upsert;
  switch (db.dialect()) {
    case sql::Dialect::kMySQL:
      upsert =
          " ON DUPLICATE KEY UPDATE version = VALUES(version), compatible_from = VALUES(compatible_from), "
          "written_by = VALUES(written_by), written_at = VALUES(written_at)";
      break;
    case sql::Dialect::kSQLite:
    case sql::Dialect::kPostgres:
      upsert =
          " ON CONFLICT (id) DO UPDATE SET version = excluded.version, compatible_from = excluded.compatible_from, "
          "written_by = excluded.written_by, written_at = excluded.written_at";
      break;
  }
  db.Exec("INSERT INTO schema_versions (id, version, compatible_from, written_by, written_at) VALUES (?, ?, ?, ?, ?)" +
              upsert,
          {1, kSchemaVersion, kSchemaCompatibleFrom, by, at});
}

SchemaOutcome Prepare(const sql::DB& db, std::string_view publicURL, std::string_view buildVersion,
                      const BackupFunc& backup, const timeutil::Clock& clock) {
  const StoredSchema stored = readSchema(db);
  SchemaOutcome outcome;
  outcome.From = stored.version;
  outcome.To = kSchemaVersion;

  if (stored.version > kSchemaVersion) {
    // With schema 1 supported, a stored 2 compatible from 1 is used as it is, while a stored 3
    // compatible from 2 throws.
    if (stored.compatibleFrom <= kSchemaVersion) {
      outcome.To = stored.version;
      outcome.NewerCompatible = true;
      return outcome;
    }
    throw errors::Make<SchemaTooNewError>(stored.version, stored.compatibleFrom, stored.writtenBy, kSchemaVersion);
  }

  // Version 0 beside a users table means unversioned data. A throwing backup ends the start here,
  // before Migrate can change anything.
  if (stored.version == 0 && !stored.fresh) {
    try {
      outcome.BackupPath = backup();
    } catch (const std::exception& e) {
      throw errors::Join({errPreMigrationBackup, errors::From(e)});
    }
  }

  Migrate(db, publicURL, clock);
  outcome.Migrated = true;
  writeSchema(db, buildVersion, clock.Now());
  return outcome;
}

}  // namespace kestrune::infrastructure::persistence::database
