/*
 * Each service here keeps its data in a map behind its own mutex, because server threads read it
 * while a test changes it. Put, Remove and Revoke change the state, and Fail plants an error that
 * the service then throws in place of an answer. Counters record how often some services were
 * asked, so a test can tell whether a lookup took place. APIKeys draws on Users and Permissions,
 * so a change or failure there also shows in key authentication. Accounts builds the services in
 * dependency order, fills them and issues matching tokens.
 */
#pragma once
// In-memory stand-ins for the account services the middleware call (the
// user lookup, the permission check, API-key authentication, the revoked
// token list), deciding with the real domain rules (grant sets, key status).
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "api/middleware/auth.h"
#include "api/pkg/access/access.h"
#include "api/pkg/authtoken/authtoken.h"
#include "internal/domain/apikey/apikey.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::testsupport {

namespace user = domain::user;
namespace role = domain::role;
namespace apikey = domain::apikey;
namespace errors = platform::errors;
namespace context = platform::context;

inline user::User MakeUser(uint32_t id, std::string username, bool verified = true, uint32_t roleID = 0,
                           uint32_t tokenVersion = 0) {
  user::User u;
  u.ID = id;
  u.Username = std::move(username);
  u.IsVerified = verified;
  u.RoleID = roleID;
  u.TokenVersion = tokenVersion;
  return u;
}

class Users : public pkg::access::UserGetter {
 public:
  user::User GetUser(const context::Context&, uint32_t id) override {
    std::lock_guard lock(mu_);
    // Counted before the failure and the search, so lookups that throw are included.
    lookups_++;
    // An Error that was never set tests false, so nothing is thrown until Fail has been called.
    if (failure_) throw failure_;
    auto it = users_.find(id);
    if (it == users_.end()) throw user::ErrUserNotFound;
    return it->second;
  }
  void Put(const user::User& u) {
    std::lock_guard lock(mu_);
    users_[u.ID] = u;
  }
  void Remove(uint32_t id) {
    std::lock_guard lock(mu_);
    users_.erase(id);
  }
  void Fail(errors::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  // Reads without the mutex, which is why the counter is atomic; a const method could not lock mu_
  // as declared.
  int Lookups() const { return lookups_; }
  void ResetLookups() { lookups_ = 0; }

 private:
  std::mutex mu_;
  std::map<uint32_t, user::User> users_;
  errors::Error failure_;
  std::atomic<int> lookups_{0};
};

// The grant set of the user's role; a user without a role, or whose role is
// gone, holds nothing.
class Permissions : public pkg::access::PermissionChecker {
 public:
  role::GrantSet Grants(const context::Context&, const user::User& u) override {
    std::lock_guard lock(mu_);
    if (failure_) throw failure_;
    auto it = roles_.find(u.RoleID);
    // Role ID 0 means no role and is refused even if a role were stored under 0.
    if (u.RoleID == 0 || it == roles_.end()) return role::GrantSet{};
    return it->second.GrantSet();
  }
  role::GrantSet RequireFor(const context::Context& ctx, std::string_view key, std::string_view typeKey,
                            const user::User& u) override {
    // Grants takes the mutex and releases it on return. Locking here as well would deadlock, as
    // std::mutex cannot be taken twice by one thread.
    return domain::access::RequireFor(Grants(ctx, u), key, typeKey);
  }
  role::GrantSet Require(const context::Context& ctx, std::string_view key, const user::User& u) override {
    // An empty type key asks for the permission without naming a content type.
    return RequireFor(ctx, key, "", u);
  }
  role::GrantSet RequireAll(const context::Context& ctx, std::string_view key, const user::User& u) override {
    return domain::access::RequireAll(Grants(ctx, u), key);
  }
  void Put(const role::Role& r) {
    std::lock_guard lock(mu_);
    roles_[r.ID] = r;
  }
  void Remove(uint32_t id) {
    std::lock_guard lock(mu_);
    roles_.erase(id);
  }
  void Fail(errors::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, role::Role> roles_;
  errors::Error failure_;
};

// Authenticates in steps: find the key, check its status, load the owner, require a verified
// owner, then collect the grants. An unknown, inactive or ownerless key and an unverified owner
// give the same ErrAPIKeyInvalid, so a caller cannot tell them apart. Planted failures pass
// through unchanged.
class APIKeys : public middleware::APIKeyAuthenticator {
 public:
  APIKeys(Users& users, Permissions& permissions) : users_(users), permissions_(permissions) {}
  middleware::AuthenticatedKey AuthenticateAPIKey(const context::Context& ctx, std::string_view key) override {
    // Counted outside the lock, hence the atomic; refused and failing calls are included.
    calls_++;
    apikey::APIKey record;
    {
      // The lock covers just the copy of the record, so it is not held while the other two
      // services take theirs.
      std::lock_guard lock(mu_);
      if (failure_) throw failure_;
      auto it = keys_.find(std::string(key));
      if (it == keys_.end()) throw apikey::ErrAPIKeyInvalid;
      record = it->second;
    }
    // Uses the platform's Now(), not the fake clock that Accounts gives the token signer.
    if (record.StatusAt(platform::timeutil::Now()) != apikey::StatusActive) throw apikey::ErrAPIKeyInvalid;
    user::User owner;
    try {
      owner = users_.GetUser(ctx, record.UserID);
    } catch (const errors::Error& err) {
      // Only a missing owner turns into an invalid key. Any other error is rethrown, so an outage
      // is not mistaken for a bad credential.
      if (errors::Is(err, user::ErrUserNotFound)) throw apikey::ErrAPIKeyInvalid;
      throw;
    }
    if (!owner.IsVerified) throw apikey::ErrAPIKeyInvalid;
    role::GrantSet grants = permissions_.Grants(ctx, owner);
    return {record, owner, grants};
  }
  void Put(std::string key, apikey::APIKey record) {
    std::lock_guard lock(mu_);
    keys_[std::move(key)] = std::move(record);
  }
  void Fail(errors::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  int Calls() const { return calls_; }

 private:
  // References, not owners: both services must outlive this object. Accounts declares them before
  // it and so destroys its own handles to them later.
  Users& users_;
  Permissions& permissions_;
  std::mutex mu_;
  std::map<std::string, apikey::APIKey> keys_;
  errors::Error failure_;
  std::atomic<int> calls_{0};
};

// Presence in the map alone makes a token revoked; the expiry is kept for tests to inspect and is
// not consulted.
class Revocations : public pkg::authtoken::RevocationStore {
 public:
  bool IsRevoked(const context::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    questions_++;
    if (failure_) throw failure_;
    return revoked_.contains(std::string(id));
  }
  void Revoke(const context::Context&, std::string_view id, platform::timeutil::Time expiry) override {
    std::lock_guard lock(mu_);
    if (failure_) throw failure_;
    // Revoking the same id again replaces its expiry.
    revoked_[std::string(id)] = expiry;
  }
  void Fail(errors::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  // Returns a copy, so the caller can inspect it after the lock is released.
  std::map<std::string, platform::timeutil::Time> Revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  // The counter is a plain int guarded by the mutex, so reading it needs the lock too.
  int Questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, platform::timeutil::Time> revoked_;
  errors::Error failure_;
  int questions_ = 0;
};

}  // namespace kestrune::api::testsupport

namespace kestrune::api::testsupport {

// The account services with a few users, roles and keys, and a token signer
// on a fake clock:
//   user 1 "ada"  verified, Owner role, token version 2
//   user 2 "bob"  not verified, Writer role
//   user 3 "cy"   verified, role 10 ("Editor": content.publish all but none
//                 for the type "page", activity.view own, users.view)
//   user 4 "dee"  verified, role 99 (deleted)
//   key "ktrn_ada"     id 21, owner ada, name "deploy"
//   key "ktrn_revoked" id 22, owner ada, revoked
//   key "ktrn_bob"     id 23, owner bob (unverified)
struct Accounts {
  // Members are initialised in the order they are declared, and later ones use earlier ones: keys
  // dereferences users and permissions, and auth takes revocations and clock. Reordering them
  // would hand over empty pointers.
  std::shared_ptr<platform::timeutil::FakeClock> clock =
      std::make_shared<platform::timeutil::FakeClock>(platform::timeutil::Time::FromCivil(2026, 3, 1, 10, 0, 0));
  std::shared_ptr<Users> users = std::make_shared<Users>();
  std::shared_ptr<Permissions> permissions = std::make_shared<Permissions>();
  std::shared_ptr<APIKeys> keys = std::make_shared<APIKeys>(*users, *permissions);
  std::shared_ptr<Revocations> revocations = std::make_shared<Revocations>();
  std::shared_ptr<pkg::authtoken::Auth> auth = std::make_shared<pkg::authtoken::Auth>(
      "test secret", std::initializer_list<pkg::authtoken::Option>{pkg::authtoken::WithRevocationStore(revocations),
                                                                   pkg::authtoken::WithClock(clock)});

  Accounts() {
    auto roles = role::BuiltInRoles();
    for (size_t i = 0; i < roles.size(); i++) {
      // The ID is the position plus one, so the users below depend on the order of BuiltInRoles:
      // role 1, ada's, is the first entry and role 3, bob's, is the third.
      roles[i].ID = static_cast<uint32_t>(i + 1);
      permissions->Put(roles[i]);
    }
    role::Role editor;
    editor.ID = 10;
    editor.Name = "Editor";
    editor.Grants = {
        {"content.publish", "all"}, {"content.publish:page", "none"}, {"activity.view", "own"}, {"users.view", "all"}};
    permissions->Put(editor);
    users->Put(MakeUser(1, "ada", true, 1, 2));
    users->Put(MakeUser(2, "bob", false, 3));
    users->Put(MakeUser(3, "cy", true, 10));
    // No role is stored under 99, so the permission lookup finds nothing and returns an empty
    // grant set.
    users->Put(MakeUser(4, "dee", true, 99));
    apikey::APIKey k;
    k.ID = 21;
    k.UserID = 1;
    k.Name = "deploy";
    keys->Put("ktrn_ada", k);
    k.ID = 22;
    k.Name = "old";
    k.RevokedAt = platform::timeutil::Time::FromCivil(2026, 1, 1);
    keys->Put("ktrn_revoked", k);
    k.ID = 23;
    k.UserID = 2;
    k.Name = "bobs";
    // The one record is reused for three keys. Without this reset bob's key would keep the
    // revocation of the previous one, and tests could not see it refused for its unverified owner.
    k.RevokedAt.reset();
    keys->Put("ktrn_bob", k);
  }

  // A session token of the user with its stored token version.
  std::string Token(uint32_t id) {
    // Goes through the counted lookup: it adds one to Lookups(), and throws for an unknown user or
    // after Fail. Call ResetLookups after making tokens when a test counts. The version is fixed
    // at this moment, so storing the user with a higher one later leaves the token behind.
    auto u = users->GetUser(platform::context::Background(), id);
    return auth->Encode(pkg::authtoken::Claims{{"user_id", static_cast<double>(u.ID)},
                                               {"token_version", static_cast<double>(u.TokenVersion)}});
  }
  // Ends with its own line break, so header lines can be joined by plain concatenation; Bearer
  // does the same.
  std::string Cookie(uint32_t id) { return "Cookie: jwt=" + Token(id) + "\r\n"; }
  static std::string Bearer(std::string_view value) { return "Authorization: Bearer " + std::string(value) + "\r\n"; }
};

}  // namespace kestrune::api::testsupport
