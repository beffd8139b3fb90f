// Publication schedules on a migrated database: every row of the schedule
// state table, the refusals, the compare-and-set against a write that slips
// in between the read and the write, the story request, and a wall-clock
// time across a change of the site's offset published by the runner on a
// driven clock.
#include "internal/infrastructure/useCases/ScheduleArticleUseCase.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/domain/article/errors.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/auditing/testsupport/events.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "internal/infrastructure/scheduler/testsupport/timers.h"
#include "internal/infrastructure/useCases/ArticleSchedulerUseCase.h"
#include "internal/infrastructure/useCases/testsupport/articles.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;
namespace audit = domain::audit;
namespace role = domain::role;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
namespace errors = platform::errors;
using domain::access::ContentCaller;
using platform::timeutil::Time;
using testsupport::CallerWith;
using testsupport::Caught;
using testsupport::LanguageRow;
using namespace std::chrono_literals;

// The fixture's clock starts at 08:00 UTC on 1 March 2026, which is 09:00 in Paris. The times most
// tests ask for lie a day or more ahead, while "2026-03-01T08:00:00Z" is exactly now and so not in
// the future.
const Time kStart = Time::FromCivil(2026, 3, 1, 8, 0);

// The site's languages, with a hook that runs when the scheduling reads
// them: that read sits between the version's read and its schedule write,
// so the hook is where a concurrent writer gets in.
class HookedLanguages final : public domain::localization::Repository {
 public:
  explicit HookedLanguages(std::shared_ptr<domain::localization::Repository> inner) : inner_(std::move(inner)) {}
  // Holds for one call only: a test sets it just before the request it wants to disturb, and while
  // it is empty Rows goes straight to the wrapped repository.
  std::function<void()> onRows;

  void ConfirmSetup(const platform::context::Context& ctx, uint32_t siteID, const std::string& tag) override {
    inner_->ConfirmSetup(ctx, siteID, tag);
  }
  std::map<uint32_t, bool> ConfirmedSites(const platform::context::Context& ctx) override {
    return inner_->ConfirmedSites(ctx);
  }
  void Replace(const platform::context::Context& ctx, uint32_t siteID,
               const std::vector<domain::localization::Row>& rows) override {
    inner_->Replace(ctx, siteID, rows);
  }
  std::vector<domain::localization::Row> Rows(const platform::context::Context& ctx, uint32_t siteID) override {
    if (onRows) {
      // The hook is moved out and the member cleared before it runs, so when the use case reads
      // the languages again on its next attempt, nothing interferes a second time. The explicit
      // nullptr is needed because a moved-from std::function is not guaranteed to be empty.
      auto hook = std::move(onRows);
      onRows = nullptr;
      hook();
    }
    return inner_->Rows(ctx, siteID);
  }
  domain::localization::CountsByTag VersionCounts(const platform::context::Context& ctx, uint32_t siteID) override {
    return inner_->VersionCounts(ctx, siteID);
  }

 private:
  std::shared_ptr<domain::localization::Repository> inner_;
};

// The stored versions, with a hook that runs just before a schedule is
// cleared: where the publishing run of another process gets in.
class RacedArticles final : public repos::ArticleRepository {
 public:
  using repos::ArticleRepository::ArticleRepository;
  std::function<void()> beforeClear;
  // The hook runs first, then the real compare-and-clear with the schedule the caller saw earlier.
  // If the hook changed the row, seen is out of date by the time the stored row is compared with
  // it.
  bool ClearScheduleIf(const platform::context::Context& ctx, uint32_t id, const article::Schedule& seen) override {
    // std::exchange empties the member before the old hook is called, so a second clear in the
    // same request reaches the database undisturbed.
    if (beforeClear) std::exchange(beforeClear, nullptr)();
    return repos::ArticleRepository::ClearScheduleIf(ctx, id, seen);
  }
};

// All use cases share one set of repositories, one recorder and one clock, so a test can prepare a
// state directly through a repository and then watch how a request reacts to it. The tests are
// parameterised and each body must hold for every parameter.
class ScheduleTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest
    // would go on to use the database of a skipped test.
    if (IsSkipped()) return;
    articles = repos::NewArticleListingRepository(db());
    sites = repos::NewSiteRepository(db());
    std::shared_ptr<domain::localization::Repository> stored = repos::NewLocalizationRepository(db());
    // The wrapper, not the stored repository, goes to the use cases that read languages, which is
    // what lets onRows step in between their read and their write.
    languages = std::make_shared<HookedLanguages>(stored);
    recorder = std::make_shared<auditing::testsupport::CollectingRecorder>();
    site = rt::InsertSite(db(), "news");
    // A time sent without an offset is read in this zone: "2026-03-02T09:00" becomes 08:00 UTC,
    // since Paris is at +01:00 on that day.
    db().Exec("UPDATE sites SET time_zone = ? WHERE id = ?", {std::string("Europe/Paris"), site});
    languages->Replace(ctx(), site, {LanguageRow("en", true), LanguageRow("fr", false)});
    editor = rt::InsertUser(db(), "edith", "Edith Editor");
    other = rt::InsertUser(db(), "otto");
    caller = CallerWith(editor, {{"content.read", "all"}, {"content.publish", "all"}});
    // The lambda reads the member at each call, so assigning to now moves the time for all use
    // cases built below.
    auto clock = [this] { return now; };
    schedule = std::make_shared<ScheduleArticleUseCase>(articles, converter, recorder, sites, languages, clock);
    story = std::make_shared<ScheduleStoryUseCase>(articles, schedule, sites, clock);
    cancel = std::make_shared<CancelScheduleUseCase>(articles, recorder);
    retry = std::make_shared<RetryScheduleUseCase>(articles, converter, recorder, languages, clock);
  }

  article::Article version(const std::string& slug, const std::string& lang = "en", uint32_t storyID = 0,
                           uint32_t siteID = 0) {
    rt::VersionSpec v;
    v.slug = v.title = slug;
    v.siteID = siteID ? siteID : site;
    v.lang = lang;
    v.storyID = storyID;
    // The author is deliberately not the user who schedules, so a "content.publish" grant limited
    // to "own" does not cover these versions.
    v.createdBy = other;
    return rt::CreateVersion(*articles, v);
  }

  // Acts as whoever the caller member holds at that moment, so a test changes the acting user by
  // assigning to it. With seen left absent, the request makes no claim about the schedule it
  // expects to find.
  article::Article scheduleAt(uint32_t id, std::string at,
                              article::Nullable<Time> seen = article::Nullable<Time>::Absent()) {
    ScheduleArticleCommand cmd;
    cmd.ID = id;
    cmd.Caller = caller;
    cmd.PublishAt = std::move(at);
    cmd.IfPublishAt = seen;
    cmd.Format = "html";
    return schedule->Schedule(ctx(), cmd);
  }

  // "action before->after" for every recorded event, in order; failures as
  // "action failed".
  std::vector<std::string> takeEvents() {
    // Gives only the events recorded since the previous call, so a call whose result is ignored
    // serves to drop the events of the set-up. A missing value prints as nothing: a first schedule
    // reads "article.schedule publish_at:->2026-03-02T09:00:00Z".
    std::vector<std::string> out;
    std::vector<audit::Event> all = recorder->Events();
    for (size_t i = taken; i < all.size(); ++i) {
      const audit::Event& e = all[i];
      std::string s = e.Action;
      if (e.Outcome == audit::OutcomeFailed) {
        s += " failed";
      } else {
        for (const auto& c : e.Changes) s += " " + c.Field + ":" + c.Before.value_or("") + "->" + c.After.value_or("");
      }
      out.push_back(s);
    }
    taken = all.size();
    return out;
  }
  // How many of the recorder's events have been handed out. The recorder keeps them all, so this
  // index is what separates old from new.
  size_t taken = 0;

  std::shared_ptr<repos::ArticleListingRepository> articles;
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<HookedLanguages> languages;
  std::shared_ptr<auditing::testsupport::CollectingRecorder> recorder;
  std::shared_ptr<markdown::Converter> converter = std::make_shared<markdown::Converter>();
  std::shared_ptr<ScheduleArticleUseCase> schedule;
  std::shared_ptr<ScheduleStoryUseCase> story;
  std::shared_ptr<CancelScheduleUseCase> cancel;
  std::shared_ptr<RetryScheduleUseCase> retry;
  ContentCaller caller;
  uint32_t site = 0, editor = 0, other = 0;
  Time now = kStart;
};

using Events = std::vector<std::string>;

// One version is led from state to state, so each block depends on the state the block before left
// behind, and moving one changes what the next must expect.
TEST_P(ScheduleTest, EveryRowOfTheStateTable) {
  article::Article v = version("state");
  const std::string nine = "2026-03-02T09:00:00Z";
  const std::string ten = "2026-03-02T10:00:00Z";

  // none -> pending: recorded with the writer's name read back.
  article::Article got = scheduleAt(v.ID, nine);
  ASSERT_TRUE(got.Schedule);
  EXPECT_TRUE(got.Schedule->Pending());
  EXPECT_EQ(got.Schedule->ScheduledBy, (article::ScheduleActor{editor, "Edith Editor"}));
  EXPECT_EQ(got.Schedule->ScheduledAt, kStart);
  EXPECT_EQ(got.Body, "<p>body</p>");
  ASSERT_EQ(recorder->Events().size(), 1u);
  EXPECT_EQ(platform::json::Marshal(recorder->Events()[0].Params.at("scheduled_at")), R"("2026-03-01T08:00:00Z")");
  EXPECT_EQ(takeEvents(), (Events{"article.schedule publish_at:->" + nine}));

  // pending, the same instant as another offset and as the site's wall
  // clock (Paris is one hour ahead in March before the change): nothing.
  for (std::string same : {"2026-03-02T11:00:00+02:00", "2026-03-02T10:00"}) {
    // The clock moves on in each round so that a needless rewrite would show: it would store 08:01
    // or 08:02 as ScheduledAt instead of 08:00.
    now = now.Add(1min);
    EXPECT_EQ(scheduleAt(v.ID, same).Schedule->ScheduledAt, kStart) << same;
  }
  EXPECT_EQ(takeEvents(), Events{});

  // pending -> pending at another instant, rewritten whole.
  got = scheduleAt(v.ID, ten);
  EXPECT_EQ(got.Schedule->PublishAt, Time::FromCivil(2026, 3, 2, 10, 0));
  // After the two rounds above now is 08:02, so this tells a real rewrite from one that kept the
  // first ScheduledAt of 08:00.
  EXPECT_EQ(got.Schedule->ScheduledAt, now);
  EXPECT_EQ(takeEvents(), (Events{"article.reschedule publish_at:" + nine + "->" + ten}));

  // pending -> none, recorded; none -> none, silent.
  cancel->Cancel(ctx(), v.ID, caller);
  EXPECT_FALSE(articles->Get(ctx(), v.ID).Schedule);
  cancel->Cancel(ctx(), v.ID, caller);
  EXPECT_EQ(takeEvents(), (Events{"article.schedule_cancel publish_at:" + ten + "->"}));

  // failed -> pending, even for the same instant; failed -> none, silent.
  const Time tenAt = Time::FromCivil(2026, 3, 2, 10, 0);
  scheduleAt(v.ID, ten);
  // The failure is written straight to the repository for the instant stored just before. It is
  // asserted because the next step would otherwise start from a pending schedule and prove nothing
  // about failed ones.
  ASSERT_TRUE(articles->FailDue(ctx(), v.ID, tenAt, {"missed", now}));
  got = scheduleAt(v.ID, ten);
  EXPECT_TRUE(got.Schedule->Pending());
  // The reschedule made the version pending again, so it has to fail once more before cancelling a
  // failed schedule can be tried.
  ASSERT_TRUE(articles->FailDue(ctx(), v.ID, tenAt, {"slug_taken", now}));
  cancel->Cancel(ctx(), v.ID, caller);
  EXPECT_FALSE(articles->Get(ctx(), v.ID).Schedule);
  // Only two events for four requests' worth of changes: the cancel of the failed schedule adds
  // none, and the reschedule shows the same instant on both sides because it replaced a failure,
  // not a time.
  EXPECT_EQ(takeEvents(),
            (Events{"article.schedule publish_at:->" + ten, "article.reschedule publish_at:" + ten + "->" + ten}));

  // failed -> none with the version online, at once.
  scheduleAt(v.ID, ten);
  ASSERT_TRUE(articles->FailDue(ctx(), v.ID, tenAt, {"missed", now}));
  takeEvents();
  // Asking for "markdown" gives the body as "body", where the "html" of scheduleAt gave
  // "<p>body</p>", so the format sent with the request is seen to matter.
  got = retry->Retry(ctx(), v.ID, caller, "markdown");
  EXPECT_TRUE(got.IsOnline);
  EXPECT_FALSE(got.Schedule);
  EXPECT_EQ(got.Body, "body");
  EXPECT_EQ(takeEvents(), (Events{"article.publish online:false->true"}));

  // An online version cannot be scheduled; nothing is recorded for it.
  EXPECT_TRUE(errors::Is(Caught([&] { scheduleAt(v.ID, ten); }), article::ErrAlreadyPublished));

  // ran: the cancel is refused and the schedule stays.
  article::Article ran = version("ran");
  scheduleAt(ran.ID, nine);
  // Publishes directly in the repository, so the clock need not reach 09:00. The version is then
  // online with its schedule still stored as run, the state in which a cancel must be refused.
  ASSERT_TRUE(articles->PublishDue(ctx(), ran.ID, Time::FromCivil(2026, 3, 2, 9, 0), now));
  EXPECT_TRUE(
      errors::Is(Caught([&] { cancel->Cancel(ctx(), ran.ID, caller); }), article::ErrSchedulerAlreadyPublished));
  EXPECT_TRUE(articles->Get(ctx(), ran.ID).Schedule->Ran());
  EXPECT_EQ(takeEvents(), (Events{"article.schedule publish_at:->" + nine}));
}

TEST_P(ScheduleTest, RefusalsAndWhatTheyRecord) {
  article::Article v = version("refused");
  article::Article failed = version("failed");
  scheduleAt(failed.ID, "2026-03-02T09:00:00Z");
  const Time nineAt = Time::FromCivil(2026, 3, 2, 9, 0);
  ASSERT_TRUE(articles->FailDue(ctx(), failed.ID, nineAt, {"missed", now}));
  article::Article french = version("french", "fr");
  article::Article frenchFailed = version("french-failed", "fr");
  scheduleAt(frenchFailed.ID, "2026-03-02T09:00:00Z");
  ASSERT_TRUE(articles->FailDue(ctx(), frenchFailed.ID, nineAt, {"missed", now}));
  // French is disabled only after the French versions exist and one of them has a failed schedule,
  // because scheduling that one would be refused from here on.
  languages->Replace(ctx(), site, {LanguageRow("en", true), LanguageRow("fr", false, false)});
  article::Article unassigned = version("nolang", "");
  // An online version with a failed schedule still stored.
  article::Article onlineFailed = version("online-failed");
  scheduleAt(onlineFailed.ID, "2026-03-02T09:00:00Z");
  ASSERT_TRUE(articles->FailDue(ctx(), onlineFailed.ID, nineAt, {"missed", now}));
  // The order matters: an online version cannot be scheduled, so the schedule is stored and failed
  // first and the version goes online afterwards, with the failed schedule left in place.
  articles->UpdateIsOnline(ctx(), onlineFailed.ID, true, now);
  takeEvents();

  auto ownOnly = CallerWith(editor, {{"content.read", "all"}, {"content.publish", "own"}});
  auto noPublish = CallerWith(editor, {{"content.read", "all"}});
  auto blind = CallerWith(editor, {{"content.publish", "all"}});
  struct Case {
    std::string name;
    std::function<void()> call;
    errors::Error want;
    // Whether the refusal leaves exactly one event. In the table only the two disabled-language
    // cases do; the others must leave none.
    bool recorded;
  };
  // The returned call runs later, from the table, so it keeps its own copies of the caller, the id
  // and the time.
  auto with = [&](ContentCaller c, uint32_t id, std::string at) {
    return [this, c, id, at] {
      ScheduleArticleCommand cmd{id, c, at, {}, "html"};
      schedule->Schedule(ctx(), cmd);
    };
  };
  // None of these requests may change a version, since the cases share them. The stale case sends
  // 10:00 UTC while 09:00 UTC is stored, and "publish on own versions only" fails because the
  // version belongs to another user.
  const std::vector<Case> cases = {
      {"the current instant", with(caller, v.ID, "2026-03-01T08:00:00Z"), article::ErrPublishTimeNotInFuture, false},
      {"no time", with(caller, v.ID, "tomorrow"), article::ErrInvalidPublishTime, false},
      {"no publish permission", with(noPublish, v.ID, "2026-03-02T09:00"), role::ErrMissingPermission, false},
      {"publish on own versions only", with(ownOnly, v.ID, "2026-03-02T09:00"), role::ErrMissingPermission, false},
      {"an offline version it may not read", with(blind, v.ID, "2026-03-02T09:00"), article::ErrArticleNotFound, false},
      {"no such version", with(caller, 999999, "2026-03-02T09:00"), article::ErrArticleNotFound, false},
      {"a disabled language", with(caller, french.ID, "2026-03-02T09:00"), article::ErrLanguageDisabled, true},
      {"a stale if_publish_at",
       [&] { scheduleAt(failed.ID, "2026-03-03T09:00", article::Nullable<Time>::Of(nineAt.Add(1h))); },
       article::ErrScheduleChanged, false},
      {"no schedule to retry", [&] { retry->Retry(ctx(), v.ID, caller, "html"); }, article::ErrNoFailedSchedule, false},
      {"an online version with a failed schedule", [&] { retry->Retry(ctx(), onlineFailed.ID, caller, "html"); },
       article::ErrNoFailedSchedule, false},
      {"a retry in a disabled language", [&] { retry->Retry(ctx(), frenchFailed.ID, caller, "html"); },
       article::ErrLanguageDisabled, true},
  };
  for (const auto& c : cases) {
    errors::Error err = Caught(c.call);
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
    // Taking the events here also resets the count, so an event of one case cannot be charged to
    // the next.
    EXPECT_EQ(takeEvents().size(), c.recorded ? 1u : 0u) << c.name;
  }

  // A null if_publish_at on a failed schedule reports that failed schedule.
  errors::Error err = Caught([&] { scheduleAt(failed.ID, "2026-03-03T09:00", article::Nullable<Time>::Null()); });
  const auto* changed = errors::As<article::ScheduleChangedError>(err);
  ASSERT_NE(changed, nullptr) << err.Text();
  ASSERT_TRUE(changed->Current);
  EXPECT_EQ(changed->Current->Failure->Reason, "missed");
  // Its publication instant passes the check and rewrites it.
  EXPECT_TRUE(scheduleAt(failed.ID, "2026-03-03T09:00", article::Nullable<Time>::Of(nineAt)).Schedule->Pending());
  EXPECT_EQ(takeEvents(), (Events{"article.reschedule publish_at:2026-03-02T09:00:00Z->2026-03-03T08:00:00Z"}));
  // A version without language is scheduled without the site's languages.
  EXPECT_TRUE(scheduleAt(unassigned.ID, "2026-03-02T09:00").Schedule);
}

TEST_P(ScheduleTest, AWriteThatSlipsInIsSeenAndDecidedAnew) {
  article::Article v = version("raced");
  scheduleAt(v.ID, "2026-03-02T09:00:00Z");
  takeEvents();
  // Another request moves the schedule between this one's read and write.
  auto interloper = [&](std::string at) {
    // The id and the time are copied because the lambda runs later, inside the language read. It
    // reads the version itself and names the instant it finds, so its own swap succeeds whatever
    // the earlier steps stored.
    return [this, id = v.ID, at] {
      article::Article seen = articles->Get(ctx(), id);
      article::Schedule s = *seen.Schedule;
      s.PublishAt = *platform::timeutil::ParseRFC3339(at);
      ASSERT_TRUE(articles->SwapSchedule(ctx(), id, seen.Schedule->PublishAt, s));
    };
  };

  // Without if_publish_at the write tries again and names what it replaced.
  languages->onRows = interloper("2026-03-02T11:00:00Z");
  // The request reads 09:00, the hook moves the schedule to 11:00, and the write that expects
  // 09:00 finds nothing to replace. The second attempt reads 11:00 and replaces it, which is why
  // the event starts at 11:00 and not at 09:00.
  EXPECT_EQ(scheduleAt(v.ID, "2026-03-02T12:00:00Z").Schedule->PublishAt, Time::FromCivil(2026, 3, 2, 12, 0));
  EXPECT_EQ(takeEvents(), (Events{"article.reschedule publish_at:2026-03-02T11:00:00Z->2026-03-02T12:00:00Z"}));

  // With it, the first mismatch is reported with the schedule now stored,
  // and recorded as a failed reschedule.
  languages->onRows = interloper("2026-03-02T13:00:00Z");
  errors::Error err = Caught([&] {
    // The caller names 12:00, which is what is stored when the request begins, so the first check
    // passes. Only the hook's move to 13:00 makes the write fail, and 13:00 is what the error must
    // carry.
    scheduleAt(v.ID, "2026-03-02T14:00:00Z", article::Nullable<Time>::Of(Time::FromCivil(2026, 3, 2, 12, 0)));
  });
  const auto* changed = errors::As<article::ScheduleChangedError>(err);
  ASSERT_NE(changed, nullptr) << err.Text();
  EXPECT_EQ(changed->Current->PublishAt, Time::FromCivil(2026, 3, 2, 13, 0));
  EXPECT_EQ(takeEvents(), (Events{"article.reschedule failed"}));

  // The run published it meanwhile: already published, and it stays so.
  languages->onRows = [&] { ASSERT_TRUE(articles->PublishDue(ctx(), v.ID, Time::FromCivil(2026, 3, 2, 13, 0), now)); };
  err = Caught([&] { scheduleAt(v.ID, "2026-03-02T15:00:00Z"); });
  EXPECT_TRUE(errors::Is(err, article::ErrAlreadyPublished)) << err.Text();
  EXPECT_TRUE(articles->Get(ctx(), v.ID).IsOnline);
  EXPECT_EQ(takeEvents(), (Events{"article.reschedule failed"}));

  // A retry whose failed schedule was rescheduled meanwhile reports the
  // change and publishes nothing.
  article::Article f = version("failed-raced");
  scheduleAt(f.ID, "2026-03-02T09:00:00Z");
  ASSERT_TRUE(articles->FailDue(ctx(), f.ID, Time::FromCivil(2026, 3, 2, 9, 0), {"missed", now}));
  takeEvents();
  languages->onRows = [&] {
    article::Schedule s = *articles->Get(ctx(), f.ID).Schedule;
    article::Schedule next = s;
    // Removing the failure makes the schedule pending again, so by the time the retry writes there
    // is no failed schedule left to publish.
    next.Failure.reset();
    next.PublishAt = Time::FromCivil(2026, 3, 4, 9, 0);
    ASSERT_TRUE(articles->SwapSchedule(ctx(), f.ID, s.PublishAt, next));
  };
  err = Caught([&] { retry->Retry(ctx(), f.ID, caller, "html"); });
  EXPECT_TRUE(errors::Is(err, article::ErrNoFailedSchedule)) << err.Text();
  EXPECT_FALSE(articles->Get(ctx(), f.ID).IsOnline);
  EXPECT_EQ(takeEvents(), Events{});
}

TEST_P(ScheduleTest, AStoryIsScheduledVersionByVersion) {
  article::Article en = version("story-en");
  article::Article fr = version("story-fr", "fr", en.StoryID);
  article::Article de = version("story-de", "de", en.StoryID);
  uint32_t away = rt::InsertSite(db(), "away");
  article::Article elsewhere = version("story-away", "it", en.StoryID, away);
  article::Article stranger = version("stranger");
  // Put online before the story request so that one of the listed versions is refused on its own
  // while the others are still decided.
  articles->UpdateIsOnline(ctx(), fr.ID, true, now);

  struct Case {
    std::string name;
    std::vector<uint32_t> ids;
    std::string at;
    errors::Error want;
  };
  const std::vector<Case> refused = {
      {"two sites", {en.ID, elsewhere.ID}, "2026-03-02T09:00", article::ErrArticleNotFound},
      {"a version of another story", {en.ID, stranger.ID}, "2026-03-02T09:00", article::ErrArticleNotFound},
      {"nothing listed", {}, "2026-03-02T09:00", article::ErrArticleNotFound},
      {"in the past", {en.ID}, "2026-02-28T09:00", article::ErrPublishTimeNotInFuture},
      {"unreadable", {en.ID}, "soon", article::ErrInvalidPublishTime},
  };
  for (const auto& c : refused) {
    errors::Error err = Caught([&] { story->ScheduleStory(ctx(), en.StoryID, caller, c.at, c.ids); });
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
  }
  // Checking this one version is enough, because it is named in each refused request that lists
  // anything.
  EXPECT_FALSE(articles->Get(ctx(), en.ID).Schedule) << "nothing is scheduled for a refused request";
  // A caller without "content.publish" gets the error from the request as a whole, not as the
  // result of one version.
  EXPECT_TRUE(errors::Is(Caught([&] {
                           story->ScheduleStory(ctx(), en.StoryID, CallerWith(editor, {{"content.read", "all"}}),
                                                "2026-03-02T09:00", {en.ID});
                         }),
                         role::ErrMissingPermission));

  // The site's wall clock; the online and the disabled-language versions
  // fail on their own.
  languages->Replace(ctx(), site, {LanguageRow("en", true), LanguageRow("fr", false), LanguageRow("de", false, false)});
  takeEvents();
  // The ids are listed in the reverse of their creation order, so results that followed the
  // database instead of the request would be noticed.
  ScheduleStoryResult r = story->ScheduleStory(ctx(), en.StoryID, caller, "2026-03-02T09:00", {de.ID, fr.ID, en.ID});
  EXPECT_EQ(r.StoryID, en.StoryID);
  EXPECT_EQ(r.PublishAt, Time::FromCivil(2026, 3, 2, 8, 0));
  ASSERT_EQ(r.Results.size(), 3u);
  EXPECT_EQ(r.Results[0].ArticleID, de.ID);
  EXPECT_EQ(r.Results[0].Lang, "de");
  EXPECT_TRUE(errors::Is(r.Results[0].Err, article::ErrLanguageDisabled));
  EXPECT_TRUE(errors::Is(r.Results[1].Err, article::ErrAlreadyPublished));
  EXPECT_FALSE(r.Results[1].Schedule);
  EXPECT_FALSE(r.Results[2].Err);
  ASSERT_TRUE(r.Results[2].Schedule);
  EXPECT_EQ(r.Results[2].Schedule->PublishAt, r.PublishAt);
  // Two events for three versions: the disabled language is recorded as a failure, the version
  // already online leaves nothing, and the last one is scheduled.
  EXPECT_EQ(takeEvents(), (Events{"article.schedule failed", "article.schedule publish_at:->2026-03-02T08:00:00Z"}));
}

TEST_P(ScheduleTest, AScheduleBelongsToItsKeyUntilSomeoneElseRewritesIt) {
  domain::apikey::APIKey key;
  key.UserID = editor;
  key.Name = "robot";
  key.Prefix = "ktrn_abcdefg";
  key.HashedKey = std::string(64, 'a');
  key.CreatedAt = kStart;
  const uint32_t keyID = repos::NewAPIKeyRepository(db())->Create(ctx(), key).ID;
  article::Article v = version("through-a-key");
  // scheduleAt acts as the caller member, so the caller without a key is kept here to be put back
  // later.
  ContentCaller session = caller;
  caller.APIKeyID = keyID;
  EXPECT_EQ(scheduleAt(v.ID, "2026-03-02T09:00:00Z").Schedule->APIKeyID, keyID);
  ASSERT_EQ(articles->FindPendingSchedulesByAPIKeys(ctx(), {keyID}).size(), 1u);

  // Rewritten by a signed-in user: revoking the key no longer touches it.
  caller = session;
  // The new time matters: asking again for 09:00 would leave the pending schedule untouched, key
  // included. At 10:00 it is rewritten, and a key id of 0 stands for no key.
  EXPECT_EQ(scheduleAt(v.ID, "2026-03-02T10:00:00Z").Schedule->APIKeyID, 0u);
  EXPECT_TRUE(articles->FindPendingSchedulesByAPIKeys(ctx(), {keyID}).empty());
}

TEST_P(ScheduleTest, ACancelThatTheRunOvertakesIsTooLate) {
  article::Article v = version("overtaken");
  scheduleAt(v.ID, "2026-03-02T09:00:00Z");
  takeEvents();
  // The fixture's cancel uses a repository without a hook, so this test builds its own on the same
  // database and shares the recorder to see what is recorded.
  auto raced = std::make_shared<RacedArticles>(db());
  CancelScheduleUseCase lateCancel(raced, recorder);
  raced->beforeClear = [&] {
    ASSERT_TRUE(
        articles->PublishDue(ctx(), v.ID, Time::FromCivil(2026, 3, 2, 9, 0), Time::FromCivil(2026, 3, 2, 9, 1)));
  };
  errors::Error err = Caught([&] { lateCancel.Cancel(ctx(), v.ID, caller); });
  EXPECT_TRUE(errors::Is(err, article::ErrSchedulerAlreadyPublished)) << err.Text();
  // From here on the name now means the version read back, not the fixture's clock.
  article::Article now = articles->Get(ctx(), v.ID);
  EXPECT_TRUE(now.IsOnline);
  ASSERT_TRUE(now.Schedule);
  EXPECT_TRUE(now.Schedule->Ran()) << "the run stays on record";
  EXPECT_EQ(takeEvents(), Events{});
}

// Runs the real publishing run and tells the test when each call is over.
class NotedRun final : public scheduler::ArticleJob {
 public:
  explicit NotedRun(std::shared_ptr<ArticleSchedulerUseCase> run) : run_(std::move(run)) {}
  // The instant is noted only after the run has returned, so a test woken by it finds the run's
  // writes already in the database.
  article::ScheduleRunResult Tick(const platform::context::Context& ctx, Time at) override {
    article::ScheduleRunResult r = run_->Tick(ctx, at);
    {
      // The lock covers just the list and is released before the notification, so the woken thread
      // does not have to wait for it.
      std::lock_guard lock(mu_);
      done_.push_back(at);
    }
    cv_.notify_all();
    return r;
  }
  // A safety limit only: the wait ends when the call is over.
  std::optional<Time> WaitFor(size_t n) {
    // Waits for the n-th call, counted from 1, and gives the instant that call was made for. The
    // condition is checked before sleeping, so a call that ended earlier is not missed.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return done_.size() >= n; })) return std::nullopt;
    return done_[n - 1];
  }

 private:
  std::shared_ptr<ArticleSchedulerUseCase> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, since the runner's thread appends while the test's thread reads.
  std::vector<Time> done_;
};

TEST_P(ScheduleTest, AWallClockTimeAcrossTheChangeIsPublishedWithinOnePeriod) {
  // Paris moves from +01:00 to +02:00 at 01:00 UTC on 29 March 2026.
  auto timers = std::make_shared<scheduler::testsupport::ManualTimers>(Time::FromCivil(2026, 3, 28, 23, 58, 30));
  // The requests below must see the same time as the runner's timers. It is set once, which is
  // enough because all scheduling is done before the timers move.
  now = timers->Now();
  role::Role planner;
  planner.Name = "Planner";
  planner.Grants = {{"content.read", "all"}, {"content.publish", "all"}};
  std::shared_ptr<repos::RoleRepository> roles = repos::NewRoleRepository(db());
  uint32_t roleID = roles->Create(ctx(), planner).ID;
  // The caller's grants exist only in memory, while the run is given the user and role
  // repositories, so the same grants are stored for the user who schedules.
  db().Exec("UPDATE users SET role_id = ? WHERE id = ?", {roleID, editor});

  struct Case {
    std::string slug;
    std::string wallClock;
    Time want;
  };
  // Before the change 01:15 is at +01:00, so 00:15 UTC; after it 03:30 is at +02:00, so 01:30 UTC.
  // The cases are not in order of time, so the order of creation cannot pass for the order of
  // publication.
  const std::vector<Case> cases = {
      {"after-the-change", "2026-03-29T03:30", Time::FromCivil(2026, 3, 29, 1, 30)},
      // 02:30 does not occur that night: the first minute after the gap.
      {"in-the-gap", "2026-03-29T02:30", Time::FromCivil(2026, 3, 29, 1, 0)},
      {"before-the-change", "2026-03-29T01:15", Time::FromCivil(2026, 3, 29, 0, 15)},
  };
  std::vector<uint32_t> ids;
  for (const auto& c : cases) {
    uint32_t id = version(c.slug).ID;
    EXPECT_EQ(scheduleAt(id, c.wallClock).Schedule->PublishAt, c.want) << c.slug;
    ids.push_back(id);
  }

  auto job = std::make_shared<NotedRun>(std::make_shared<ArticleSchedulerUseCase>(
      articles, repos::NewUserRepository(db()), roles, languages, recorder, repos::NewAPIKeyRepository(db())));
  auto runner = scheduler::NewSystemArticleRunner(
      job, [](std::string_view) {}, timers);
  // Stopped and joined however the test ends.
  struct Running {
    // The destructor covers a failed assertion, which returns early: destroying a thread that was
    // not joined ends the process. It must stop before it joins, or the join would wait for a
    // runner that was never told to end.
    platform::context::CancelFunc stop;
    std::thread thread;
    ~Running() {
      stop();
      thread.join();
    }
  };
  auto [runCtx, stop] = platform::context::WithCancel(platform::context::Background());
  // The thread holds its own copies of the runner and the context. Running is declared after the
  // timers and the job, so it is destroyed first, while both still exist.
  Running running{stop, std::thread([runner, c = runCtx] { runner->Run(c); })};

  std::vector<std::optional<Time>> publishedAt(cases.size());
  timers->Advance(5s);  // the first run, shortly after start
  size_t calls = 1;
  for (;;) {
    // The test waits for the run to finish before it looks at the versions and moves the clock, so
    // each advance is paired with one finished call and no run is skipped.
    std::optional<Time> at = job->WaitFor(calls);
    ASSERT_TRUE(at) << "the runner did not run";
    for (size_t i = 0; i < cases.size(); ++i) {
      // Only the first run after which the version is online counts; later runs must not overwrite
      // it.
      if (!publishedAt[i] && articles->Get(ctx(), ids[i]).IsOnline) publishedAt[i] = *at;
    }
    if (std::all_of(publishedAt.begin(), publishedAt.end(), [](const auto& t) { return t.has_value(); })) break;
    // A bound for the failing case: 03:00 UTC is an hour and a half past the last expected
    // instant, so a version that is never published ends in the assertions below and not in an
    // endless loop.
    if (at->After(Time::FromCivil(2026, 3, 29, 3, 0))) break;
    timers->Advance(60s);
    ++calls;
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(publishedAt[i]) << cases[i].slug << " was never published";
    EXPECT_FALSE(publishedAt[i]->Before(cases[i].want)) << cases[i].slug;
    // The clock starts at 23:58:30 and moves 5 seconds, then a minute at a time, so it stops at
    // second 35 of each minute. A version due at 00:15:00 is picked up at 00:15:35, within the
    // period of 60 seconds.
    EXPECT_LT(publishedAt[i]->Sub(cases[i].want), 60s) << cases[i].slug;
  }
}

// Tests written with TEST_P run only once their suite is given parameters, so the fixture's name
// has to be listed here.
KESTRUNE_STORE_TEST_DIALECTS(ScheduleTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
