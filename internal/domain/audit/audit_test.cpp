/*
 * Pins down the rules of the audit types with literal expectations, so a changed constant or JSON
 * key shows up here. Most rules are tested through tables whose rows carry an input and the
 * expected result, with the row's name or input printed on failure. Valid supplies an event that
 * passes, and Caught turns a thrown error into a value that can be compared. The cleanup tests
 * pass fixed instants and need the time zone database for Auckland and Helsinki.
 */
#include "internal/domain/audit/audit.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <functional>

namespace kestrune::domain::audit {
namespace {

using timeutil::Time;
// Repeated here because the constant in audit.cpp sits in an unnamed namespace and cannot be
// reached.
constexpr auto kDay = std::chrono::hours(24);

// NewEvent leaves actor and source empty, and Validate refuses both, so they are set here to get a
// passing event.
Event Valid() {
  Event e = NewEvent("article.edit", CategoryArticles);
  e.Actor = Actor{"user", 1, "Jane"};
  e.Source = SourceWeb;
  return e;
}

// Returns an empty Error, which tests as false, when fn does not throw. Exceptions of other types
// are not caught and fail the test.
errors::Error Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

TEST(EventTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(Event&)> change;
    bool ok;
  };
  // The rows sit on both sides of each limit: 64 and 65 bytes for the action, 255 and 256 for the
  // reason. "article" against "webhooks" shows that a category must match a listed word exactly.
  std::vector<Case> cases = {
      {"valid", [](Event&) {}, true},
      {"action of 64 bytes", [](Event& e) { e.Action = std::string(64, 'a'); }, true},
      {"action of 65 bytes", [](Event& e) { e.Action = std::string(65, 'a'); }, false},
      {"empty action", [](Event& e) { e.Action.clear(); }, false},
      {"category article", [](Event& e) { e.Category = "article"; }, false},
      {"category webhooks", [](Event& e) { e.Category = "webhooks"; }, true},
      {"outcome ok", [](Event& e) { e.Outcome = "ok"; }, false},
      {"outcome failed", [](Event& e) { e.Outcome = "failed"; }, true},
      {"source empty", [](Event& e) { e.Source.clear(); }, false},
      {"source system", [](Event& e) { e.Source = "system"; }, true},
      {"actor type robot", [](Event& e) { e.Actor.Type = "robot"; }, false},
      {"actor anonymous",
       [](Event& e) {
         // An actor without id and name passes, because only its type is checked.
         e.Actor = Actor{"anonymous", std::nullopt, ""};
       },
       true},
      {"reason of 255 bytes", [](Event& e) { e.FailureReason = std::string(255, 'r'); }, true},
      {"reason of 256 bytes", [](Event& e) { e.FailureReason = std::string(256, 'r'); }, false},
      {"change kind json",
       [](Event& e) {
         // The two valid kinds are "text" and "body"; this one is neither.
         e.Changes.push_back(Change{"f", "json", {}, {}, {}});
       },
       false},
      {"change kinds text and body",
       [](Event& e) {
         e.Changes.push_back(TextChange("title", "a", "b"));
         e.Changes.push_back(Change{"body", "body", {}, {}, 3});
       },
       true},
      {"names are not examined", [](Event& e) { e.Actor.Name = std::string(1000, 'n'); }, true},
  };
  for (const auto& c : cases) {
    // Each row changes a fresh event, so one row's change cannot affect the next.
    Event e = Valid();
    c.change(e);
    auto err = Caught([&] { e.Validate(); });
    if (c.ok) {
      EXPECT_FALSE(err) << c.name;
    } else {
      EXPECT_TRUE(err == errInvalidActivityEvent) << c.name;
    }
  }
  EXPECT_EQ(errInvalidActivityEvent.Text(), "invalid activity event");
}

TEST(EventTest, TruncatedCountsCharacters) {
  std::string keep, longer;
  // Multi-byte characters tell a character limit from a byte limit: this name is 765 bytes long
  // and must stay whole, while the 300 two-byte characters below must shrink to 255, or 510 bytes.
  for (int i = 0; i < 255; ++i) keep += "\xE2\x82\xAC";  // 255 three-byte characters
  for (int i = 0; i < 300; ++i) longer += "\xC3\xA9";
  Event e = Valid();
  e.Actor.Name = keep;
  e.Target.Name = longer;
  Event t = e.Truncated();
  EXPECT_EQ(t.Actor.Name, keep);
  std::string want;
  for (int i = 0; i < 255; ++i) want += "\xC3\xA9";
  EXPECT_EQ(t.Target.Name, want);
  EXPECT_EQ(e.Target.Name, longer);  // the original is untouched
}

TEST(ParseActorTest, Table) {
  struct Case {
    std::string filter;
    // Absent when the filter must be refused with ErrInvalidActivityFilter.
    std::optional<ActorRef> want;
  };
  // 4294967295 is the largest 32-bit id and one more must fail. Signs, a trailing space, a missing
  // number and a capital letter are refused too, while leading zeros are allowed.
  std::vector<Case> cases = {
      {"system", ActorRef{"system", std::nullopt}},
      {"user:12", ActorRef{"user", 12}},
      {"key:7", ActorRef{"api_key", 7}},
      {"key:4294967295", ActorRef{"api_key", 4294967295u}},
      {"user:007", ActorRef{"user", 7}},
      {"user:", std::nullopt},
      {"user:-1", std::nullopt},
      {"user:+1", std::nullopt},
      {"key:4294967296", std::nullopt},
      {"users:1", std::nullopt},
      {"System", std::nullopt},
      {"user:1 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ActorRef> got;
    auto err = Caught([&] { got = ParseActor(c.filter); });
    if (c.want) {
      EXPECT_FALSE(err) << c.filter;
      EXPECT_EQ(got, c.want) << c.filter;
    } else {
      EXPECT_TRUE(err == ErrInvalidActivityFilter) << c.filter;
    }
  }
}

TEST(ActorTest, Builders) {
  user::User u;
  u.ID = 5;
  u.Username = "jdoe";
  // A display name of blanks counts as none, so the username is expected; further down the blanks
  // around "Jane" must be gone.
  u.DisplayName = "   ";
  EXPECT_EQ(UserActor(u), (Actor{"user", 5, "jdoe"}));
  u.DisplayName = " Jane ";
  EXPECT_EQ(UserActor(u), (Actor{"user", 5, "Jane"}));
  apikey::APIKey k;
  k.ID = 3;
  // Differs from the key's own id, so the check below would notice if the actor took the owner's
  // id instead.
  k.UserID = 5;
  k.Name = "CI";
  EXPECT_EQ(APIKeyActor(k), (Actor{"api_key", 3, "CI"}));
  EXPECT_EQ(SystemActor(), (Actor{"system", std::nullopt, "System"}));
}

TEST(EventTest, ConcernsOtherPerson) {
  struct Case {
    std::string type, id;
    std::optional<uint32_t> author;
    bool want;
  };
  // All rows ask on behalf of user 5. The invite carries id "5" and must still count as someone
  // else's, and author "3" is the user's own only when author id 3 is given.
  std::vector<Case> cases = {
      {"user", "5", std::nullopt, false},    {"user", "6", std::nullopt, true}, {"author", "3", 3, false},
      {"author", "3", std::nullopt, true},   {"author", "4", 3, true},          {"invite", "5", 3, true},
      {"article", "9", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Event e = Valid();
    e.Target = NewTarget(c.type, c.id, "x");
    EXPECT_EQ(e.ConcernsOtherPerson(5, c.author), c.want) << c.type << " " << c.id;
  }
}

TEST(OriginTest, TravelsInContext) {
  auto ctx = context::Background();
  // Nothing is stored in the background context, so OriginOf has to answer with an empty Origin.
  EXPECT_EQ(OriginOf(ctx).Actor, Actor{});
  EXPECT_TRUE(OriginOf(ctx).IP.empty());
  auto with = WithOrigin(ctx, "api_key", 4, "CI", "api_key", "203.0.113.9", "curl/8");
  Origin o = OriginOf(with);
  EXPECT_EQ(o.Actor, (Actor{"api_key", 4, "CI"}));
  EXPECT_EQ(o.Source, "api_key");
  EXPECT_EQ(o.IP, "203.0.113.9");
  EXPECT_EQ(o.UserAgent, "curl/8");
  EXPECT_TRUE(OriginOf(ctx).Source.empty());  // the parent is unchanged
}

TEST(ChangesTest, TextHelpers) {
  std::vector<Change> changes;
  // Equal texts must add nothing, which leaves one change after both calls.
  AppendTextChange(changes, "name", "a", "a");
  AppendTextChange(changes, "name", "a", "b");
  // ASSERT ends the test on a mismatch, so changes[0] below is never read from an empty vector.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], TextChange("name", "a", "b"));
  EXPECT_EQ(changes[0].Kind, "text");
  Event e = NewEvent("role.edit", CategoryRoles);
  EXPECT_EQ(e.Outcome, "success");
  EXPECT_TRUE(e.Params.empty());
  EXPECT_TRUE(e.Changes.empty());
}

TEST(SummaryQueryTest, Previous) {
  // Seven days before 1 March 2024 is 23 February, as that February has 29 days.
  SummaryQuery q{Time::FromCivil(2024, 3, 1), Time::FromCivil(2024, 3, 8)};
  auto p = q.Previous();
  EXPECT_EQ(p.From, Time::FromCivil(2024, 2, 23));
  EXPECT_EQ(p.To, Time::FromCivil(2024, 3, 1));
}

TEST(SettingsTest, Limits) {
  Settings s;
  EXPECT_FALSE(s.HasRetentionLimit());
  s.RetentionMaxGB = 5;
  EXPECT_TRUE(s.HasRetentionLimit());
  // The expected value is shifted in 64 bits, since 5 GB does not fit into 32.
  EXPECT_EQ(s.MaxLogSizeBytes(), int64_t{5} << 30);
  s.RetentionMaxGB = 0;
  // With the size limit back at 0, this shows that an age limit alone is enough.
  s.RetentionDays = 30;
  EXPECT_TRUE(s.HasRetentionLimit());
}

TEST(SettingsTest, CleanupClock) {
  const date::time_zone* utc = nullptr;
  // locate_zone throws when the zone database lacks the name, which would fail the whole test.
  const date::time_zone* auckland = date::locate_zone("Pacific/Auckland");
  const date::time_zone* helsinki = date::locate_zone("Europe/Helsinki");
  struct Case {
    std::string name;
    const date::time_zone* zone;
    Time now;
    std::optional<Time> last;
    bool due;
    Time next;
  };
  Time day = Time::FromCivil(2024, 5, 20);
  // The first rows step around 03:00 UTC; the zoned ones do so in local time. After the gap the
  // next run is 1 April 00:00 UTC, only 23 hours on, because Helsinki is then at UTC+3. In autumn
  // it is 25 hours on, at 01:00 UTC, because the zone has gone back to UTC+2. Adding a fixed 24
  // hours would fail both rows.
  std::vector<Case> cases = {
      {"02:59", utc, day.Add(std::chrono::minutes(179)), std::nullopt, false, Time::FromCivil(2024, 5, 20, 3)},
      {"03:00, last yesterday", utc, Time::FromCivil(2024, 5, 20, 3), Time::FromCivil(2024, 5, 19, 3, 10), true,
       Time::FromCivil(2024, 5, 21, 3)},
      {"03:00, never ran", utc, Time::FromCivil(2024, 5, 20, 3), std::nullopt, true, Time::FromCivil(2024, 5, 21, 3)},
      {"10:00, last 03:05 today", utc, Time::FromCivil(2024, 5, 20, 10), Time::FromCivil(2024, 5, 20, 3, 5), false,
       Time::FromCivil(2024, 5, 21, 3)},
      {"02:00 gives today", utc, Time::FromCivil(2024, 5, 20, 2), std::nullopt, false, Time::FromCivil(2024, 5, 20, 3)},
      // 14:30 UTC is 02:30 of the next day in Auckland (UTC+12): 03:00 local is 15:00 UTC.
      {"local day differs from UTC day", auckland, Time::FromCivil(2024, 5, 20, 14, 30),
       Time::FromCivil(2024, 5, 19, 15), false, Time::FromCivil(2024, 5, 20, 15)},
      {"local 03:00 reached", auckland, Time::FromCivil(2024, 5, 20, 15), Time::FromCivil(2024, 5, 19, 15), true,
       Time::FromCivil(2024, 5, 21, 15)},
      // On 31 March 2024 Helsinki jumps from 03:00 to 04:00 (01:00 UTC): the
      // cleanup time is the first instant after the gap.
      {"03:00 inside a spring-forward gap", helsinki, Time::FromCivil(2024, 3, 31, 0, 59), std::nullopt, false,
       Time::FromCivil(2024, 3, 31, 1)},
      {"after the gap", helsinki, Time::FromCivil(2024, 3, 31, 1), std::nullopt, true, Time::FromCivil(2024, 4, 1, 0)},
      // On 27 October 2024 Helsinki repeats 03:00-04:00; the first 03:00 (00:00 UTC) counts.
      {"03:00 repeated in autumn", helsinki, Time::FromCivil(2024, 10, 27, 0), std::nullopt, true,
       Time::FromCivil(2024, 10, 28, 1)},
  };
  for (const auto& c : cases) {
    Settings s;
    // Some limit must be set, otherwise WithNextCleanup leaves the next time absent and no row
    // could match.
    s.RetentionDays = 90;
    s.LastCleanupAt = c.last;
    EXPECT_EQ(s.CleanupDue(c.now, c.zone), c.due) << c.name;
    EXPECT_EQ(s.WithNextCleanup(c.now, c.zone).NextCleanupAt, c.next) << c.name;
  }
  Settings none;
  // A stale value is put in first, to show that it is cleared and not just left unset.
  none.NextCleanupAt = Time::FromCivil(2024, 1, 1);
  EXPECT_EQ(none.WithNextCleanup(Time::FromCivil(2024, 5, 20, 2), nullptr).NextCleanupAt, std::nullopt);
}

TEST(RetentionCutoffTest, NeverYoungerThanADay) {
  Time now = Time::FromCivil(2024, 5, 20, 12);
  // Zero days would put the cut-off at now, so the one-day minimum applies.
  EXPECT_EQ(RetentionCutoff(now, 0), now.Add(-kDay));
  EXPECT_EQ(RetentionCutoff(now, 30), now.Add(-30 * kDay));
  EXPECT_EQ(ClampCutoff(now, now), now.Add(-kDay));
  // A cut-off already older than a day comes back unchanged.
  EXPECT_EQ(ClampCutoff(now, now.Add(-2 * kDay)), now.Add(-2 * kDay));
}

TEST(JSONTest, EventForm) {
  Event e = Valid();
  e.ID = 42;
  e.CreatedAt = Time::FromCivil(2024, 5, 20, 12, 0, 1);
  e.Target = NewTarget("article", "9", "Hello");
  e.IP = "203.0.113.9";
  e.Params["lang"] = "en";
  e.Changes.push_back(TextChange("title", "a", "b"));
  e.Changes.push_back(Change{"body", "body", {}, {}, -10});
  // The whole text is compared, so the order of the keys matters as well. The absent user agent
  // appears as null, while the text change has no delta and the body change no before or after.
  EXPECT_EQ(json::Marshal(e),
            R"({"id":42,"created_at":"2024-05-20T12:00:01Z","action":"article.edit","category":"articles",)"
            R"("actor":{"type":"user","id":1,"name":"Jane"},"target":{"type":"article","id":"9","name":"Hello"},)"
            R"("outcome":"success","failure_reason":null,"security":false,"source":"web","ip":"203.0.113.9",)"
            R"("user_agent":null,"params":{"lang":"en"},"changes":[{"field":"title","kind":"text","before":"a",)"
            R"("after":"b"},{"field":"body","kind":"body","delta":-10}]})");
  Settings s;
  s.RetentionDays = 90;
  // The next cleanup is null in spite of the 90 days, because WriteJSON only writes the field and
  // WithNextCleanup was not called.
  EXPECT_EQ(json::Marshal(s),
            R"({"activity_retention_days":90,"activity_retention_max_gb":0,"activity_log_size_bytes":0,)"
            R"("activity_last_cleanup_at":null,"activity_last_cleanup_removed":0,"activity_next_cleanup_at":null})");
}

}  // namespace
}  // namespace kestrune::domain::audit
