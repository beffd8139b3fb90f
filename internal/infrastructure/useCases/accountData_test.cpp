// Account deletion and the personal data export on the real stores: the
// guards of the last owner and administrator, what a deletion leaves behind,
// what the archive holds and how many are built at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/infrastructure/persistence/repositories/account_eraser.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/useCases/SessionRevocationUseCase.h"
#include "internal/infrastructure/useCases/accountDataUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "platform/sql/testsupport/scratch.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;
namespace repos = persistence::repositories;
namespace context = platform::context;
namespace timeutil = platform::timeutil;
namespace json = platform::json;
using testsupport::Accounts;
using testsupport::Caught;

// Runs the job on the calling thread before Dispatch returns. The mail of a deletion is therefore
// already recorded when Delete comes back, and the tests can read the sent list without waiting.
class InlineDispatcher : public domain::mail::Dispatcher {
 public:
  void Dispatch(std::function<void()> job) override { job(); }
};

// The key store, with a gate that holds every ListByUser until opened.
class GatedKeys : public domain::apikey::Repository {
 public:
  explicit GatedKeys(std::shared_ptr<domain::apikey::Repository> inner) : inner_(std::move(inner)) {}
  domain::apikey::APIKey Create(const context::Context& c, const domain::apikey::APIKey& k) override {
    return inner_->Create(c, k);
  }
  domain::apikey::APIKey Get(const context::Context& c, uint32_t id) override { return inner_->Get(c, id); }
  domain::apikey::APIKey GetByHashedKey(const context::Context& c, std::string_view d) override {
    return inner_->GetByHashedKey(c, d);
  }
  domain::apikey::KeyOwner GetWithOwner(const context::Context& c, std::string_view d) override {
    return inner_->GetWithOwner(c, d);
  }
  std::vector<domain::apikey::APIKey> ListAll(const context::Context& c) override { return inner_->ListAll(c); }
  std::vector<domain::apikey::APIKey> ListByUser(const context::Context& c, uint32_t id) override {
    // Counts the call and announces it before blocking, so a test can wait until a known number of
    // exports stand at the gate. The wait releases mu, which lets a second caller come in and be
    // counted as well. Once the gate is open each caller holds mu again during the inner call, so
    // these calls run one after another.
    std::unique_lock lock(mu);
    entered++;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return inner_->ListByUser(c, id);
  }
  void Revoke(const context::Context& c, uint32_t id, timeutil::Time now) override { inner_->Revoke(c, id, now); }
  void RevokeAllByUser(const context::Context& c, uint32_t id, timeutil::Time now) override {
    inner_->RevokeAllByUser(c, id, now);
  }
  void TouchLastUsed(const context::Context& c, uint32_t id, timeutil::Time now) override {
    inner_->TouchLastUsed(c, id, now);
  }

  // Guards entered and open. Whoever changes either must hold it and then notify cv, or a waiter
  // may sleep on.
  std::mutex mu;
  std::condition_variable cv;
  // Calls of ListByUser so far. It never goes down, so it is not the number of callers at the gate
  // now.
  int entered = 0;
  // Starts open, so tests that do not care about the gate pass straight through.
  bool open = true;

 private:
  std::shared_ptr<domain::apikey::Repository> inner_;
};

// The members are built in the order they are declared, after the Accounts base. The stores,
// revocations and gatedKeys must stay above the two use cases that take them.
struct AccountData : Accounts {
  explicit AccountData(platform::sql::Dialect d = platform::sql::Dialect::kSQLite) : Accounts(d) {}
  std::shared_ptr<testsupport::RecordingMail> mail = std::make_shared<testsupport::RecordingMail>();
  std::shared_ptr<repos::AuthorRepository> authors = std::make_shared<repos::AuthorRepository>(database.db());
  std::shared_ptr<repos::ImageRepository> images = std::make_shared<repos::ImageRepository>(database.db());
  std::shared_ptr<repos::ArticleRepository> articles = std::make_shared<repos::ArticleRepository>(database.db());
  std::shared_ptr<repos::EntryRepository> entries = std::make_shared<repos::EntryRepository>(database.db());
  std::shared_ptr<SessionRevocationUseCase> revocations = NewSessionRevocationUseCase(sessions, now);
  std::shared_ptr<GatedKeys> gatedKeys = std::make_shared<GatedKeys>(keys);
  // Gets the same revocations and mail objects the tests look into afterwards. The null at the end
  // is the media seam, which makes the deletion keep avatars.
  DeleteOwnAccountUseCase deletion{users,
                                   roles,
                                   hasher,
                                   std::make_shared<repos::AccountEraser>(database.db()),
                                   revocations,
                                   mail,
                                   std::make_shared<InlineDispatcher>(),
                                   "https://cms.example.com",
                                   recorder,
                                   authors,
                                   images,
                                   nullptr};
  // Takes gatedKeys instead of the plain key store, so a test can stop an export midway, while it
  // holds its slot.
  ExportUserDataUseCase exporter{users,        roles,  authors, gatedKeys, articles, entries,
                                 contentTypes, images, events,  recorder,  now};
};

// The erasure locks rows in its transaction: on every database.
class DeletionOnEveryDatabase : public ::testing::TestWithParam<platform::sql::Dialect> {
 protected:
  void SetUp() override { KESTRUNE_REQUIRE_DIALECT(GetParam()); }
};

// The order of the steps matters: both refusals come first, while every account still exists, then
// the administrator leaves while the owner is there to count as one, and the writer goes last.
TEST_P(DeletionOnEveryDatabase, TheLastOwnerAndTheLastAdministratorStay) {
  AccountData t(GetParam());
  user::User owner = t.User("owner", true, "Owner");
  user::User admin = t.User("admin", true, "Admin");
  t.User("other", false, "Admin");  // unverified: does not count
  user::User writer = t.User("writer", true, "Writer");
  auto refusal = [&](const user::User& u, std::string password) {
    return Caught([&] { t.deletion.Delete(t.ctx, u.ID, password, "", {}); });
  };
  // The password is right here, so the refusal can only come from the guard on the last owner.
  errors::Error ownerRefused = refusal(owner, "password1");
  const auto* last = errors::As<user::LastAdminError>(ownerRefused);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Role, "Owner");
  EXPECT_TRUE(errors::Is(refusal(admin, "wrong"), user::ErrWrongPassword));
  // Refused deletions are audited too, each with its reason. The events are read before the first
  // deletion that succeeds, since that one adds an event of its own.
  std::vector<std::string> reasons;
  for (const auto& e : t.Events()) reasons.push_back(e.FailureReason.value_or(""));
  EXPECT_EQ(reasons, (std::vector<std::string>{"Last Owner.", "Wrong password."}));
  // The owner still counts as an administrator for the admin.
  t.deletion.Delete(t.ctx, admin.ID, "password1", "", {});
  EXPECT_TRUE(errors::Is(Caught([&] { t.users->Get(t.ctx, admin.ID); }), user::ErrUserNotFound));
  // A writer leaves without any guard, and the session in use is revoked.
  auto expiry = t.clock->Now().Add(std::chrono::hours(3));
  // A token ID that is not empty asks for that session to be revoked as well. The deletions above
  // pass an empty one.
  t.deletion.Delete(t.ctx, writer.ID, "password1", "token-1", expiry);
  EXPECT_TRUE(t.revocations->IsRevoked(t.ctx, "token-1"));
  // One mail for the administrator and one for the writer, in that order. The two refusals sent
  // none.
  ASSERT_EQ(t.mail->sent.size(), 2u);
  EXPECT_EQ(t.mail->sent[1].To, writer.Email);
  EXPECT_EQ(t.mail->sent[1].Template, "account-deleted");
  audit::Event e = t.Events().back();
  EXPECT_EQ(e.Action, "user.delete_account");
  // The event keeps the account's ID but not its username: actor and target both read "Deleted
  // user".
  EXPECT_EQ(e.Actor, (audit::Actor{"user", writer.ID, "Deleted user"}));
  EXPECT_EQ(e.Target, audit::NewTarget("user", std::to_string(writer.ID), "Deleted user"));
  EXPECT_TRUE(e.Security);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DeletionOnEveryDatabase, platform::sql::testsupport::AllDialects(),
                         platform::sql::testsupport::DialectName);

TEST(AccountDeletion, AnAvatarIsKeptUntilMediaTellsWhereItIsUsed) {
  AccountData t;
  user::User writer = t.User("writer", true, "Writer");
  domain::image::Image img;
  img.Path = "/static/uploadedImages/a.png";
  img.Filename = "a.png";
  img.ContentType = "image/png";
  img.SHA256 = std::string(64, 'a');
  img.UploadedByID = writer.ID;
  // The stored copy replaces the local one because the ID used for the avatar below comes from the
  // store.
  img = t.images->Create(t.ctx, img);
  domain::author::Author a;
  a.Name = "Writer";
  a.Slug = "writer";
  a.UserID = writer.ID;
  a.AvatarID = img.ID;
  t.authors->Create(t.ctx, a);
  t.deletion.Delete(t.ctx, writer.ID, "password1", "", {});
  // The account is gone but its image row must still be found. Get throws for a missing image,
  // which would fail the test as well.
  EXPECT_EQ(t.images->Get(t.ctx, img.ID).ID, img.ID);
}

TEST(DataExport, FileNames) {
  // Half an hour before midnight UTC, so a name built from a local date east of UTC would show the
  // 10th and fail.
  auto day = timeutil::Time::FromCivil(2026, 3, 9, 23, 30, 0);
  // Dots, underscores and apostrophes each turn into a hyphen and letters become lower case.
  // Hyphens at the ends are cut while a double one inside stays, so "--a--b--" gives "a--b". A
  // name with nothing left, such as "...", falls back to "user".
  struct Case {
    std::string username, want;
  } cases[] = {
      {"Ann.Marie_O'Neil", "kestrune-export-ann-marie-o-neil-2026-03-09.zip"},
      {"...", "kestrune-export-user-2026-03-09.zip"},
      {"--a--b--", "kestrune-export-a--b-2026-03-09.zip"},
      {"bob", "kestrune-export-bob-2026-03-09.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(exportFileName(c.username, day), c.want) << c.username;
}

TEST(DataExport, LeavesOutWhatConcernsOtherPeople) {
  AccountData t;
  user::User ada = t.User("ada", true, "Writer");
  user::User bob = t.User("bob", true, "Writer");
  // A context that names the given user as the one acting, so that all four events below are ada's
  // own deeds.
  auto as = [&](const user::User& u) {
    return audit::WithOrigin(platform::context::Background(), audit::ActorUser, u.ID, u.Username, audit::SourceWeb,
                             "192.0.2.1", "test");
  };
  auto record = [&](std::string action, audit::Target target) {
    audit::Event e = audit::NewEvent(std::move(action), audit::CategoryUsers);
    e.Target = std::move(target);
    t.recorder->Record(as(ada), std::move(e));
  };
  // Of these four, the role change names bob and the invite holds somebody's mail address. Those
  // two must not reach ada's archive, although she caused them.
  record("user.update_profile", audit::NewTarget("user", std::to_string(ada.ID), "ada"));
  record("user.change_role", audit::NewTarget("user", std::to_string(bob.ID), "bob"));
  record("invite.create", audit::NewTarget("invite", "1", "x@example.com"));
  record("article.create", audit::NewTarget("article", "4", "<Hello & bye>"));
  t.clock->Advance(std::chrono::seconds(1));
  auto out = t.exporter.Export(t.ctx, ada.ID);
  std::string bytes;
  char buf[4096];
  // Read gives 0 at the end of the archive, so the loop also collects one that is larger than the
  // buffer.
  for (size_t n; (n = out.Archive.Read(buf, sizeof buf)) > 0;) bytes.append(buf, n);
  auto files = platform::zip::ReadAll(bytes);
  ASSERT_EQ(files.size(), 4u);
  // The archive's files are found by position, and the activity is the fourth.
  json::Value activity = json::Parse(files[3].Data);
  std::vector<std::string> actions;
  for (const auto& e : activity.Find("events")->AsArray()) actions.push_back(e.Find("action")->AsString());
  // Newest first: the article was recorded last and comes out on top.
  EXPECT_EQ(actions, (std::vector<std::string>{"article.create", "user.update_profile"}));
  // The raw string holds real backslashes: the archive must write the angle brackets and the
  // ampersand of the target's name as JSON escapes.
  EXPECT_NE(files[3].Data.find(R"("name": "\u003cHello \u0026 bye\u003e")"), std::string::npos) << files[3].Data;
  // The export is audited itself, yet its event is not among the actions inside the archive.
  EXPECT_EQ(t.Events().back().Action, "user.export_data");
}

TEST(DataExport, AThirdExportWaitsAndGivesUpWithItsClient) {
  AccountData t;
  user::User ada = t.User("ada", true, "Writer");
  {
    // The gate closes before the threads start, so neither of them can slip through.
    std::lock_guard lock(t.gatedKeys->mu);
    t.gatedKeys->open = false;
  }
  std::vector<std::thread> running;
  for (int i = 0; i < 2; i++) running.emplace_back([&] { t.exporter.Export(t.ctx, ada.ID); });
  {
    std::unique_lock lock(t.gatedKeys->mu);
    // Two callers at the gate mean that both slots are taken. Without this wait the third export
    // could get a slot and block at the gate, where cancelling does not wake it.
    t.gatedKeys->cv.wait(lock, [&] { return t.gatedKeys->entered == 2; });
  }
  auto [ctx, cancel] = platform::context::WithCancel(t.ctx);
  errors::Error third;
  // The context is copied into the lambda by name because ctx is a structured binding, which a
  // plain capture may not take before C++20. The result in third is read only after the join.
  std::thread waiting([&, c = ctx] { third = Caught([&] { t.exporter.Export(c, ada.ID); }); });
  // May come before or after the third export starts to wait. Both ways must end in the same
  // error.
  cancel();
  waiting.join();
  EXPECT_TRUE(errors::Is(third, platform::context::ErrCanceled)) << third.Text();
  {
    std::lock_guard lock(t.gatedKeys->mu);
    // Still 2 shows that the third export gave up before it reached the key store.
    EXPECT_EQ(t.gatedKeys->entered, 2) << "the third never got a slot";
    t.gatedKeys->open = true;
  }
  t.gatedKeys->cv.notify_all();
  // Both exports must be finished before the next ones start and before the fixture they use goes
  // away.
  for (auto& th : running) th.join();
  // Both slots came back.
  t.exporter.Export(t.ctx, ada.ID);
  t.exporter.Export(t.ctx, ada.ID);
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
