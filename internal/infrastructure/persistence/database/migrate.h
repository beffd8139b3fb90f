#pragma once
// Schema changes happen here only, at start-up: the automatic table migration
// (create what is missing, add missing columns, indexes and unique
// constraints, bring differing columns to their declaration, never drop), the
// raw-SQL indexes, and the fixed sequence of seeds and backfills of Migrate.
// One-shot steps are guarded by rows of migration_markers.
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/persistence/models/schema.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace sql = platform::sql;
namespace timeutil = platform::timeutil;

// Catalogue questions, answered for the handle's dialect (PostgreSQL: in the
// current schema; MySQL: in the current database).
bool TableExists(const sql::DB& db, std::string_view table);
bool ColumnExists(const sql::DB& db, std::string_view table, std::string_view column);
bool IndexExists(const sql::DB& db, std::string_view table, std::string_view index);

// Brings one table to its declaration; returns the statements it ran (none
// when the table already matches).
std::vector<std::string> MigrateTable(const sql::DB& db, const models::Table& table);
// Every declared table, in declaration order.
std::vector<std::string> MigrateTables(const sql::DB& db);

// The one-shot step of that name has run (a row of migration_markers).
bool markerApplied(const sql::DB& db, std::string_view name);
// Records that it ran, at the clock's time.
void applyMarker(const sql::DB& db, std::string_view name, const timeutil::Clock& clock);

// Marker names of the one-shot steps.
inline constexpr std::string_view kMarkerLegacyUserRoles = "legacy_user_roles";
inline constexpr std::string_view kMarkerInviteRoles = "invite_roles";
inline constexpr std::string_view kMarkerArticleStories = "article_stories";
inline constexpr std::string_view kMarkerSiteLanguageSuggestions = "site_language_suggestions";
inline constexpr std::string_view kMarkerArticleRetiredIDs = "article_retired_ids";
inline constexpr std::string_view kMarkerArticleStoryLanguageRetired = "article_story_language_retired";
inline constexpr std::string_view kMarkerArticleSlugIndexPerLanguage = "article_slug_index_per_language";

// The index on images.path; MySQL indexes the first 191 characters of the
// unbounded column.
void ensureImagePathIndex(const sql::DB& db);

// MySQL/MariaDB tells no cheap version of its data, so the server keeps
// one: a trigger on every declared table raises a counter of this table for
// each row written, inside the writer's transaction (an UPDATE of its
// connection's counter: one row lock, no round trip), and the SQL layer
// keeps answers under the counters' sum (sql::DB::CountChangesIn), told so
// once every trigger stands.
inline constexpr std::string_view kChangeCountersTable = "data_changes";
inline constexpr int kChangeCounterSlots = 64;
void ensureChangeCounters(const sql::DB& db);

// The whole sequence, each step after the previous one succeeded; the first
// error ends it. Every step is repeatable, so a database already up to date
// is left as it is.
void Migrate(const sql::DB& db, std::string_view publicURL, const timeutil::Clock& clock = *timeutil::DefaultClock());

}  // namespace kestrune::infrastructure::persistence::database
