/*
 * Checks the codecs against the declared schema and checks conversion both ways. The first test
 * collects the column names of each codec under its record's name and compares them with Tables(),
 * so a column added, removed or moved on one side fails there. The second turns a User into values
 * and back, then gives Scan a row that is NULL apart from the id.
 */
#include "internal/infrastructure/persistence/models/codec.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/infrastructure/persistence/models/schema.h"

namespace kestrune::infrastructure::persistence::models {
namespace {

namespace sql = platform::sql;
using platform::timeutil::Time;

// Every record's codec names exactly its table's columns, in order.
TEST(Codec, ColumnsFollowTheDeclaredTables) {
  // The keys must equal the record names in schema.h, because the loop below looks them up by
  // t.record. A new record needs an entry here.
  const std::map<std::string, std::vector<std::string>> codecs = {
      {"Article", Codec<Article>().Columns()},
      {"Story", Codec<Story>().Columns()},
      {"ArticleAuthor", Codec<ArticleAuthor>().Columns()},
      {"Site", Codec<Site>().Columns()},
      {"SiteLanguage", Codec<SiteLanguage>().Columns()},
      {"Author", Codec<Author>().Columns()},
      {"ContentType", Codec<ContentType>().Columns()},
      {"Entry", Codec<Entry>().Columns()},
      {"HistoryVersion", Codec<HistoryVersion>().Columns()},
      {"HistorySettings", Codec<HistorySettings>().Columns()},
      {"Image", Codec<Image>().Columns()},
      {"ImageVariant", Codec<ImageVariant>().Columns()},
      {"ImageVariantFile", Codec<ImageVariantFile>().Columns()},
      {"ImageVariantRejectionDay", Codec<ImageVariantRejectionDay>().Columns()},
      {"PurgeSettings", Codec<PurgeSettings>().Columns()},
      {"User", Codec<User>().Columns()},
      {"Role", Codec<Role>().Columns()},
      {"RolePermission", Codec<RolePermission>().Columns()},
      {"Invite", Codec<Invite>().Columns()},
      {"APIKey", Codec<APIKey>().Columns()},
      {"Passkey", Codec<Passkey>().Columns()},
      {"PasskeyChallenge", Codec<PasskeyChallenge>().Columns()},
      {"RevokedSession", Codec<RevokedSession>().Columns()},
      {"AuditEvent", Codec<AuditEvent>().Columns()},
      {"AuditSettings", Codec<AuditSettings>().Columns()},
      {"Webhook", Codec<Webhook>().Columns()},
      {"WebhookDelivery", Codec<WebhookDelivery>().Columns()},
      {"SchemaVersion", Codec<SchemaVersion>().Columns()},
      {"MigrationMarker", Codec<MigrationMarker>().Columns()},
  };
  // The loop finds tables that have no codec; the equal sizes also rule out a codec here without a
  // table.
  ASSERT_EQ(codecs.size(), Tables().size());
  for (const auto& t : Tables()) {
    auto it = codecs.find(t.record);
    ASSERT_NE(it, codecs.end()) << t.record;
    EXPECT_EQ(it->second, t.ColumnNames()) << t.record;
  }
}

TEST(Codec, ValuesAndScan) {
  User u;
  u.ID = 7;
  u.Username = "ann";
  u.RoleID = 3;
  u.VerificationExpiration = Time::FromCivil(2024, 5, 1, 10);
  const auto& c = Codec<User>();
  const auto values = c.Values(u);
  ASSERT_EQ(values.size(), c.Fields().size());
  EXPECT_EQ(values[0], sql::Value(uint32_t{7}));
  // The member was never set, and an empty optional becomes NULL.
  EXPECT_TRUE(c.Value(u, "password_reset_code").IsNull());
  EXPECT_EQ(c.Value(u, "role_id"), sql::Value(uint32_t{3}));
  // Names must match whole: "role" is not accepted for role_id.
  EXPECT_THROW(c.Value(u, "role"), platform::errors::Error);
  // "u.id, " has 6 characters, "u.username, " has 12 and the next "u." has 2, which makes 20.
  EXPECT_EQ(c.SelectList("u").substr(0, 20), "u.id, u.username, u.");

  const User back = c.Scan(values);
  EXPECT_EQ(back.ID, 7u);
  EXPECT_EQ(back.Username, "ann");
  EXPECT_EQ(back.RoleID, std::optional<uint32_t>(3));
  EXPECT_EQ(back.PendingEmail, std::nullopt);
  EXPECT_EQ(back.VerificationExpiration, u.VerificationExpiration);

  // NULL in a column whose field always holds a value reads as its zero.
  std::vector<sql::Value> nulls(Codec<Article>().Fields().size());
  // The other entries are default-constructed values, which are NULL.
  nulls[0] = sql::Value(uint32_t{5});
  const Article a = Codec<Article>().Scan(nulls);
  EXPECT_EQ(a.ID, 5u);
  EXPECT_EQ(a.Title, "");
  EXPECT_EQ(a.SiteID, 0u);
  EXPECT_TRUE(a.CreatedAt.IsZero());
  EXPECT_EQ(a.PublishedAt, std::nullopt);
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::models
