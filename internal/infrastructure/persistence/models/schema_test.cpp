/*
 * Pins the declared schema from several sides, so that a change to it shows up here before it
 * reaches a database holding data in the old form. The tests read the shared list from Tables() or
 * FindTable() without opening a database. One fixes the order of the tables, others compare chosen
 * names and columns with literal expectations, and one walks the entire list to check rules
 * between keys, columns and index names. A deliberate schema change therefore usually needs its
 * expectation changed here as well.
 */
#include "internal/infrastructure/persistence/models/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kestrune::infrastructure::persistence::models {
namespace {

// Comparing whole vectors fixes order and completeness together: a table that is added, dropped or
// moved fails, even if all the others are right.
TEST(Schema, TablesInMigrationOrder) {
  std::vector<std::string> records;
  for (const auto& t : Tables()) records.push_back(t.record);
  const std::vector<std::string> want = {
      "Article",
      "Image",
      "User",
      "Invite",
      "APIKey",
      "PurgeSettings",
      "AuditEvent",
      "AuditSettings",
      "ImageVariant",
      "ImageVariantFile",
      "ImageVariantRejectionDay",
      "Site",
      "Author",
      "ArticleAuthor",
      "ContentType",
      "Entry",
      "RevokedSession",
      "Role",
      "RolePermission",
      "MigrationMarker",
      "Story",
      "SiteLanguage",
      "HistoryVersion",
      "HistorySettings",
      "Webhook",
      "WebhookDelivery",
      "Passkey",
      "PasskeyChallenge",
      "SchemaVersion",
  };
  EXPECT_EQ(records, want);
}

// The loop runs over the declared tables and looks each one up in the map, so a table outside the
// map passes unchecked. That the mapped records exist at all is held by the order test above.
TEST(Schema, TableNames) {
  const std::map<std::string, std::string> want = {
      {"Article", "articles"},
      {"APIKey", "api_keys"},
      {"Entry", "entries"},
      {"Story", "stories"},
      {"WebhookDelivery", "webhook_deliveries"},
      {"AuditSettings", "audit_settings"},
      {"HistorySettings", "history_settings"},
      {"PurgeSettings", "purge_settings"},
      {"ImageVariantRejectionDay", "image_variant_rejection_days"},
      {"SchemaVersion", "schema_versions"},
  };
  for (const auto& t : Tables()) {
    auto it = want.find(t.record);
    if (it != want.end()) {
      EXPECT_EQ(t.name, it->second) << t.record;
    }
  }
}

// Names the database treats as global (SQLite and PostgreSQL keep indexes in
// one namespace) must not repeat, and every key and index column must exist.
TEST(Schema, KeysAndIndexesAreConsistent) {
  // These two sets live across all tables, while the set of column names below starts afresh for
  // each table, since two tables may both have an "id".
  std::set<std::string> tableNames;
  std::set<std::string> indexNames;
  for (const auto& t : Tables()) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(tableNames.insert(t.name).second);
    ASSERT_FALSE(t.primaryKey.empty());
    for (const auto& k : t.primaryKey) {
      // The lookup has to succeed before the next line reads through the pointer, hence ASSERT
      // rather than EXPECT.
      const Column* c = t.FindColumn(k);
      ASSERT_NE(c, nullptr) << k;
      EXPECT_FALSE(c->nullable) << k;
    }
    std::set<std::string> columns;
    for (const auto& c : t.columns) {
      EXPECT_TRUE(columns.insert(c.name).second) << c.name;
      // Column::size starts at 0, so a Str column declared without its length is caught here.
      if (c.type == Type::Str) {
        EXPECT_GT(c.size, 0) << c.name;
      }
      // Comparing with a one-element list rejects both a column outside the key and one that is
      // part of a composite key.
      if (c.AutoIncrement()) {
        EXPECT_EQ(t.primaryKey, std::vector<std::string>{c.name});
      }
      // Constraint names go into the same set as index names, so a clash between the two kinds is
      // found as well.
      if (c.unique) {
        EXPECT_TRUE(indexNames.insert(UniqueConstraintName(t, c)).second);
      }
    }
    for (const auto& i : t.indexes) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(i.name.rfind("idx_", 0), 0u) << i.name;
      EXPECT_TRUE(indexNames.insert(i.name).second) << i.name;
      for (const auto& c : i.columns) EXPECT_NE(t.FindColumn(c), nullptr) << i.name << " " << c;
    }
    // Holds in both directions: a deleted_at column without the flag fails, and so does the flag
    // without the column.
    EXPECT_EQ(t.softDelete, t.FindColumn("deleted_at") != nullptr);
  }
  EXPECT_EQ(tableNames.size(), 29u);
  // The migration creates these with raw SQL, so declaring one in a table's list too would define
  // the same name twice.
  for (auto raw : {kImagePathIndex, kArticleStoryLanguageIndex, kArticleSiteSlugIndex}) {
    EXPECT_FALSE(indexNames.count(std::string(raw))) << raw;
  }
}

TEST(Schema, SelectedColumns) {
  struct Case {
    std::string table, column;
    Type type;
    int size;
    bool nullable;
    Default def;
    AutoTime autoTime;
  };
  // No default and an empty text default are different values, because the comparison includes the
  // kind: articles.slug must have the latter.
  const Default none;
  const Default falseDefault{Default::Kind::Bool, false, 0, {}};
  const Default trueDefault{Default::Kind::Bool, true, 0, {}};
  const Default empty{Default::Kind::Text, false, 0, ""};
  const std::vector<Case> cases = {
      {"articles", "id", Type::ID32, 0, false, none, AutoTime::None},
      {"articles", "updated_at", Type::Time, 0, true, none, AutoTime::OnInsertAndUpdate},
      {"articles", "is_online", Type::Bool, 0, false, falseDefault, AutoTime::None},
      {"articles", "slug", Type::Str, 100, false, empty, AutoTime::None},
      {"articles", "content_revision", Type::Uint32, 0, false, {Default::Kind::Int, false, 1, {}}, AutoTime::None},
      {"articles", "seo_dismissed", Type::Text, 0, true, none, AutoTime::None},
      {"sites", "time_zone", Type::Str, 100, false, {Default::Kind::Text, false, 0, "UTC"}, AutoTime::None},
      {"site_languages", "enabled", Type::Bool, 0, false, trueDefault, AutoTime::None},
      {"history_versions", "id", Type::ID64, 0, false, none, AutoTime::None},
      {"history_versions", "created_at", Type::Time, 0, false, none, AutoTime::OnInsert},
      {"roles", "updated_at", Type::Time, 0, true, none, AutoTime::None},
      {"passkeys", "flags", Type::Uint8, 0, false, none, AutoTime::None},
      {"passkeys", "credential_id", Type::Bytes, 0, false, none, AutoTime::None},
      {"schema_versions", "id", Type::Uint8, 0, false, none, AutoTime::None},
      {"webhooks", "updated_at", Type::Time, 0, false, none, AutoTime::OnInsertAndUpdate},
      {"images", "path", Type::String, 0, true, none, AutoTime::None},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table + "." + tc.column);
    const Table* t = FindTable(tc.table);
    ASSERT_NE(t, nullptr);
    const Column* c = t->FindColumn(tc.column);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, tc.type);
    EXPECT_EQ(c->size, tc.size);
    EXPECT_EQ(c->nullable, tc.nullable);
    // Compares the kind and all three value fields, so the unused ones must keep their initial
    // values: DefaultInt(1) yields Int, false, 1 and an empty text.
    EXPECT_EQ(c->defaultValue, tc.def);
    EXPECT_EQ(c->autoTime, tc.autoTime);
  }
}

TEST(Schema, UniqueConstraintsOfUsers) {
  const Table* users = FindTable("users");
  ASSERT_NE(users, nullptr);
  std::vector<std::string> names;
  for (const auto& c : users->columns) {
    if (c.unique) names.push_back(UniqueConstraintName(*users, c));
  }
  // The names follow the declared column order, so moving a unique column within users fails too.
  EXPECT_EQ(names, (std::vector<std::string>{"uni_users_username", "uni_users_password_reset_code", "uni_users_email",
                                             "uni_users_verification_code"}));
  int others = 0;
  for (const auto& t : Tables()) {
    // Each match adds 1, so a single-column unique constraint on another table makes the sum
    // non-zero.
    for (const auto& c : t.columns) others += (c.unique && t.name != "users");
  }
  EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::models
