/*
 * Declares the database's tables as plain data and offers lookups over them. One function per
 * table fills in a Table with its columns, primary key and indexes; BuildTables gathers them, and
 * Tables() builds that list once and shares it read-only with FindTable and outside callers. The
 * lookups hand out pointers into the shared list instead of copies. Column order matters, because
 * the generated records and codecs follow it, and a table takes part only once its function is
 * listed in BuildTables.
 */
#include "internal/infrastructure/persistence/models/schema.h"

#include <algorithm>

namespace kestrune::infrastructure::persistence::models {

// Scans in declaration order with an exact, case-sensitive match. The pointer leads into this
// table's own vector, so it lasts only while the table lives and its columns are not changed; an
// unknown name gives nullptr.
const Column* Table::FindColumn(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

// Sees only what is listed in indexes. The primary key and columns marked Unique() are not entries
// there: for users it finds idx_users_role_id but nothing for email.
const Index* Table::FindIndex(std::string_view index) const {
  for (const auto& i : indexes) {
    if (i.name == index) return &i;
  }
  return nullptr;
}

// True for each member of a composite key: in site_languages both site_id and lang qualify, though
// neither identifies a row by itself.
bool Table::IsPrimaryKey(std::string_view column) const {
  return std::find(primaryKey.begin(), primaryKey.end(), column) != primaryKey.end();
}

// Copies the names in declaration order, the same order as the record's fields, so the result
// stays valid on its own.
std::vector<std::string> Table::ColumnNames() const {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// For users and email this gives uni_users_email. The name is built from both parts, so renaming a
// table or a column changes it too. It does not check that the column is marked Unique() or
// belongs to the table.
std::string UniqueConstraintName(const Table& table, const Column& column) {
  return "uni_" + table.name + "_" + column.name;
}

// Everything but name and type keeps Column's initial values; a declaration adds the rest by
// chaining setters on the returned value.
Column Col(std::string name, Type type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

namespace {

// A text column with a length, set through size. Col with Type::String or Type::Text leaves size
// untouched, so use this one where a limit is part of the schema.
Column Str(std::string name, int size) {
  Column c = Col(std::move(name), Type::Str);
  c.size = size;
  return c;
}

// Only names the column: the table still has to list "id" in primaryKey.
Column Id32() { return Col("id", Type::ID32); }
Column Id64() { return Col("id", Type::ID64); }
// Accepts NULL, yet the record gets a plain Time, because automatic times read NULL as zero.
// Tables whose time must not be NULL spell the column out instead, as audit_events does.
Column CreatedAt() { return Col("created_at", Type::Time).Null().SetOnInsert(); }
// Also set on insert, so a row that was never edited still has a time to sort by.
Column UpdatedAt() { return Col("updated_at", Type::Time).Null().SetOnInsertAndUpdate(); }

// The order of the columns is kept and matters: an index on (a, b) helps a search on a, or on a
// and b, but not one on b alone.
Index Idx(std::string name, std::vector<std::string> columns) {
  return Index{std::move(name), std::move(columns), false};
}
// Uniqueness covers the combination of the columns, not each one: with (variant_name, source_name)
// a variant may repeat as long as the source differs.
Index Uniq(std::string name, std::vector<std::string> columns) {
  return Index{std::move(name), std::move(columns), true};
}

// One row per article version; versions of the same story share story_id. The nullable columns
// come in two kinds: those with ZeroWhenNull read NULL as empty or 0, while the others, such as
// cover_image_id and published_at, stay optional so that "not set" can be told from a value. The
// two revision columns defaulting to 1 also start at 1 in a new record, whereas source_revision
// starts at 0.
Table Articles() {
  Table t;
  t.name = "articles";
  t.record = "Article";
  // Goes together with the deleted_at column below: live rows are those where it is NULL, which is
  // why many of the indexes include it.
  t.softDelete = true;
  t.columns = {
      Id32(),
      CreatedAt(),
      UpdatedAt(),
      Col("deleted_at", Type::Time).Null(),
      Col("title", Type::String).Null().ZeroWhenNull(),
      Col("body", Type::String).Null().ZeroWhenNull(),
      Col("is_online", Type::Bool).DefaultBool(false),
      Col("site_id", Type::Uint32).Null().ZeroWhenNull(),
      Col("created_by", Type::Uint32).DefaultInt(0),
      Str("slug", 100).DefaultText(""),
      Str("excerpt", 300).DefaultText(""),
      Str("seo_title", 120).DefaultText(""),
      Str("seo_description", 320).DefaultText(""),
      Col("cover_image_id", Type::Uint32).Null(),
      Str("cover_image_alt", 200).DefaultText(""),
      Str("social_title", 120).DefaultText(""),
      Str("social_description", 320).DefaultText(""),
      Col("social_image_id", Type::Uint32).Null(),
      Str("canonical_url", 2048).DefaultText(""),
      Col("noindex", Type::Bool).DefaultBool(false),
      Col("seo_dismissed", Type::Text).Null().ZeroWhenNull(),
      Str("lang", 35).DefaultText(""),
      Col("story_id", Type::Uint32).DefaultInt(0),
      Col("content_revision", Type::Uint32).DefaultInt(1),
      Col("edit_revision", Type::Uint32).DefaultInt(1),
      Col("source_article_id", Type::Uint32).Null(),
      Col("source_revision", Type::Uint32).DefaultInt(0),
      Col("retired_id", Type::Uint32).DefaultInt(0),
      Str("seo_status", 16).DefaultText(""),
      Col("seo_suggestions", Type::Int64).DefaultInt(0),
      Col("seo_version", Type::Uint32).DefaultInt(0),
      Col("schedule_publish_at", Type::Time).Null(),
      Col("schedule_by", Type::Uint32).DefaultInt(0),
      Col("schedule_at", Type::Time).Null(),
      Col("schedule_ran_at", Type::Time).Null(),
      Str("schedule_failure_reason", 32).DefaultText(""),
      Col("schedule_failed_at", Type::Time).Null(),
      Col("published_at", Type::Time).Null(),
      Col("schedule_api_key_id", Type::Uint32).DefaultInt(0),
  };
  t.primaryKey = {"id"};
  // Each index speeds up some reads but has to be kept up on writes. In the order indexes, id
  // follows updated_at to settle ties, so versions changed at the same moment keep a fixed order
  // from page to page.
  t.indexes = {
      Idx("idx_articles_deleted_at", {"deleted_at"}),
      Idx("idx_articles_site_id", {"site_id"}),
      Idx("idx_articles_cover_image_id", {"cover_image_id"}),
      Idx("idx_articles_social_image_id", {"social_image_id"}),
      Idx("idx_articles_seo_status", {"seo_status"}),
      // Every column the listing filters and counts read and its default
      // order: the counts and the page of ids come from the index alone, never
      // from rows whose long body pushes these columns onto overflow pages.
      Idx("idx_articles_listing",
          {"deleted_at", "is_online", "created_by", "lang", "site_id", "seo_status", "schedule_publish_at",
           "schedule_ran_at", "schedule_failure_reason", "schedule_failed_at", "updated_at"}),
      // The list's default order, newest change first: a page is the first
      // entries of an index, where without one every matching row went
      // through a sort for 25 of them. For the online versions one index
      // serves every database. For every live version SQLite and MariaDB
      // walk idx_articles_live_order (their planners see "deleted_at IS
      // NULL" as an equality and pick an index that starts with it over a
      // whole-index walk); PostgreSQL keeps an index's order only after
      // equalities, so it walks idx_articles_order and checks deleted_at
      // in the entries.
      Idx("idx_articles_online_order", {"is_online", "updated_at", "id", "deleted_at"}),
      Idx("idx_articles_live_order", {"deleted_at", "updated_at", "id"}),
      Idx("idx_articles_order", {"updated_at", "id", "deleted_at"}),
      // The counts of every list request walk their matches: over this
      // narrow index rather than idx_articles_listing's eleven columns.
      Idx("idx_articles_counts", {"deleted_at", "is_online", "seo_status"}),
      Idx("idx_articles_schedule_publish_at", {"schedule_publish_at"}),
      // A story's live versions in id order. Without it SQLite reads them
      // through idx_articles_deleted_at, whose entries come in id order,
      // walking every live version of every story.
      Idx("idx_articles_story_live", {"story_id", "deleted_at"}),
      // Every read of a site counts its live versions: from this index alone,
      // not from the rows behind idx_articles_site_id.
      Idx("idx_articles_site_live", {"site_id", "deleted_at"}),
  };
  return t;
}

// Soft-deleted like articles, with the same indexed deleted_at. The file's properties read NULL as
// zero or empty, so a width of 0 in the record may mean that none was stored. The index on sha256
// is not unique: several rows may carry the same digest, as when a deleted and a live image have
// equal content.
Table Images() {
  Table t;
  t.name = "images";
  t.record = "Image";
  t.softDelete = true;
  t.columns = {
      Id32(),
      CreatedAt(),
      UpdatedAt(),
      Col("deleted_at", Type::Time).Null(),
      Col("path", Type::String).Null().ZeroWhenNull(),
      Col("filename", Type::String).Null().ZeroWhenNull(),
      Col("size", Type::Int64).Null().ZeroWhenNull(),
      Col("content_type", Type::String).Null().ZeroWhenNull(),
      Col("width", Type::Int64).Null().ZeroWhenNull(),
      Col("height", Type::Int64).Null().ZeroWhenNull(),
      Str("sha256", 64).Null().ZeroWhenNull(),
      Col("uploaded_by_id", Type::Uint32).Null().ZeroWhenNull(),
  };
  t.primaryKey = {"id"};
  t.indexes = {
      Idx("idx_images_deleted_at", {"deleted_at"}),
      Idx("idx_images_sha256", {"sha256"}),
  };
  return t;
}

// The two codes marked Unique() must stay NULL when there is none. SQLite, MariaDB and PostgreSQL
// let a unique column hold many NULLs, but an empty string counts as a value, so a second user
// with an empty code would be refused. That is why they are optional in the record, without
// ZeroWhenNull. The expiration times carry no such constraint and read NULL as the zero time.
Table Users() {
  Table t;
  t.name = "users";
  t.record = "User";
  t.columns = {
      Id32(),
      Str("username", 255).Unique(),
      Col("password", Type::String),
      Str("password_reset_code", 255).Null().Unique(),
      Str("email", 255).Unique(),
      Str("display_name", 255).DefaultText(""),
      Col("is_verified", Type::Bool).DefaultBool(false),
      Col("role_id", Type::Uint32).Null(),
      Col("role_assigned_by_id", Type::Uint32).Null(),
      Str("verification_code", 255).Null().Unique(),
      Col("verification_expiration", Type::Time).Null().ZeroWhenNull(),
      Col("password_reset_expiration", Type::Time).Null().ZeroWhenNull(),
      Str("pending_email", 255).Null(),
      Str("email_change_code", 255).Null(),
      Col("email_change_expiration", Type::Time).Null().ZeroWhenNull(),
      Col("token_version", Type::Uint32).DefaultInt(0),
      CreatedAt(),
      UpdatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {Idx("idx_users_role_id", {"role_id"})};
  return t;
}

// The index on email is not unique, so one address may have several invites. A NULL expires_at
// reads as the zero time, while accepted_at stays optional and keeps "not accepted" apart from any
// time.
Table Invites() {
  Table t;
  t.name = "invites";
  t.record = "Invite";
  t.columns = {
      Id32(),
      Str("email", 255),
      Col("hashed_code", Type::String),
      Col("expires_at", Type::Time).Null().ZeroWhenNull(),
      Col("invited_by", Type::Uint32),
      Col("role_id", Type::Uint32).Null(),
      Col("accepted_at", Type::Time).Null(),
      CreatedAt(),
      // SHA-256 of the code, in hex: what a check looks up. NULL for invites
      // stored before it was kept.
      Str("code_digest", 64).Null(),
  };
  t.primaryKey = {"id"};
  t.indexes = {
      Idx("idx_invites_email", {"email"}),
      Idx("idx_invites_role_id", {"role_id"}),
      Idx("idx_invites_code_digest", {"code_digest"}),
  };
  return t;
}

// The unique index on hashed_key both finds a key by its hash and refuses a second row with the
// same one. Unlike in invites, expires_at is optional here: a key without an expiry reaches the
// code as an empty optional, not as a zero time that a comparison could take for long past.
Table APIKeys() {
  Table t;
  t.name = "api_keys";
  t.record = "APIKey";
  t.columns = {
      Id32(),
      Col("user_id", Type::Uint32),
      Col("name", Type::String),
      Col("prefix", Type::String),
      Str("hashed_key", 64),
      Col("expires_at", Type::Time).Null(),
      Col("revoked_at", Type::Time).Null(),
      Col("last_used_at", Type::Time).Null(),
      CreatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {
      Idx("idx_api_keys_user_id", {"user_id"}),
      Uniq("idx_api_keys_hashed_key", {"hashed_key"}),
  };
  return t;
}

// The flag, the interval and the counters declare no default; false and 0 are only what a new
// record starts with, so an insert has to name these columns. The two times are optional, so "has
// not happened" is not confused with a time.
Table PurgeSettings() {
  Table t;
  t.name = "purge_settings";
  t.record = "PurgeSettings";
  t.columns = {
      Id32(),
      Col("auto_purge_enabled", Type::Bool),
      Col("auto_purge_interval_days", Type::Int64),
      Col("last_purge_at", Type::Time).Null(),
      Col("last_purge_merged", Type::Int64),
      Col("last_purge_articles_updated", Type::Int64),
      Col("enabled_at", Type::Time).Null(),
  };
  t.primaryKey = {"id"};
  return t;
}

// The names of actor and target are stored next to their ids, so an event can be read without
// joining the tables they came from. target_id is text and can hold numeric ids as well as textual
// ones, such as the name that keys an image variant. created_at is set on insert and, unlike
// CreatedAt(), does not accept NULL.
Table AuditEvents() {
  Table t;
  t.name = "audit_events";
  t.uncounted = true;
  t.record = "AuditEvent";
  t.columns = {
      Id64(),
      Col("created_at", Type::Time).SetOnInsert(),
      Str("action", 64),
      Str("category", 16),
      Str("actor_type", 16),
      Col("actor_id", Type::Uint32).Null(),
      Str("actor_name", 255),
      Str("target_type", 32),
      Str("target_id", 64),
      Str("target_name", 255),
      Str("outcome", 16),
      Str("failure_reason", 255).Null(),
      Col("security", Type::Bool),
      Str("source", 16),
      Str("ip", 64).Null(),
      Str("user_agent", 255).Null(),
      Col("params", Type::Text),
      Col("changes", Type::Text),
  };
  t.primaryKey = {"id"};
  // The actor and category indexes end in created_at: once the leading columns are fixed, the
  // matching entries already lie in time order and need no sort.
  t.indexes = {
      Idx("idx_audit_events_created_at", {"created_at"}),
      Idx("idx_audit_events_actor", {"actor_type", "actor_id", "created_at"}),
      Idx("idx_audit_events_category", {"category", "created_at"}),
      Idx("idx_audit_events_target", {"target_type", "target_id"}),
  };
  return t;
}

// retention_max_gb is the one column with a database default: a row written without it gets 0,
// while the other required columns have to be given.
Table AuditSettings() {
  Table t;
  t.name = "audit_settings";
  t.record = "AuditSettings";
  t.columns = {
      Id32(),
      Col("retention_days", Type::Int64),
      Col("retention_max_gb", Type::Int64).DefaultInt(0),
      Col("last_cleanup_at", Type::Time).Null(),
      Col("last_cleanup_removed", Type::Int64),
  };
  t.primaryKey = {"id"};
  return t;
}

// Keyed by name instead of a number. image_variant_files.variant_name has the same length of 32,
// so the two have to change together. Width, height and quality are optional, which keeps an unset
// value apart from 0.
Table ImageVariants() {
  Table t;
  t.name = "image_variants";
  t.record = "ImageVariant";
  t.columns = {
      Str("name", 32),
      Col("width", Type::Int64).Null(),
      Col("height", Type::Int64).Null(),
      Str("fit", 16),
      Str("format", 16),
      Col("quality", Type::Int64).Null(),
      Col("generate_on_upload", Type::Bool),
      Col("enabled", Type::Bool),
      CreatedAt(),
      UpdatedAt(),
  };
  t.primaryKey = {"name"};
  return t;
}

// At most one cached file per variant and source: making the same one again has to update or
// replace the row, since a second insert fails.
Table ImageVariantFiles() {
  Table t;
  t.name = "image_variant_files";
  t.record = "ImageVariantFile";
  t.columns = {
      Id32(),
      Str("variant_name", 32),
      Str("source_name", 191),
      Str("cached_name", 191),
      Str("content_type", 64),
      Col("size", Type::Int64),
      Str("fingerprint", 64),
      CreatedAt(),
      Col("last_requested_at", Type::Time).Null(),
  };
  t.primaryKey = {"id"};
  // The pair index starts with variant_name, so it cannot find all variants of one source; the
  // second index serves that search.
  t.indexes = {
      Uniq("idx_image_variant_files_pair", {"variant_name", "source_name"}),
      Idx("idx_image_variant_files_source", {"source_name"}),
  };
  return t;
}

// The unique day allows one row per day, so a further rejection on a day already present has to
// raise count, not insert a row.
Table ImageVariantRejectionDays() {
  Table t;
  t.name = "image_variant_rejection_days";
  t.record = "ImageVariantRejectionDay";
  t.columns = {
      Id32(),
      Str("day", 10),
      Col("count", Type::Int64),
  };
  t.primaryKey = {"id"};
  t.indexes = {Uniq("idx_image_variant_rejection_days_day", {"day"})};
  return t;
}

// locale and title_template both accept NULL but reach the record differently: locale as an
// optional, title_template as an empty string. time_zone's default also becomes the field's start
// value, so a new record already says UTC before anything is stored.
Table Sites() {
  Table t;
  t.name = "sites";
  t.record = "Site";
  t.columns = {
      Id32(),
      Str("name", 100),
      Str("site_key", 32),
      Str("base_url", 255),
      Col("default_social_image_id", Type::Uint32).Null(),
      Str("default_robots", 16),
      Str("locale", 35).Null(),
      Col("is_default", Type::Bool),
      Str("site_name", 100).DefaultText(""),
      Str("title_template", 200).Null().ZeroWhenNull(),
      Str("default_description", 320).DefaultText(""),
      Str("public_url_pattern", 512).Null(),
      Str("time_zone", 100).DefaultText("UTC"),
      CreatedAt(),
      UpdatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {Uniq("idx_sites_key", {"site_key"})};
  return t;
}

// The unique index on user_id gives a user at most one author, while any number of authors may
// have no user, since NULLs do not collide. Storing 0 for "no user" would fail at the second such
// author, so the column has to stay optional.
Table Authors() {
  Table t;
  t.name = "authors";
  t.record = "Author";
  t.columns = {
      Id32(),
      Str("name", 100),
      Str("slug", 100),
      Str("bio", 280),
      Col("avatar_id", Type::Uint32).Null(),
      Str("website", 2048).Null(),
      Col("social_links", Type::Text),
      Col("user_id", Type::Uint32).Null(),
      CreatedAt(),
      UpdatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {
      Uniq("idx_authors_slug", {"slug"}),
      Idx("idx_authors_avatar_id", {"avatar_id"}),
      Uniq("idx_authors_user_id", {"user_id"}),
  };
  return t;
}

// An author can be credited once per article. position is outside the unique index, so two authors
// may briefly share a place while a list is reordered.
Table ArticleAuthors() {
  Table t;
  t.name = "article_authors";
  t.record = "ArticleAuthor";
  t.columns = {
      Id32(),
      Col("article_id", Type::Uint32),
      Col("author_id", Type::Uint32),
      Col("position", Type::Int64),
  };
  t.primaryKey = {"id"};
  // The pair index also serves the search by article, its leading column; finding an author's
  // articles needs the second index.
  t.indexes = {
      Uniq("idx_article_authors_pair", {"article_id", "author_id"}),
      Idx("idx_article_authors_author_id", {"author_id"}),
  };
  return t;
}

// type_key is unique and has the same length, 40, as history_versions.subject_type_key; widening
// one calls for widening the other.
Table ContentTypes() {
  Table t;
  t.name = "content_types";
  t.record = "ContentType";
  t.columns = {
      Id32(),
      Str("type_key", 40),
      Str("name", 100),
      Str("icon", 40).Null(),
      Col("fields", Type::Text),
      Col("single", Type::Bool).DefaultBool(false),
      CreatedAt(),
      UpdatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {Uniq("idx_content_types_key", {"type_key"})};
  return t;
}

// The entry's content sits in data as one text, so its parts are not columns the database can
// index; the declared index finds entries by their type only.
Table Entries() {
  Table t;
  t.name = "entries";
  t.record = "Entry";
  t.columns = {
      Id32(),
      Col("content_type_id", Type::Uint32),
      Col("data", Type::Text),
      Col("created_by", Type::Uint32),
      Col("updated_by", Type::Uint32),
      CreatedAt(),
      UpdatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {Idx("idx_entries_content_type_id", {"content_type_id"})};
  return t;
}

// The id is text that the writer supplies, and as primary key it answers whether a session is
// revoked. The index on expires_at lets expired rows be found without reading the whole table.
Table RevokedSessions() {
  Table t;
  t.name = "revoked_sessions";
  t.record = "RevokedSession";
  t.columns = {
      Str("id", 64),
      Col("expires_at", Type::Time),
  };
  t.primaryKey = {"id"};
  t.indexes = {Idx("idx_revoked_sessions_expires_at", {"expires_at"})};
  return t;
}

// The index on name is not unique, so the database accepts two roles with the same name.
// updated_at is spelled out because UpdatedAt() would set it on every write and turn the optional
// field into a plain Time.
Table Roles() {
  Table t;
  t.name = "roles";
  t.record = "Role";
  t.columns = {
      Id32(),
      Str("name", 100),
      Str("description", 255).DefaultText(""),
      Col("built_in", Type::Bool).DefaultBool(false),
      Col("locked", Type::Bool).DefaultBool(false),
      Col("version", Type::Uint32).DefaultInt(1),
      // Written by the role store with each edit, never automatically.
      Col("updated_at", Type::Time).Null(),
      Col("updated_by", Type::Uint32).Null(),
  };
  t.primaryKey = {"id"};
  t.indexes = {Idx("idx_roles_name", {"name"})};
  return t;
}

// scope is not part of the unique key, so a role holds a permission with one scope at a time:
// changing it means updating the row, and adding the same permission with another scope is
// refused. The index leads with role_id and so also finds all permissions of one role.
Table RolePermissions() {
  Table t;
  t.name = "role_permissions";
  t.record = "RolePermission";
  t.columns = {
      Id32(),
      Col("role_id", Type::Uint32),
      Str("permission_key", 100),
      Str("scope", 8),
  };
  t.primaryKey = {"id"};
  t.indexes = {Uniq("idx_role_permission_key", {"role_id", "permission_key"})};
  return t;
}

// With the name as primary key, a marker can be stored once; a second insert fails. applied_at is
// not automatic and has to be set by the writer.
Table MigrationMarkers() {
  Table t;
  t.name = "migration_markers";
  t.record = "MigrationMarker";
  t.columns = {
      Str("name", 64),
      Col("applied_at", Type::Time),
  };
  t.primaryKey = {"name"};
  return t;
}

// Holds no content: a row provides the id that the versions of one story share in
// articles.story_id.
Table Stories() {
  Table t;
  t.name = "stories";
  t.record = "Story";
  t.columns = {Id32(), CreatedAt()};
  t.primaryKey = {"id"};
  return t;
}

// enabled defaults to true, the other two flags to false, and a new record starts with the same
// values.
Table SiteLanguages() {
  Table t;
  t.name = "site_languages";
  t.record = "SiteLanguage";
  t.columns = {
      Col("site_id", Type::Uint32),
      Str("lang", 35),
      Col("is_default", Type::Bool).DefaultBool(false),
      Col("enabled", Type::Bool).DefaultBool(true),
      Col("confirmed", Type::Bool).DefaultBool(false),
      Str("social_locale", 35).Null(),
      CreatedAt(),
      UpdatedAt(),
  };
  // One row per language of a site; the same language may appear under other sites. With site_id
  // first, the key also finds all languages of one site.
  t.primaryKey = {"site_id", "lang"};
  return t;
}

// Stores each version's content in data, with size_bytes beside it so that sizes can be added up
// without reading the content.
Table HistoryVersions() {
  Table t;
  t.name = "history_versions";
  t.uncounted = true;
  t.record = "HistoryVersion";
  t.columns = {
      Id64(),
      Str("subject_kind", 16),
      Col("subject_id", Type::Uint32),
      Col("number", Type::Uint32),
      Str("subject_type_key", 40),
      Str("action", 16),
      Str("actor_type", 16),
      Col("actor_id", Type::Uint32).Null(),
      Str("actor_name", 255),
      Col("created_at", Type::Time).SetOnInsert(),
      Col("data", Type::String),
      Col("size_bytes", Type::Int64),
      Col("restored_from", Type::Uint32).DefaultInt(0),
  };
  t.primaryKey = {"id"};
  // Numbers count per subject. If two writers both try to store number 4 of one subject, the
  // second insert fails instead of leaving two versions 4. The same index finds a subject's
  // highest number directly.
  t.indexes = {
      Uniq("idx_history_versions_number", {"subject_kind", "subject_id", "number"}),
      Idx("idx_history_versions_type", {"subject_type_key"}),
      Idx("idx_history_versions_created_at", {"created_at"}),
  };
  return t;
}

// None of these columns declares a default, so an insert has to give them all; the false and 0 a
// new record starts with are not the database's.
Table HistorySettings() {
  Table t;
  t.name = "history_settings";
  t.record = "HistorySettings";
  t.columns = {
      Id32(),
      Col("enabled", Type::Bool),
      Col("retention_days", Type::Int64),
      Col("max_mb", Type::Int64),
      Col("excluded_types", Type::Text),
  };
  t.primaryKey = {"id"};
  return t;
}

// created_at and updated_at are spelled out because, unlike the shared helpers' columns, they do
// not accept NULL here. last_delivery_at stays optional, so a webhook without a delivery is not
// shown with a zero time.
Table Webhooks() {
  Table t;
  t.name = "webhooks";
  t.record = "Webhook";
  t.columns = {
      Id32(),
      Str("name", 100),
      Str("url", 2048),
      Col("events", Type::Text),
      Col("content_types", Type::Text),
      Str("secret", 128),
      Col("enabled", Type::Bool),
      Str("disabled_reason", 16).DefaultText(""),
      Col("consecutive_failures", Type::Int64),
      Str("last_status", 16),
      Col("last_delivery_at", Type::Time).Null(),
      Col("created_by", Type::Uint32),
      Col("created_at", Type::Time).SetOnInsert(),
      Col("updated_at", Type::Time).SetOnInsertAndUpdate(),
  };
  t.primaryKey = {"id"};
  return t;
}

// id and event_id are separate because event_id carries no unique index: one event can have a
// delivery for each of several webhooks.
Table WebhookDeliveries() {
  Table t;
  t.name = "webhook_deliveries";
  t.uncounted = true;
  t.record = "WebhookDelivery";
  t.columns = {
      Str("id", 36),
      Col("webhook_id", Type::Uint32),
      Str("event_id", 36),
      Str("event", 32),
      Col("payload", Type::Text),
      Col("attempts", Type::Int64),
      Str("status", 16),
      Col("next_attempt_at", Type::Time),
      Str("last_error", 255),
      Col("response_status", Type::Int64),
      Col("created_at", Type::Time).SetOnInsert(),
      Col("delivered_at", Type::Time).Null(),
  };
  t.primaryKey = {"id"};
  // The due index puts status first: a search for one status up to a given time reads one
  // continuous range, where the reverse order would also pass entries of the other statuses.
  t.indexes = {
      Idx("idx_webhook_deliveries_webhook", {"webhook_id", "created_at"}),
      Idx("idx_webhook_deliveries_due", {"status", "next_attempt_at"}),
  };
  return t;
}

// Uniqueness rests on credential_hash, a text of bounded length, and not on the raw bytes of
// credential_id. The two must therefore be written together, or a credential could be stored twice
// or not be found by its hash.
Table Passkeys() {
  Table t;
  t.name = "passkeys";
  t.record = "Passkey";
  t.columns = {
      Id32(),
      Col("user_id", Type::Uint32),
      Str("name", 255),
      Col("credential_id", Type::Bytes),
      Str("credential_hash", 64),
      Col("public_key", Type::Bytes),
      Col("sign_count", Type::Uint32),
      Col("flags", Type::Uint8),
      Col("last_used_at", Type::Time).Null(),
      CreatedAt(),
  };
  t.primaryKey = {"id"};
  t.indexes = {
      Idx("idx_passkeys_user_id", {"user_id"}),
      Uniq("idx_passkeys_credential_hash", {"credential_hash"}),
  };
  return t;
}

// The index on user_id is not unique, so a user may have several challenges open at once. The one
// on expires_at finds the expired rows without a full scan.
Table PasskeyChallenges() {
  Table t;
  t.name = "passkey_challenges";
  t.record = "PasskeyChallenge";
  t.columns = {
      Str("id", 64),
      Str("purpose", 16),
      Col("user_id", Type::Uint32),
      Col("session", Type::Bytes),
      Col("expires_at", Type::Time),
  };
  t.primaryKey = {"id"};
  t.indexes = {
      Idx("idx_passkey_challenges_user_id", {"user_id"}),
      Idx("idx_passkey_challenges_expires_at", {"expires_at"}),
  };
  return t;
}

// The id is a Uint8 declared by hand, not Id32(), so the writer chooses its value. written_at is
// not automatic either and has to be set with each write.
Table SchemaVersions() {
  Table t;
  t.name = "schema_versions";
  t.record = "SchemaVersion";
  t.columns = {
      Col("id", Type::Uint8),
      Col("version", Type::Uint32),
      Col("compatible_from", Type::Uint32),
      Str("written_by", 64).DefaultText(""),
      Col("written_at", Type::Time),
  };
  t.primaryKey = {"id"};
  return t;
}

// A table function missing here is unknown to Tables(), FindTable and the row generator alike, so
// a new table needs its line in this list.
std::vector<Table> BuildTables() {
  return {
      Articles(),
      Images(),
      Users(),
      Invites(),
      APIKeys(),
      PurgeSettings(),
      AuditEvents(),
      AuditSettings(),
      ImageVariants(),
      ImageVariantFiles(),
      ImageVariantRejectionDays(),
      Sites(),
      Authors(),
      ArticleAuthors(),
      ContentTypes(),
      Entries(),
      RevokedSessions(),
      Roles(),
      RolePermissions(),
      MigrationMarkers(),
      Stories(),
      SiteLanguages(),
      HistoryVersions(),
      HistorySettings(),
      Webhooks(),
      WebhookDeliveries(),
      Passkeys(),
      PasskeyChallenges(),
      SchemaVersions(),
  };
}

}  // namespace

// Built on the first call, so it can be used while other static objects are still being set up;
// C++ makes other threads wait until that first build is done. The list is const and lives until
// the program ends, which keeps references and pointers into it valid.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = BuildTables();
  return tables;
}

// Matches the table's name, not its record: "users" is found, "User" gives nullptr. The pointer
// leads into the static list and needs no release.
const Table* FindTable(std::string_view name) {
  for (const auto& t : Tables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace kestrune::infrastructure::persistence::models
