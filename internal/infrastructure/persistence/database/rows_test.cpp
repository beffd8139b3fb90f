// The row records through the real tables of each dialect: every column
// written from a record reads back into an equal record.
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/schema_testing.h"
#include "internal/infrastructure/persistence/models/codec.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace models = persistence::models;
using platform::timeutil::Time;
using testing::TestDatabase;

// Sends records through the codecs into a migrated database and compares what comes back, once per
// dialect. SetUp opens a fresh database for each test and creates the tables; RoundTrip then
// builds the insert and select from the codec's column list, and ExpectSame compares the two
// records column by column. The records carry values near the limits of their columns, so a type
// that is too narrow or a lossy conversion shows up as a difference.
class Rows_ : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = TestDatabase::Open(GetParam());
    // GTEST_SKIP returns from SetUp, so the migration never dereferences the null pointer, and the
    // test body is not run.
    if (!t_) GTEST_SKIP() << GetParam() << " test server not configured";
    MigrateTables(db());
  }
  const sql::DB& db() { return t_->db(); }

  // Inserts the record with every column and reads it back by its key.
  template <typename Row>
  Row RoundTrip(const std::string& table, const Row& row, const std::string& key) {
    const auto& c = models::Codec<Row>();
    const auto values = c.Values(row);
    std::string marks;
    // Builds one placeholder per value, "?, ?, ?" for three. SelectList and Values must list the
    // columns in the same order.
    for (size_t i = 0; i < values.size(); ++i) marks += i ? ", ?" : "?";
    db().Exec("INSERT INTO " + table + " (" + c.SelectList() + ") VALUES (" + marks + ")", values);
    auto back =
        db().QueryRow("SELECT " + c.SelectList() + " FROM " + table + " WHERE " + key + " = ?", {c.Value(row, key)});
    // ASSERT macros need a function returning void, so a missing row is reported by throwing,
    // which fails the test.
    if (!back) throw std::runtime_error("row not found");
    return c.Scan(back->Values());
  }
  template <typename Row>
  void ExpectSame(const Row& a, const Row& b) {
    const auto& c = models::Codec<Row>();
    const auto va = c.Values(a);
    const auto vb = c.Values(b);
    // Fatal, because the loop indexes both lists by the size of the first.
    ASSERT_EQ(va.size(), vb.size());
    for (size_t i = 0; i < va.size(); ++i) {
      EXPECT_EQ(va[i], vb[i]) << c.Fields()[i].column << ": " << va[i].Describe() << " vs " << vb[i].Describe();
    }
  }

  std::unique_ptr<TestDatabase> t_;
};

// Times at millisecond precision, which every dialect keeps.
const Time kT1 = Time::FromCivil(2024, 5, 1, 10, 0, 0, 123000000);
// One millisecond before 2000, so rounding to whole seconds would change even the year.
const Time kT2 = Time::FromCivil(1999, 12, 31, 23, 59, 59, 999000000);

TEST_P(Rows_, Article) {
  models::Article a;
  // The largest unsigned 32-bit value, which does not fit a signed 32-bit column.
  a.ID = 4294967295u;
  a.CreatedAt = kT1;
  a.UpdatedAt = kT2;
  a.DeletedAt = kT1;
  a.Title = "Ça marche — \"quoted\" 'single' \\ back";
  a.Body = std::string("<p>a\nb</p>");
  a.IsOnline = true;
  a.SiteID = 3;
  a.Slug = "ca-marche";
  a.CoverImageID = 9;
  a.Noindex = true;
  a.SEODismissed = "[\"title_length\"]";
  a.Lang = "pt-BR";
  a.StoryID = 12;
  a.SEOSuggestions = -5;
  a.SchedulePublishAt = kT2;
  a.PublishedAt = kT1;
  a.ScheduleAPIKeyID = 77;
  ExpectSame(a, RoundTrip("articles", a, "id"));

  models::Article zero;  // unset times are the zero time
  zero.ID = 1;
  // The first article is still in the table, so the lookup by id has to pick out the second.
  const auto back = RoundTrip("articles", zero, "id");
  ExpectSame(zero, back);
  EXPECT_TRUE(back.CreatedAt.IsZero());
  EXPECT_EQ(back.DeletedAt, std::nullopt);
}

TEST_P(Rows_, UsersPasskeysHistoryAndTextKeys) {
  models::User u;
  u.ID = 2;
  u.Username = "ann";
  u.Password = "$argon2id$v=19$...";
  u.Email = "ann@example.org";
  u.RoleID = 1;
  u.PendingEmail = "new@example.org";
  u.VerificationExpiration = kT1;
  u.TokenVersion = 3;
  ExpectSame(u, RoundTrip("users", u, "id"));

  models::Passkey p;
  p.ID = 1;
  p.UserID = 2;
  p.Name = "key";
  // The length is passed because the data starts with a zero byte, where a plain C string would
  // end.
  p.CredentialID = models::Bytes{std::string("\x00\x01\xff\xfe", 4)};
  p.CredentialHash = std::string(64, 'a');
  // Longer than 255 bytes and not valid UTF-8, so it survives only in a binary column of
  // sufficient size.
  p.PublicKey = models::Bytes{std::string(300, '\x80')};
  p.SignCount = 4000000000u;
  p.Flags = 255;
  p.CreatedAt = kT2;
  ExpectSame(p, RoundTrip("passkeys", p, "id"));

  models::HistoryVersion h;
  // Above 4294967295, so the key needs 64 bits.
  h.ID = 9000000000ull;
  h.SubjectKind = "entry";
  h.SubjectID = 5;
  h.Number = 2;
  h.SubjectTypeKey = "page";
  h.Action = "update";
  h.ActorType = "user";
  h.ActorName = "Ann";
  h.CreatedAt = kT1;
  h.Data = "{\"a\":1}";
  h.SizeBytes = 7;
  ExpectSame(h, RoundTrip("history_versions", h, "id"));

  models::WebhookDelivery d;
  d.ID = "0b8f7a52-5d0e-4b2b-9f57-1c2d3e4f5a6b";
  d.WebhookID = 1;
  d.EventID = "e";
  d.Event = "article.published";
  d.Payload = "{}";
  d.Status = "pending";
  d.NextAttemptAt = kT1;
  d.CreatedAt = kT2;
  ExpectSame(d, RoundTrip("webhook_deliveries", d, "id"));

  models::SiteLanguage l;
  l.SiteID = 1;
  l.Lang = "de";
  // The column's default is true, so a false that was not written would be noticed.
  l.Enabled = false;
  l.SocialLocale = "de_DE";
  ExpectSame(l, RoundTrip("site_languages", l, "lang"));

  models::SchemaVersion v;
  v.ID = 1;
  v.Version = 1;
  v.CompatibleFrom = 1;
  v.WrittenBy = "v1.0.0";
  v.WrittenAt = kT1;
  // Inserting id 1 works only while SetUp leaves no row with that id in the table.
  ExpectSame(v, RoundTrip("schema_versions", v, "id"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Rows_, ::testing::ValuesIn(testing::AllDialects()), testing::DialectParamName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
