/*
 * Runs the canceller against the real article repository and reads the recorded audit events back.
 * A thin wrapper around the repository gives the tests a hook between the read of the pending
 * schedules and each clear, the moment at which a schedule can change or the store can fail. The
 * fixture creates articles with a schedule set under a chosen key; each test cancels key 7 and
 * then checks both the schedules left and the events.
 */
#include "internal/infrastructure/useCases/keyScheduleCanceller.h"

#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;
namespace audit = domain::audit;
namespace content = persistence::repositories::testsupport;
namespace context = platform::context;
using platform::timeutil::Time;
using testsupport::Accounts;
using testsupport::Caught;

// The article store as the canceller sees it; lets a test act between the
// read of the pending schedules and the clearing of one of them.
class Interleaved : public article::ScheduleStore {
 public:
  explicit Interleaved(std::shared_ptr<persistence::repositories::ArticleRepository> store)
      : store_(std::move(store)) {}
  bool ClearScheduleIf(const context::Context& ctx, uint32_t id, const article::Schedule& expected) override {
    // The hook runs before the store is asked, so a change it makes is already in place when the
    // expected schedule is compared, and an exception it throws keeps the clear from happening at
    // all.
    if (beforeClear) beforeClear(id);
    return store_->ClearScheduleIf(ctx, id, expected);
  }
  std::vector<article::Article> FindPendingSchedulesByAPIKeys(const context::Context& ctx,
                                                              const std::vector<uint32_t>& ids) override {
    return store_->FindPendingSchedulesByAPIKeys(ctx, ids);
  }
  bool PublishFailedIf(const context::Context& ctx, uint32_t id, const article::Schedule& expected, Time now) override {
    return store_->PublishFailedIf(ctx, id, expected, now);
  }
  bool SwapSchedule(const context::Context& ctx, uint32_t id, std::optional<Time> expectedPublishAt,
                    const article::Schedule& next) override {
    return store_->SwapSchedule(ctx, id, expectedPublishAt, next);
  }
  std::function<void(uint32_t)> beforeClear;

 private:
  std::shared_ptr<persistence::repositories::ArticleRepository> store_;
};

// Member order matters: the wrapper is built from the store and the canceller from the wrapper,
// and members are initialised in the order they are declared. Tests write through the store
// directly, so their own changes don't trigger the hook.
struct Schedules : Accounts {
  std::shared_ptr<persistence::repositories::ArticleRepository> store =
      std::make_shared<persistence::repositories::ArticleRepository>(database.db());
  std::shared_ptr<Interleaved> view = std::make_shared<Interleaved>(store);
  keyScheduleCanceller canceller{view, recorder};
  uint32_t site = 0;
  uint32_t planner = 0;

  Schedules() {
    // Old content and events go first, since the tests count events exactly.
    database.ClearContent();
    database.Clear({"audit_events"});
    site = content::InsertSite(database.db(), "news");
    planner = content::InsertUser(database.db(), "planner");
  }

  article::Schedule pending(Time publishAt, uint32_t key) {
    article::Schedule s;
    s.PublishAt = publishAt;
    s.ScheduledBy.ID = planner;
    s.ScheduledAt = clock->Now();
    s.APIKeyID = key;
    return s;
  }
  // Creates an article version and gives it a schedule in a second step. The swap passes no
  // expected instant because a new version has no schedule yet. A failed swap is reported with
  // EXPECT, as ASSERT can't be used in a function that returns a value.
  uint32_t scheduled(const std::string& slug, const std::string& lang, Time publishAt, uint32_t key) {
    content::VersionSpec v;
    v.title = "Title " + slug;
    v.slug = slug;
    v.lang = lang;
    v.siteID = site;
    uint32_t id = content::CreateVersion(*store, v).ID;
    EXPECT_TRUE(store->SwapSchedule(ctx, id, std::nullopt, pending(publishAt, key)));
    return id;
  }
  bool hasSchedule(uint32_t id) { return store->Get(ctx, id).Schedule.has_value(); }
};

TEST(KeyScheduleCanceller, ClearsThePendingSchedulesOfTheKeysAndRecordsEach) {
  Schedules s;
  const Time nine = Time::FromCivil(2025, 3, 10, 9, 0, 0);
  // The last argument is in nanoseconds: 250000000 is a quarter of a second, which the event must
  // show as ".25" without trailing zeros.
  const Time withFraction = Time::FromCivil(2025, 3, 10, 8, 30, 0, 250000000);
  uint32_t later = s.scheduled("later", "en", nine, 7);
  // Created second but due at 08:30, half an hour before the other, so the event order checked
  // below can't come from the order of creation.
  uint32_t earlier = s.scheduled("earlier", "", withFraction, 7);
  uint32_t otherKey = s.scheduled("other", "en", nine, 8);
  uint32_t noKey = s.scheduled("by-hand", "en", nine, 0);

  s.canceller.cancel(s.ctx, {7});

  EXPECT_FALSE(s.hasSchedule(later));
  EXPECT_FALSE(s.hasSchedule(earlier));
  EXPECT_TRUE(s.hasSchedule(otherKey));
  EXPECT_TRUE(s.hasSchedule(noKey));
  auto events = s.Events();
  ASSERT_EQ(events.size(), 2u);
  // In publication order; a version without language has no "lang" param.
  EXPECT_EQ(events[0].Action, "article.schedule_cancel");
  EXPECT_EQ(events[0].Category, audit::CategoryArticles);
  EXPECT_EQ(events[0].Target, audit::NewTarget("article", std::to_string(earlier), "Title earlier"));
  EXPECT_TRUE(events[0].Params.empty());
  EXPECT_EQ(events[0].Changes,
            std::vector<audit::Change>{audit::TextChange("publish_at", "2025-03-10T08:30:00.25Z", "")});
  // The canceller sets no actor itself, so without a callback the event keeps the one it gets from
  // the context.
  EXPECT_EQ(events[0].Actor.Type, audit::ActorAnonymous) << "the actor of the request";
  EXPECT_EQ(events[1].Target.ID, std::to_string(later));
  EXPECT_EQ(events[1].Params.at("lang").AsString(), "en");
  EXPECT_EQ(events[1].Changes, std::vector<audit::Change>{audit::TextChange("publish_at", "2025-03-10T09:00:00Z", "")});

  // Two schedules are still pending here, so an empty key list that matched everything would add
  // events.
  s.canceller.cancel(s.ctx, {});
  EXPECT_EQ(s.Events().size(), 2u) << "no keys, nothing to cancel";
}

TEST(KeyScheduleCanceller, KeepsAScheduleRewrittenMeanwhileAndLetsTheCallerAdjustTheEvents) {
  Schedules s;
  const Time nine = Time::FromCivil(2025, 3, 10, 9, 0, 0);
  uint32_t rewritten = s.scheduled("rewritten", "en", nine, 7);
  uint32_t cancelled = s.scheduled("cancelled", "en", nine.Add(std::chrono::hours(1)), 7);
  // Moves the 09:00 schedule to 14:00 after the canceller has read it. The clear still expects
  // 09:00, doesn't match and returns false, so the loop goes on to the 10:00 article without
  // recording an event for this one.
  s.view->beforeClear = [&](uint32_t id) {
    if (id != rewritten) return;
    ASSERT_TRUE(s.store->SwapSchedule(s.ctx, id, nine, s.pending(nine.Add(std::chrono::hours(5)), 0)));
  };
  // The callback replaces the whole actor, and the recorded event must carry it unchanged.
  s.canceller.cancel(s.ctx, {7}, [](audit::Event& e) {
    e.Actor = audit::Actor{std::string(audit::ActorUser), 42u, "Owner"};
  });

  EXPECT_TRUE(s.hasSchedule(rewritten));
  EXPECT_FALSE(s.hasSchedule(cancelled));
  auto events = s.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Target.ID, std::to_string(cancelled));
  EXPECT_EQ(events[0].Actor, (audit::Actor{std::string(audit::ActorUser), 42u, "Owner"}));
}

TEST(KeyScheduleCanceller, TheFirstStoreErrorEndsTheRunAndWhatWasClearedStays) {
  Schedules s;
  const Time nine = Time::FromCivil(2025, 3, 10, 9, 0, 0);
  uint32_t first = s.scheduled("first", "en", nine, 7);
  uint32_t second = s.scheduled("second", "en", nine.Add(std::chrono::hours(1)), 7);
  const platform::errors::Error lost = platform::errors::New("connection lost");
  // Fails on the 10:00 article only. The 09:00 one comes first in publication order, so it is
  // already cleared and recorded when the error is thrown.
  s.view->beforeClear = [&](uint32_t id) {
    if (id == second) throw lost;
  };
  // The error must still match the one thrown by the store after passing through the canceller.
  EXPECT_TRUE(platform::errors::Is(Caught([&] { s.canceller.cancel(s.ctx, {7}); }), lost));
  EXPECT_FALSE(s.hasSchedule(first));
  EXPECT_TRUE(s.hasSchedule(second));
  ASSERT_EQ(s.Events().size(), 1u);
  EXPECT_EQ(s.Events()[0].Target.ID, std::to_string(first));
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
