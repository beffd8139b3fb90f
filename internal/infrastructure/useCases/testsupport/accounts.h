/*
 * Gives a test a working set of account stores over one database, with the time source, password
 * hasher and mail sink under the test's control. Accounts builds each store on the same database
 * and gives the event recorder the fixture's clock, so a test acts through a use case and then
 * reads back rows, events and call counts. User() writes passwords in the form CountingHasher
 * accepts, which ties the two together.
 */
#pragma once
// Test-only: the account stores on a fresh migrated SQLite database (seeded
// roles included), the real activity recorder writing to the real activity
// store, a clock the test moves, and a cheap hasher that counts its calls
// (bcrypt at cost 12 is the hasher's own test; here only the flow matters).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/hash/hash.h"
#include "internal/domain/mail/mail.h"
#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/persistence/repositories/api_key_repository.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/revoked_session_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases::testsupport {

namespace repos = persistence::repositories;
namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;

// The one error Compare throws on a mismatch; as an inline variable it is a single object across
// all translation units that include this header.
inline const errors::Error ErrNotTheHash = errors::New("not the hash");

// The stored form is the plain password behind "hashed:", so a fixture can write a matching row
// without calling Hash and without moving the counters. The counters are atomic, so calls from
// several threads are all counted.
class CountingHasher : public domain::hash::Hasher {
 public:
  std::string Hash(const platform::context::Context&, std::string_view password) override {
    hashes++;
    return "hashed:" + std::string(password);
  }
  void Compare(const platform::context::Context&, std::string_view stored, std::string_view password) override {
    // Counted before the comparison, so a rejected password counts as well.
    compares++;
    if (stored != "hashed:" + std::string(password)) throw ErrNotTheHash;
  }
  std::atomic<int> hashes{0};
  std::atomic<int> compares{0};
};

struct SentMail {
  std::string To;
  std::string Template;
  platform::json::Object Data;
};

// Remembers what it is asked to send; fails when told to.
class RecordingMail : public domain::mail::Repository {
 public:
  void Send(const platform::context::Context&, std::string_view to, std::string_view templateName,
            const platform::json::Object& data) override {
    // Checked before anything is stored, so a failed send leaves no entry in sent.
    if (failure) throw failure;
    sent.push_back(SentMail{std::string(to), std::string(templateName), data});
  }
  std::vector<SentMail> sent;
  errors::Error failure;
};

// Members are initialized in the order they are declared: database must stay ahead of the stores,
// clock ahead of now, and events and now ahead of recorder.
struct Accounts {
  // The constructor's own initializer replaces this default, so the dialect passed there decides.
  repos::testsupport::MigratedDatabase database{platform::sql::Dialect::kSQLite};
  std::shared_ptr<timeutil::FakeClock> clock =
      std::make_shared<timeutil::FakeClock>(timeutil::Time::FromCivil(2024, 5, 1, 9, 0, 0));
  // Holds its own reference to the clock and reads it on each call, so moving the clock later is
  // seen by whoever holds a copy of now.
  std::function<timeutil::Time()> now = [c = clock] { return c->Now(); };
  std::shared_ptr<repos::UserRepository> users = std::make_shared<repos::UserRepository>(database.db());
  std::shared_ptr<repos::RoleRepository> roles = std::make_shared<repos::RoleRepository>(database.db());
  std::shared_ptr<repos::APIKeyRepository> keys = std::make_shared<repos::APIKeyRepository>(database.db());
  std::shared_ptr<repos::ContentTypeRepository> contentTypes =
      std::make_shared<repos::ContentTypeRepository>(database.db());
  std::shared_ptr<repos::RevokedSessionRepository> sessions =
      std::make_shared<repos::RevokedSessionRepository>(database.db());
  std::shared_ptr<repos::AuditEventRepository> events = std::make_shared<repos::AuditEventRepository>(database.db());
  std::shared_ptr<auditing::Recorder> recorder = std::make_shared<auditing::Recorder>(events, now);
  std::shared_ptr<CountingHasher> hasher = std::make_shared<CountingHasher>();
  platform::context::Context ctx = audit::WithOrigin(platform::context::Background(), audit::ActorAnonymous,
                                                     std::nullopt, "", audit::SourceWeb, "192.0.2.7", "test");

  // SQLite unless a server dialect is given.
  explicit Accounts(platform::sql::Dialect dialect = platform::sql::Dialect::kSQLite) : database(dialect) {
    database.Clear({"users"});
  }

  role::Role Role(std::string_view name) { return roles->GetByName(ctx, name); }

  user::User User(std::string username, bool verified = true, std::string roleName = "Admin",
                  std::string password = "password1") {
    user::User u;
    u.Username = username;
    u.Email = username + "@example.com";
    // Matches what Hash would return: User("ann") can log in with "password1", is stored as
    // "hashed:password1", and leaves hashes at 0.
    u.Password = "hashed:" + password;
    u.IsVerified = verified;
    // An empty role name skips the lookup and leaves the user without a role, as id 0.
    u.RoleID = roleName.empty() ? 0 : Role(roleName).ID;
    return users->Create(ctx, u);
  }

  // The stored events, oldest first.
  std::vector<audit::Event> Events() {
    // The list comes newest first, hence the reversed copy; just the items of this one page are
    // returned.
    auto page = events->List(ctx, audit::Filter{});
    return std::vector<audit::Event>(page.Items.rbegin(), page.Items.rend());
  }
};

// The error fn throws, or no error.
template <typename F>
errors::Error Caught(F&& fn) {
  try {
    // Exceptions of other types are not caught and reach the test itself.
    fn();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

}  // namespace kestrune::infrastructure::useCases::testsupport
