// Two server processes on one PostgreSQL database, each with its own
// publishing runner: every due version is published once, by one of them,
// with one activity record, however their runs overlap. The runs hold no
// lock; only the conditional writes keep them apart.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/domain/article/article.h"
#include "internal/domain/localization/localization.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "platform/sql/testsupport/scratch.h"
#include "platform/timeutil/timeutil.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace repos = infrastructure::persistence::repositories;
namespace article = domain::article;
using platform::timeutil::Time;
using sql::Dialect;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

// A safety limit only: a run that finds its versions due comes 5 seconds
// after start; should seeding outlast that, the next run, 60 seconds on,
// finds them.
constexpr std::chrono::seconds kLimit{150};
constexpr int kVersions = 150;  // more than one batch of the run
constexpr std::string_view kCompleted = "scheduler: scheduled publishing completed: ";

std::unique_ptr<Process> startServer(const sql::testsupport::ScratchDatabase& db, const testsupport::TempDir& dir) {
  auto s = db.server();
  Env env = {
      {"PORT", "0"},
      {"ENVIRONMENT", "test"},
      {"PUBLIC_URL", "http://localhost:8080"},
      {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
      {"SMTP_LOGIN", "mailer"},
      {"SMTP_SENDER", "cms@example.com"},
      {"SMTP_PASSWORD", "mail-password"},
      {"SMTP_HOST", "localhost"},
      {"SMTP_PORT", "2525"},
      {"UPLOAD_DIR", dir.File("uploads")},
      {"DATA_DIR", dir.File("data")},
      {"DB_DRIVER", "postgres"},
      {"DB_HOST", s.host},
      {"DB_PORT", s.port},
      {"DB_USER", s.user},
      {"DB_PASSWORD", s.password},
      {"DB_NAME", s.name},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  ProcessOptions o;
  o.env = env;
  o.cwd = dir.path();
  o.timeout = kLimit;
  return std::make_unique<Process>(KESTRUNE_BINARY, o);
}

// The versions a process says it published, over all its runs.
int publishedBy(const std::string& log) {
  const std::string marker = std::string(kCompleted) + "published=";
  int n = 0;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    n += std::stoi(log.substr(at + marker.size()));
  }
  return n;
}

// Watches both processes for a run that did work. Each watcher ends when
// its text appears or its process closes its output, so join after the
// processes have ended.
class FirstToComplete {
 public:
  FirstToComplete(Process& a, Process& b) : a_(a), b_(b) {
    threads_.emplace_back([this] { watch(a_, 0); });
    threads_.emplace_back([this] { watch(b_, 1); });
  }
  // A test that stops early ends the processes, so the watchers end too.
  ~FirstToComplete() {
    a_.Signal(SIGKILL);
    b_.Signal(SIGKILL);
    Join();
  }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Which process logged first (0 or 1), or -1 when both ended without.
  int Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return winner_ >= 0 || ended_ == 2; });
    return winner_;
  }

 private:
  void watch(Process& p, int index) {
    bool seen = p.WaitForStderr(kCompleted);
    std::lock_guard lock(mu_);
    if (seen && winner_ < 0) winner_ = index;
    ++ended_;
    cv_.notify_all();
  }
  Process& a_;
  Process& b_;
  std::mutex mu_;
  std::condition_variable cv_;
  int winner_ = -1, ended_ = 0;
  std::vector<std::thread> threads_;
};

TEST(ScheduledPublishing, TwoServersOnOneDatabasePublishEachVersionOnce) {
  KESTRUNE_REQUIRE_DIALECT(Dialect::kPostgres);
  sql::testsupport::ScratchDatabase scratch(Dialect::kPostgres);
  testsupport::TempDir dirA, dirB;

  // The first start prepares the schema; the seed then goes in while no
  // server runs, so both runners find it on their first run.
  {
    auto prepare = startServer(scratch, dirA);
    ASSERT_TRUE(prepare->WaitForStderr("listening on")) << prepare->Stderr();
    prepare->Signal(SIGTERM);
    prepare->Wait();
  }
  sql::DB db = scratch.Open();
  const auto ctx = platform::context::Background();
  repos::UserRepository users(db);
  domain::user::User planner;
  planner.Username = "planner";
  planner.Email = "planner@example.com";
  planner.DisplayName = "Pat Planner";
  planner.Password = "not a login";
  planner.IsVerified = true;
  planner.RoleID = repos::RoleRepository(db).GetByName(ctx, "Admin").ID;
  planner = users.Create(ctx, planner);
  const uint32_t site = repos::SiteRepository(db).GetDefault(ctx).ID;
  domain::localization::Row en;
  en.Tag = "en";
  en.IsDefault = en.Enabled = en.Confirmed = true;
  repos::LocalizationRepository(db).Replace(ctx, site, {en});
  auto articles = repos::NewArticleListingRepository(db);
  const Time now = platform::timeutil::Now();
  for (int i = 0; i < kVersions; ++i) {
    article::Article a;
    a.Title = "Due " + std::to_string(i);
    a.Slug = "due-" + std::to_string(i);
    a.Lang = "en";
    a.SiteID = site;
    a.CreatedBy = planner.ID;
    a.Body = "<p>soon</p>";
    a = articles->Create(ctx, a);
    article::Schedule s;
    // Due a little while ago, all at one instant: the id decides the order.
    s.PublishAt = now.Add(-std::chrono::minutes(10)).Truncate(std::chrono::seconds(1));
    s.ScheduledBy.ID = planner.ID;
    s.ScheduledAt = now.Add(-std::chrono::hours(1));
    ASSERT_TRUE(articles->SwapSchedule(ctx, a.ID, std::nullopt, s));
  }

  auto a = startServer(scratch, dirA);
  auto b = startServer(scratch, dirB);
  ASSERT_TRUE(a->WaitForStderr("listening on")) << a->Stderr();
  ASSERT_TRUE(b->WaitForStderr("listening on")) << b->Stderr();
  EXPECT_NE(a->Stderr().find("listening on :"), std::string::npos) << "port 0 is bound to a port of its own";

  FirstToComplete watch(*a, *b);
  int first = watch.Wait();
  ASSERT_GE(first, 0) << a->Stderr() << b->Stderr();
  Process& done = first == 0 ? *a : *b;
  Process& other = first == 0 ? *b : *a;
  // What the first did not publish, the other did in the same stretch: a
  // version its run found due and could not publish was published by the
  // other, which says so.
  if (publishedBy(done.Stderr()) < kVersions) {
    ASSERT_TRUE(other.WaitForStderr(kCompleted)) << other.Stderr();
  }

  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  auto ra = a->Wait();
  auto rb = b->Wait();
  watch.Join();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  // How the work fell between the two, for the record; any split is right.
  ::testing::Test::RecordProperty("published_by_first", publishedBy(ra.err));
  ::testing::Test::RecordProperty("published_by_second", publishedBy(rb.err));
  EXPECT_EQ(publishedBy(ra.err) + publishedBy(rb.err), kVersions) << ra.err << rb.err;
  // A run still going when its server stops may log the storage refusing
  // it; that leaves schedules pending, never published twice or failed.

  int64_t online = 0, events = 0, targets = 0, failed = 0, givenUp = 0;
  db.QueryRow("SELECT count(*) FROM articles WHERE is_online = ? AND schedule_ran_at IS NOT NULL", {true})
      ->Scan(online);
  db.QueryRow(
        "SELECT count(*), count(DISTINCT target_id) FROM audit_events WHERE action = ? AND actor_name = ? "
        "AND outcome = ?",
        {std::string("article.publish"), std::string("Scheduler"), std::string("success")})
      ->Scan(events, targets);
  db.QueryRow("SELECT count(*) FROM audit_events WHERE outcome = ?", {std::string("failed")})->Scan(failed);
  db.QueryRow("SELECT count(*) FROM articles WHERE COALESCE(schedule_failure_reason, '') <> ''")->Scan(givenUp);
  EXPECT_EQ(online, kVersions);
  EXPECT_EQ(events, kVersions) << "one record per publication";
  EXPECT_EQ(targets, kVersions);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(givenUp, 0);
  db.Close();
}

}  // namespace
}  // namespace kestrune
