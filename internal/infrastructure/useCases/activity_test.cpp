// The activity retention (daily cleanup by age and by size) and the hourly
// personal data retention, on the real stores of a SQLite database and a
// clock the test moves.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/audit_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/invite_repository.h"
#include "internal/infrastructure/useCases/activityUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace json = platform::json;
namespace context = platform::context;
namespace timeutil = platform::timeutil;
namespace repos = persistence::repositories;
using Time = timeutil::Time;
namespace errors = platform::errors;
namespace user = domain::user;
namespace role = domain::role;

// The real store, counting the pages read and the batches deleted, and
// reporting each event as a quarter of a GiB so that a size limit of 1 GiB
// means four events.
class ObservedEvents : public audit::Repository {
 public:
  explicit ObservedEvents(std::shared_ptr<audit::Repository> real) : real_(std::move(real)) {}
  int64_t SizeBytes(const context::Context& ctx) override {
    // The count goes straight to the real store, so it leaves pagesRead alone. Twelve events
    // report as 3 GiB, and one more or one less moves the size by 2^28 bytes.
    return real_->List(ctx, audit::Filter{}).Total * (int64_t{1} << 28);
  }
  int64_t DeleteOldest(const context::Context& ctx, int64_t count, Time cutoff) override {
    // What is kept is the count asked for, not the number deleted, so a batch that finds too few
    // old events still shows up as a full one.
    batches.push_back(count);
    return real_->DeleteOldest(ctx, count, cutoff);
  }
  void AnonymiseUser(const context::Context& ctx, uint32_t u, std::optional<uint32_t> a, std::string_view n) override {
    real_->AnonymiseUser(ctx, u, a, n);
  }
  audit::Event Append(const context::Context& ctx, const audit::Event& e) override { return real_->Append(ctx, e); }
  int64_t DeleteOlderThan(const context::Context& ctx, Time cutoff) override {
    return real_->DeleteOlderThan(ctx, cutoff);
  }
  audit::Page List(const context::Context& ctx, const audit::Filter& f) override {
    // Counted before the call goes on, so a read that fails counts too.
    pagesRead++;
    return real_->List(ctx, f);
  }
  audit::Summary Summary(const context::Context& ctx, const audit::SummaryQuery& q) override {
    return real_->Summary(ctx, q);
  }
  std::vector<int64_t> batches;
  int pagesRead = 0;

 private:
  std::shared_ptr<audit::Repository> real_;
};

struct Retention : testsupport::Accounts {
  std::shared_ptr<repos::AuditSettingsRepository> settings =
      std::make_shared<repos::AuditSettingsRepository>(database.db());
  const date::time_zone* helsinki = date::locate_zone("Europe/Helsinki");

  // Each fixture begins with these tables empty, so exact event counts hold. With no retention
  // saved, the settings read as 90 days and no size limit, which ChangesAreCheckedAndRecorded
  // relies on.
  Retention() { database.Clear({"audit_events", "audit_settings", "invites"}); }

  // An event created at the given time, stored as it is.
  void EventAt(Time at, std::string name = "x") {
    // Appends to the store directly instead of going through the recorder, so that CreatedAt is
    // the time the test chose.
    audit::Event e = audit::NewEvent("article.create", audit::CategoryArticles);
    e.Actor = audit::Actor{"user", 1, name};
    e.Source = "web";
    e.CreatedAt = at;
    events->Append(ctx, e);
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Action);
    return out;
  }
};

// 03:00 in Helsinki in May is 00:00 UTC.
TEST(ActivityCleanup, RunsOncePerDayFrom3InTheServersZone) {
  Retention r;
  // Thirty days and no size limit: only age can remove anything here. At the first run the limit
  // falls on 10 April, between the events of 9 April and 11 April.
  r.settings->SaveRetention(r.ctx, 30, 0);
  const Time threeAM = Time::FromCivil(2024, 5, 10, 0, 0, 0);
  r.EventAt(threeAM.AddDate(0, 0, -31), "old");
  r.EventAt(threeAM.AddDate(0, 0, -29), "recent");
  CleanupActivityUseCase cleanup(r.events, r.settings, r.recorder, r.helsinki);

  // 02:59 in Helsinki. Nothing has been cleaned up yet, so only the hour can hold this tick back.
  EXPECT_FALSE(cleanup.Tick(threeAM.Add(-std::chrono::minutes(1))).Ran);
  scheduler::CleanupTick first = cleanup.Tick(threeAM);
  EXPECT_TRUE(first.Ran);
  EXPECT_EQ(first.Result.Removed, 1);
  EXPECT_EQ(r.Actions(), (std::vector<std::string>{"article.create", "system.activity_cleanup"}));
  audit::Event done = r.Events().back();
  EXPECT_EQ(done.Actor, (audit::Actor{"system", std::nullopt, "System"}));
  EXPECT_EQ(done.Source, "system");
  EXPECT_EQ(json::Marshal(json::Value(done.Params)), R"({"removed":1})");
  audit::Settings s = r.settings->Get(r.ctx);
  // The saved time is the moment given to Tick; it is what tells the tick an hour later that the
  // day is done.
  EXPECT_EQ(s.LastCleanupAt, threeAM);
  EXPECT_EQ(s.LastCleanupRemoved, 1);

  EXPECT_FALSE(cleanup.Tick(threeAM.Add(std::chrono::hours(1))).Ran) << "once a day";

  // The next day's run removes nothing, says so, and records nothing.
  scheduler::CleanupTick next = cleanup.Tick(threeAM.AddDate(0, 0, 1));
  EXPECT_TRUE(next.Ran);
  // "recent" dates from 11 April 00:00 UTC and is now exactly 30 days old. An event right on the
  // limit is kept.
  EXPECT_EQ(next.Result.Removed, 0);
  EXPECT_EQ(r.settings->Get(r.ctx).LastCleanupRemoved, 0);
  EXPECT_EQ(r.Actions().size(), 2u);

  // Without limits nothing ever runs and nothing is planned.
  r.settings->SaveRetention(r.ctx, 0, 0);
  // By now "recent" is 31 days old and a new day has begun, so the two zero limits are the only
  // reason not to run.
  EXPECT_FALSE(cleanup.Tick(threeAM.AddDate(0, 0, 2)).Ran);
  GetActivityRetentionUseCase get(
      r.settings, r.events, [&] { return threeAM; }, r.helsinki);
  EXPECT_FALSE(get.GetActivityRetention(r.ctx).NextCleanupAt);
}

TEST(ActivityCleanup, TrimsToSizeInBatchesButKeepsTheLastDay) {
  struct Case {
    // old events lie more than a day back and young ones an hour back. batches lists the counts
    // asked for, removed the events really deleted, and left what remains without the cleanup's
    // own event.
    int old, young;
    std::vector<int64_t> batches;
    int64_t removed;
    size_t left;
  };
  // The cleanup below gets a null zone, which means UTC, so this is the first moment of the day at
  // which it may run.
  const Time now = Time::FromCivil(2024, 5, 10, 3, 0, 0);
  // In the first case the size goes 12, 9, 6, 3 events: six are still 1.5 GiB, three are 0.75 GiB
  // and fit. In the second, the first batch asks for three and finds the two old events, the next
  // finds none, and that ends the trim with six events, or 1.5 GiB, left.
  for (const Case& c : {
           // Four events fit: three batches of three take it from 12 to 3.
           Case{10, 2, {3, 3, 3}, 9, 3},
           // Only events younger than a day are left: the trim stops over
           // the limit.
           Case{2, 6, {3, 3}, 2, 6},
       }) {
    Retention r;
    // One hour apart, so that "oldest" is unambiguous: ten old events are 48, 47 and so on down to
    // 39 hours old, all outside the protected last day.
    for (int i = 0; i < c.old; i++) r.EventAt(now.Add(-std::chrono::hours(48 - i)));
    for (int i = 0; i < c.young; i++) r.EventAt(now.Add(-std::chrono::hours(1)));
    // No age limit and 1 GiB, so that each removal comes from the size trim.
    r.settings->SaveRetention(r.ctx, 0, 1);
    auto sized = std::make_shared<ObservedEvents>(r.events);
    CleanupActivityUseCase cleanup(sized, r.settings, r.recorder, nullptr);
    // The step size shows in the result: with the default of 1000 the first step would take all
    // ten old events and leave two instead of three.
    cleanup.WithBatchSize(3);
    scheduler::CleanupTick t = cleanup.Tick(now);
    EXPECT_TRUE(t.Ran);
    EXPECT_EQ(t.Result.Removed, c.removed);
    EXPECT_EQ(sized->batches, c.batches);
    auto left = r.events->List(r.ctx, audit::Filter{}).Items;
    // The cleanup's own event comes on top of what was kept.
    EXPECT_EQ(left.size(), c.left + 1);
    for (const auto& e : left) {
      if (e.Action == "system.activity_cleanup") continue;
      // With ten old events the bound is 39 hours, the age of the newest of them, so the single
      // old survivor has to be that one.
      EXPECT_FALSE(e.CreatedAt.Before(now.Add(-std::chrono::hours(48 - c.old + 1)))) << "oldest first";
    }
  }
}

TEST(ActivityExport, ReadsPageByPageAndStopsAtTheFirstFailedWrite) {
  Retention r;
  r.database.db().Transaction([&](const platform::sql::DB& tx) {
    // Built on the transaction's handle instead of using the fixture's store, so that the thousand
    // inserts belong to one transaction.
    repos::AuditEventRepository events(tx);
    for (int i = 0; i < 1000; i++) {
      audit::Event e = audit::NewEvent("article.edit", audit::CategoryArticles);
      e.Actor = audit::Actor{"user", 1, "n"};
      e.Source = "web";
      e.CreatedAt = Time::FromCivil(2024, 4, 30, 0, 0, i);
      events.Append(r.ctx, e);
    }
  });
  auto observed = std::make_shared<ObservedEvents>(r.events);
  ExportActivityUseCase exporter(observed, r.now);
  role::GrantSet all = r.Role("Owner").GrantSet();
  // The same prepared export is written twice below; WriteCSV is const and starts again at the
  // header each time.
  ActivityExport file = exporter.Prepare(1, all, ActivityQuery{});

  std::string out;
  int flushes = 0;
  errors::Error err = file.WriteCSV(
      r.ctx,
      [&](std::string_view d) {
        out.append(d);
        return errors::Error();
      },
      [&] {
        flushes++;
        return errors::Error();
      });
  EXPECT_FALSE(err) << err.Text();
  // 1000 is an exact multiple of the page size on purpose: an export that stopped only at a short
  // page would ask for a third, empty one.
  EXPECT_EQ(observed->pagesRead, 2) << "exactly two pages of 500, no third";
  EXPECT_EQ(flushes, 2);
  // One line feed per event and one for the header row.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1001);

  observed->pagesRead = 0;
  const errors::Error gone = errors::New("client gone");
  int writes = 0;
  // The first write succeeds and the second reports the error. One page has been read by then, and
  // the failure must keep the next from being fetched. The callback returns its error here, and
  // WriteCSV hands the same one back.
  err = file.WriteCSV(
      r.ctx, [&](std::string_view) { return ++writes == 2 ? gone : errors::Error(); }, [] { return errors::Error(); });
  EXPECT_EQ(err, gone);
  EXPECT_EQ(observed->pagesRead, 1);
}

TEST(ActivityRetention, ChangesAreCheckedAndRecorded) {
  Retention r;
  // The null zone puts the next cleanup at 03:00 UTC; with the Helsinki zone it would be 00:00 UTC
  // at this time of year.
  UpdateActivityRetentionUseCase update(r.settings, r.events, r.recorder, r.now, nullptr);
  auto refused = [&](std::optional<int> days, std::optional<int> gb) {
    return errors::Is(testsupport::Caught([&] { update.UpdateActivityRetention(r.ctx, days, gb); }),
                      audit::ErrInvalidRetentionPeriod);
  };
  EXPECT_TRUE(refused(std::nullopt, std::nullopt));
  // Neither 7 days nor 2 GiB is among the allowed values; they are refused, not rounded to a
  // neighbour.
  EXPECT_TRUE(refused(7, std::nullopt));
  EXPECT_TRUE(refused(std::nullopt, 2));
  // Zero is a given value, unlike nullopt, so the call is accepted. It equals the current limit,
  // and the absent days stay at 90.
  audit::Settings unchanged = update.UpdateActivityRetention(r.ctx, std::nullopt, 0);
  EXPECT_EQ(unchanged.RetentionDays, 90);
  EXPECT_TRUE(r.Events().empty()) << "nothing changed, nothing recorded";

  audit::Settings changed = update.UpdateActivityRetention(r.ctx, std::nullopt, 5);
  EXPECT_EQ(changed.RetentionMaxGB, 5);
  EXPECT_EQ(changed.NextCleanupAt, Time::FromCivil(2024, 5, 2, 3, 0, 0));
  ASSERT_EQ(r.Events().size(), 1u);
  audit::Event e = r.Events()[0];
  EXPECT_EQ(e.Action, "system.activity_retention_changed");
  EXPECT_EQ(e.Category, "system");
  // Only the limit that changed appears, as a pair of old and new value; the untouched days are
  // left out.
  EXPECT_EQ(json::Marshal(json::Value(e.Params)), R"({"max_gb_from":0,"max_gb_to":5})");
  EXPECT_EQ(e.IP, "192.0.2.7") << "the request's origin";
}

TEST(PersonalDataRetention, RemovesWhatHasOutlivedItsPurpose) {
  Retention r;
  auto invites = std::make_shared<repos::InviteRepository>(r.database.db());
  const Time now = Time::FromCivil(2024, 5, 20, 12, 0, 0);
  const auto week = std::chrono::hours(24 * 7);
  const auto month = std::chrono::hours(24 * 30);
  const auto second = std::chrono::seconds(1);

  // A revocation expiring exactly now already counts as expired, while one second more keeps it.
  // The week and month limits below are stricter: reaching them exactly is not enough.
  r.sessions->Revoke(r.ctx, {"expired-now", now});
  r.sessions->Revoke(r.ctx, {"expires-later", now.Add(second)});

  auto unverified = [&](std::string name, Time created, Time verificationExpiry) {
    user::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Password = "x";
    u.VerificationExpiration = verificationExpiry;
    uint32_t id = r.users->Create(r.ctx, u).ID;
    // Registration stamps the present; these accounts are older.
    r.database.db().Exec("UPDATE users SET created_at = ? WHERE id = ?", {created, id});
    return id;
  };
  // This account and the next were created at the same time, two weeks ago, so only the one second
  // between their code expiries decides which is removed.
  unverified("just-a-week", now.Add(-week - week), now.Add(-week));
  unverified("a-week-and-a-second", now.Add(-week - week), now.Add(-week - second));
  // The zero time stands for an account without a code. Created a week and a second ago, it is
  // removed as well.
  unverified("no-code-old", now.Add(-week - second), Time());
  uint32_t verified = r.User("verified").ID;

  auto invite = [&](std::string email, Time expires, std::optional<Time> accepted) {
    domain::invite::Invite i;
    i.Email = email;
    i.HashedCode = "digest-" + email;
    i.ExpiresAt = expires;
    i.InvitedBy = verified;
    i.RoleID = r.Role("Admin").ID;
    i.AcceptedAt = accepted;
    i.CreatedAt = expires.Add(-std::chrono::hours(72));
    invites->Create(r.ctx, i);
  };
  invite("expired-long-ago@example.com", now.Add(-month - second), std::nullopt);
  invite("expired-a-month@example.com", now.Add(-month), std::nullopt);
  invite("pending@example.com", now.Add(std::chrono::hours(1)), std::nullopt);
  // Its expiry is still 100 hours away, so only the old acceptance can be what removes it.
  invite("accepted-long-ago@example.com", now.Add(std::chrono::hours(100)), now.Add(-month - second));

  EnforceRetentionUseCase retention(r.users, invites, r.sessions);
  domain::retention::Result result = retention.Tick(now);
  EXPECT_EQ(result.RevokedSessions, 1);
  // These are "a-week-and-a-second" and "no-code-old".
  EXPECT_EQ(result.UnverifiedUsers, 2);
  EXPECT_EQ(result.Invites, 2);
  EXPECT_TRUE(r.sessions->IsRevoked(r.ctx, "expires-later"));
  // Once its entry is removed, a token reads as not revoked, which is why only expired ones may
  // go.
  EXPECT_FALSE(r.sessions->IsRevoked(r.ctx, "expired-now"));
  std::set<std::string> users;
  for (const auto& u : r.users->GetAll(r.ctx)) users.insert(u.Username);
  EXPECT_EQ(users, (std::set<std::string>{"just-a-week", "verified"}));
  std::set<std::string> left;
  for (const auto& i : invites->GetAll(r.ctx)) left.insert(i.Email);
  EXPECT_EQ(left, (std::set<std::string>{"expired-a-month@example.com", "pending@example.com"}));

  // At the same instant the entries that sit exactly on a limit stay where they are, so repeating
  // a pass is harmless.
  EXPECT_EQ(retention.Tick(now).Total(), 0) << "a second pass finds nothing";
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
