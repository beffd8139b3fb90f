/*
 * Checks the mappers without a database, by building rows or domain records in memory and
 * comparing the converted fields. The JSON columns are compared as exact text, which fixes key
 * order, escaping and the form of empty values. Damaged text is then fed to the reading side, to
 * separate the columns that must throw errors::Error from those that fall back to an empty list.
 * Several tests convert a record and read it back, so a field handled on one side but not on the
 * other shows up as a difference.
 */
#include "internal/infrastructure/persistence/mappers/mappers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrune::infrastructure::persistence::mappers {
namespace {

namespace errors = platform::errors;
namespace json = platform::json;
namespace sql = platform::sql;
using platform::timeutil::Time;

// One fixed time shared by the tests, so that expected values do not depend on the clock.
const Time kT = Time::FromCivil(2024, 5, 1, 10);

TEST(ArticleMapper, DismissedChecks) {
  domain::article::Article a;
  EXPECT_EQ(ArticleToModel(a).SEODismissed, "[]");
  a.SEODismissed = {"title_length", "a<b"};
  EXPECT_EQ(ArticleToModel(a).SEODismissed, "[\"title_length\",\"a\\u003cb\"]");

  struct Case {
    std::string stored;
    std::vector<std::string> want;
  };
  // Just the first text is a valid list of strings. The others cover empty text, null, a parse
  // failure, a wrong element type and a wrong top-level type, and each must read as an empty list
  // without throwing.
  const std::vector<Case> cases = {
      {"[\"x\",\"y\"]", {"x", "y"}}, {"", {}}, {"null", {}}, {"not json", {}}, {"[1,2]", {}}, {"{\"a\":1}", {}},
  };
  for (const auto& tc : cases) {
    models::Article row;
    row.SEODismissed = tc.stored;
    EXPECT_EQ(ArticleToDomain(row).SEODismissed, tc.want) << tc.stored;
  }
}

TEST(ArticleMapper, FieldsBothWays) {
  models::Article row;
  row.ID = 7;
  row.Title = "T";
  row.SiteID = 2;
  row.CoverImageID = 5;
  row.PublishedAt = kT;
  row.Lang = "de";
  row.StoryID = 3;
  row.ContentRevision = 4;
  row.EditRevision = 6;
  row.SEOStatus = "ok";
  row.SEOSuggestions = 2;
  row.SEOVersion = 9;
  // Set so that the check on the way back means something: the domain article does not carry this
  // value, and the new row must show 0.
  row.RetiredID = 7;
  const auto a = ArticleToDomain(row);
  EXPECT_EQ(a.ID, 7u);
  EXPECT_EQ(a.CoverImageID, std::optional<uint32_t>(5));
  EXPECT_EQ(a.PublishedAt, std::optional<Time>(kT));
  EXPECT_EQ(a.SEO.Status, "ok");
  EXPECT_EQ(a.SEO.Suggestions, 2);
  EXPECT_EQ(a.SEOVersion, 9u);
  EXPECT_TRUE(a.Authors.empty());
  EXPECT_FALSE(a.Schedule);

  const auto back = ArticleToModel(a);
  // The domain article holds the id 7, the status "ok" and the version 9 at this point. The zero
  // and empty values expected here and below show that ArticleToModel leaves these columns alone.
  EXPECT_EQ(back.ID, 0u);  // inserts get the database's id
  EXPECT_EQ(back.Title, "T");
  EXPECT_EQ(back.SiteID, 2u);
  EXPECT_EQ(back.ContentRevision, 4u);
  EXPECT_EQ(back.EditRevision, 6u);
  EXPECT_EQ(back.SEOStatus, "");
  EXPECT_EQ(back.SEOVersion, 0u);
  EXPECT_EQ(back.RetiredID, 0u);
}

TEST(ArticleMapper, ScheduleFromTheRow) {
  models::Article row;
  // The row has a user, a reason and a failure time but no publication time, so the leftovers must
  // not add up to a schedule.
  row.ScheduleBy = 4;
  row.ScheduleFailureReason = "slug_taken";
  row.ScheduleFailedAt = kT;
  EXPECT_FALSE(ScheduleToDomain(row)) << "no publication time, no schedule";

  row.SchedulePublishAt = kT;
  // Removing the time while keeping the reason tests one half of the failure condition; the full
  // pair is restored further down.
  row.ScheduleFailedAt.reset();
  auto s = ScheduleToDomain(row);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PublishAt, kT);
  EXPECT_EQ(s->ScheduledBy.ID, 4u);
  EXPECT_EQ(s->ScheduledBy.Name, "");
  // ScheduleAt is still NULL in this row, which must come out as the zero Time.
  EXPECT_TRUE(s->ScheduledAt.IsZero());
  EXPECT_FALSE(s->Failure) << "a reason without a time is no failure";

  row.ScheduleFailedAt = kT;
  row.ScheduleAt = kT;
  row.ScheduleRanAt = kT;
  row.ScheduleAPIKeyID = 8;
  s = ScheduleToDomain(row);
  ASSERT_TRUE(s && s->Failure);
  EXPECT_EQ(s->Failure->Reason, "slug_taken");
  EXPECT_EQ(s->RanAt, std::optional<Time>(kT));
  EXPECT_EQ(s->APIKeyID, 8u);
}

TEST(ArticleMapper, ScheduleColumns) {
  using Columns = std::vector<std::pair<std::string, sql::Value>>;
  // The values are compared with their types, so a cleared id has to be a uint32_t zero and a
  // cleared time a NULL. The order of the columns counts too, because the vectors are compared
  // element by element.
  EXPECT_EQ(ScheduleColumns(std::nullopt), (Columns{
                                               {"schedule_publish_at", sql::Value()},
                                               {"schedule_by", sql::Value(uint32_t{0})},
                                               {"schedule_at", sql::Value()},
                                               {"schedule_ran_at", sql::Value()},
                                               {"schedule_failure_reason", sql::Value("")},
                                               {"schedule_failed_at", sql::Value()},
                                               {"schedule_api_key_id", sql::Value(uint32_t{0})},
                                           }));
  domain::article::Schedule s;
  s.PublishAt = kT;
  // The name "Ann" has no column and must not appear in the expected list; the id 3 goes to
  // schedule_by.
  s.ScheduledBy = {3, "Ann"};
  s.ScheduledAt = kT.Add(std::chrono::hours(-1));
  s.APIKeyID = 9;
  s.Failure = domain::article::ScheduleFailure{"missed", kT};
  // RanAt was not set, so schedule_ran_at is expected as NULL even though a schedule exists.
  EXPECT_EQ(ScheduleColumns(s), (Columns{
                                    {"schedule_publish_at", sql::Value(kT)},
                                    {"schedule_by", sql::Value(uint32_t{3})},
                                    {"schedule_at", sql::Value(s.ScheduledAt)},
                                    {"schedule_ran_at", sql::Value()},
                                    {"schedule_failure_reason", sql::Value("missed")},
                                    {"schedule_failed_at", sql::Value(kT)},
                                    {"schedule_api_key_id", sql::Value(uint32_t{9})},
                                }));
}

TEST(AuditMapper, JSONColumns) {
  domain::audit::Event e;
  e.ID = 12;
  e.CreatedAt = kT;
  e.Actor = {"user", 3, "Ann"};
  e.Target = {"article", "5", "A & B"};
  auto row = AuditEventToModel(e);
  // An event without parameters or changes must still store valid JSON, not empty text.
  EXPECT_EQ(row.Params, "{}");
  EXPECT_EQ(row.Changes, "[]");
  EXPECT_EQ(row.ActorID, std::optional<uint32_t>(3));

  // The keys are given as z, a and expected as a, z: the writer sorts the keys of an object. The
  // fields of a change keep the order in which the change writes them.
  e.Params = json::Object{{"z", json::Value(1)}, {"a", json::Value("<b>")}};
  // The second change has no before or after, and its JSON leaves both keys out. The comparison
  // after decoding confirms that missing keys become empty optionals again, and that the delta of
  // -4 survives.
  e.Changes = {domain::audit::TextChange("title", "Old", "New"), domain::audit::Change{"body", "body", {}, {}, -4}};
  row = AuditEventToModel(e);
  EXPECT_EQ(row.Params, "{\"a\":\"\\u003cb\\u003e\",\"z\":1}");
  EXPECT_EQ(
      row.Changes,
      "[{\"field\":\"title\",\"kind\":\"text\",\"before\":\"Old\",\"after\":\"New\"},{\"field\":\"body\",\"kind\":"
      "\"body\",\"delta\":-4}]");
  const auto back = AuditEventToDomain(row);
  EXPECT_EQ(back.Params, e.Params);
  EXPECT_EQ(back.Changes, e.Changes);
  EXPECT_EQ(back.Target, e.Target);

  // Three different failures: text that does not parse, a list whose element is a number, and
  // valid JSON that is not a list.
  for (const std::string bad : {"{", "[1]", "{\"a\":1}"}) {
    models::AuditEvent r = row;
    r.Changes = bad;
    EXPECT_THROW(AuditEventToDomain(r), errors::Error) << bad;
  }
  models::AuditEvent r = row;
  // Null is accepted in both columns, while the wrong container, here a list for the parameters,
  // is refused.
  r.Params = "null";
  r.Changes = "null";
  EXPECT_TRUE(AuditEventToDomain(r).Params.empty());
  EXPECT_TRUE(AuditEventToDomain(r).Changes.empty());
  r.Params = "[]";
  EXPECT_THROW(AuditEventToDomain(r), errors::Error);

  // NaN has no JSON form, so this failure comes from the encoding side, before any row exists.
  e.Params = json::Object{{"n", json::Value(std::nan(""))}};
  EXPECT_THROW(AuditEventToModel(e), errors::Error);
}

TEST(AuthorMapper, SocialLinksNeverFail) {
  domain::author::Author a;
  a.ID = 2;
  a.Name = "Ann";
  EXPECT_EQ(AuthorToModel(a).SocialLinks, "[]");
  a.SocialLinks = {{"mastodon", "https://x.example/@ann"}};
  const auto row = AuthorToModel(a);
  EXPECT_EQ(row.SocialLinks, "[{\"type\":\"mastodon\",\"url\":\"https://x.example/@ann\"}]");
  EXPECT_TRUE(row.CreatedAt.IsZero());

  auto back = AuthorToDomain(row, 4);
  EXPECT_EQ(back.SocialLinks, a.SocialLinks);
  EXPECT_EQ(back.ArticleCount, 4);
  // No user id was set, so the author counts as not linked; the case with UserID 9 below gives the
  // opposite.
  EXPECT_FALSE(back.IsLinked);
  EXPECT_FALSE(back.UserEmail);
  // Each text takes its own way out of the decoder: empty, null, a parse error, a field of the
  // wrong type inside a valid list, and an object in place of the list. The fourth one throws
  // internally and must be caught.
  for (const std::string bad : {"", "null", "oops", "[{\"type\":1}]", "{}"}) {
    models::Author r = row;
    r.SocialLinks = bad;
    EXPECT_TRUE(AuthorToDomain(r, 0).SocialLinks.empty()) << bad;
  }
  models::Author linked = row;
  linked.UserID = 9;
  EXPECT_TRUE(AuthorToDomain(linked, 0).IsLinked);
}

TEST(ContentMappers, EntriesAndContentTypes) {
  domain::entry::Entry e;
  e.ContentTypeID = 1;
  auto row = EntryToModel(e);
  EXPECT_EQ(row.Data, "{}");
  // Null reads as an empty object here, whereas the list "[1]" further down must throw.
  row.Data = "null";
  EXPECT_TRUE(EntryToDomain(row).Data.empty());
  e.Data = json::Object{{"title", json::Value("Hi")}, {"n", json::Value(2)}};
  row = EntryToModel(e);
  EXPECT_EQ(row.Data, "{\"n\":2,\"title\":\"Hi\"}");
  EXPECT_EQ(EntryToDomain(row).Data, e.Data);
  row.Data = "[1]";
  EXPECT_THROW(EntryToDomain(row), errors::Error);

  models::ContentType t;
  t.TypeKey = "page";
  // Text that is not JSON must fail the whole conversion, while null gives a content type without
  // fields.
  t.Fields = "not json";
  EXPECT_THROW(ContentTypeToDomain(t), errors::Error);
  t.Fields = "null";
  EXPECT_TRUE(ContentTypeToDomain(t).Fields.empty());
}

TEST(HistoryMappers, DataAndSettings) {
  domain::history::Version v;
  v.ID = 5000000000ull;
  // The order is kind, content type key, id. The check on SubjectTypeKey and the comparison after
  // reading back would expose two members swapped in a mapper.
  v.Subject = {"entry", "page", 4};
  v.Actor = {"system", std::nullopt, "System"};
  v.Data = json::Object{{"a", json::Value(1)}};
  const auto row = HistoryVersionToModel(v);
  EXPECT_EQ(row.Data, "{\"a\":1}");
  EXPECT_EQ(row.SubjectTypeKey, "page");
  const auto back = HistoryVersionToDomain(row);
  EXPECT_EQ(back.Subject, v.Subject);
  EXPECT_EQ(back.Data, v.Data);
  EXPECT_EQ(back.Actor, v.Actor);
  models::HistoryVersion empty = row;
  // Empty data is a valid state for a version row and must not reach the parser; "{" just below
  // does reach it and throws.
  empty.Data = "";
  EXPECT_TRUE(HistoryVersionToDomain(empty).Data.empty());
  empty.Data = "{";
  EXPECT_THROW(HistoryVersionToDomain(empty), errors::Error);

  domain::history::Settings s;
  s.Enabled = true;
  s.RetentionDays = 30;
  EXPECT_EQ(HistorySettingsToModel(s).ExcludedTypes, "[]");
  s.ExcludedTypes = {"page"};
  EXPECT_EQ(HistorySettingsToDomain(HistorySettingsToModel(s)).ExcludedTypes, s.ExcludedTypes);
  models::HistorySettings bad;
  // A list of numbers is valid JSON but not a list of texts, and settings do not fall back to an
  // empty list.
  bad.ExcludedTypes = "[1]";
  EXPECT_THROW(HistorySettingsToDomain(bad), errors::Error);
}

TEST(AccountMappers, UsersRolesAndPasskeys) {
  domain::user::User u;
  u.ID = 3;
  u.Username = "ann";
  auto row = UserToModel(u);
  // The user has the id 3, but the row must keep 0. The unset role ids, address and code are
  // expected as NULL, not as 0 or "".
  EXPECT_EQ(row.ID, 0u);
  EXPECT_EQ(row.RoleID, std::nullopt);
  EXPECT_EQ(row.RoleAssignedByID, std::nullopt);
  EXPECT_EQ(row.PendingEmail, std::nullopt);
  EXPECT_EQ(row.PasswordResetCode, std::nullopt);
  auto back = UserToDomain(row);
  EXPECT_EQ(back.RoleID, 0u);
  EXPECT_EQ(back.PendingEmail, "");
  u.RoleID = 2;
  u.VerificationCode = "h";
  row = UserToModel(u);
  EXPECT_EQ(row.RoleID, std::optional<uint32_t>(2));
  EXPECT_EQ(row.VerificationCode, std::optional<std::string>("h"));

  models::Role r;
  r.ID = 1;
  r.Name = "Owner";
  r.Version = 3;
  domain::role::Role role = RoleToDomain(r, {});
  EXPECT_TRUE(role.Grants.empty());
  EXPECT_TRUE(role.UpdatedAt.IsZero());
  // Looks at the marshalled role to make sure that a role without permissions shows an empty list,
  // not null.
  EXPECT_NE(json::Marshal(role).find("\"grants\":[]"), std::string::npos) << json::Marshal(role);
  // The third and fourth members of each row become the grant, and the order of the rows must be
  // kept.
  role = RoleToDomain(r, {{1, 1, "content.read", "all"}, {2, 1, "authors.edit", "own"}});
  EXPECT_EQ(role.Grants, (std::vector<domain::role::Grant>{{"content.read", "all"}, {"authors.edit", "own"}}));

  // This is the well-known SHA-256 digest of zero bytes, so an empty id must hash cleanly instead
  // of failing.
  EXPECT_EQ(CredentialHash({}), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  domain::passkey::Passkey p;
  p.ID = 4;
  // The id starts with a zero byte and contains 0xff, so stopping at the first zero or altering
  // high bytes would show. The expected string needs its length of 3 for the same reason.
  p.CredentialID = {0x00, 0xff, 0x10};
  p.PublicKey = {0x01};
  p.Flags = 5;
  const auto pk = PasskeyToModel(p);
  EXPECT_EQ(pk.CredentialID.data, std::string("\x00\xff\x10", 3));
  // SHA-256 yields 32 bytes, each written as two hex digits, hence 64 characters.
  EXPECT_EQ(pk.CredentialHash.size(), 64u);
  EXPECT_EQ(pk.CredentialHash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pk.CredentialHash, CredentialHash(p.CredentialID));
  EXPECT_EQ(pk.Flags, 5);
}

TEST(WebhookMappers, ListsAndDeliveries) {
  domain::webhook::Webhook w;
  w.Name = "n";
  auto row = WebhookToModel(w);
  EXPECT_EQ(row.Events, "[]");
  EXPECT_EQ(row.ContentTypes, "[]");
  w.Events = {"article.published"};
  row = WebhookToModel(w);
  EXPECT_EQ(WebhookToDomain(row).Events, w.Events);
  // An object where a list belongs must throw; webhook lists have no lenient reading.
  row.ContentTypes = "{}";
  EXPECT_THROW(WebhookToDomain(row), errors::Error);

  domain::webhook::Delivery d;
  d.ID = "id";
  d.Payload = "{\"a\":1}";
  d.NextAttemptAt = kT;
  d.DeliveredAt = kT;
  const auto dr = WebhookDeliveryToModel(d);
  // The payload is already JSON text and must arrive unchanged, without a second round of encoding
  // or escaping.
  EXPECT_EQ(dr.Payload, d.Payload);
  EXPECT_EQ(dr.DeliveredAt, std::optional<Time>(kT));
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::mappers
