/*
 * Checks a name and password against the stored accounts and writes the outcome to the activity
 * log. Authenticate looks the account up once, then compares the password with the stored hash, or
 * with the decoy hash when no single account matches. Both of these refusals go through
 * recordFailed before an error is thrown, while a success is recorded as its own event. The only
 * state that changes between calls is the decoy hash, built under a once flag and only read
 * afterwards.
 */
#include "internal/infrastructure/useCases/AuthenticateUserUseCase.h"

#include "platform/errors/errors.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;

void AuthenticateUserUseCase::compareDecoy(const platform::context::Context& ctx, std::string_view password) {
  // Built once, on first need; concurrent first uses wait for the one build.
  std::call_once(decoyOnce_, [&] {
    // The exception must be caught inside the lambda: call_once treats a throwing call as not done
    // and would run the build again on the next login. Caught here, a failed build is final for
    // this object, and the empty hash makes later calls return early.
    try {
      decoyHash_ = hasher_->Hash(ctx, platform::random::Base32Text());
    } catch (const std::exception&) {
      // No decoy: a login for a missing account answers a little sooner, never wrongly.
      decoyHash_.clear();
    }
  });
  if (decoyHash_.empty()) return;
  try {
    hasher_->Compare(ctx, decoyHash_, password);
  } catch (const std::exception&) {
    // The outcome is known already; only the time spent matters.
  }
}

// The actor is anonymous, with no id and only the trimmed identifier as typed, because no account
// has been proven at this point.
void AuthenticateUserUseCase::recordFailed(const platform::context::Context& ctx, std::string_view identifier) {
  audit::Event e = audit::NewEvent("auth.login_failed", audit::CategoryAuth);
  e.Actor = audit::Actor{std::string(audit::ActorAnonymous), std::nullopt, std::string(identifier)};
  e.Outcome = audit::OutcomeFailed;
  e.FailureReason = std::string(kWrongCredentialsReason);
  e.Security = true;
  recorder_->Record(ctx, std::move(e));
}

user::User AuthenticateUserUseCase::Authenticate(const platform::context::Context& ctx, std::string_view identifier,
                                                 std::string_view password) {
  std::string id(platform::text::TrimSpace(identifier));
  user::User u;
  try {
    // The "@" alone picks the lookup: " editor " is trimmed to "editor" and searched as a
    // username, and an identifier containing "@" is only ever searched as an email address.
    u = id.find('@') == std::string::npos ? userRepository_->GetByUsername(ctx, id)
                                          : userRepository_->GetByEmailInsensitive(ctx, id);
  } catch (const std::exception& ex) {
    auto e = errors::From(ex);
    // An address shared by several accounts is handled like a missing one. Other lookup errors are
    // rethrown without a comparison or a failed-login event, since they say nothing about the
    // credentials.
    if (errors::Is(e, user::ErrUserNotFound) || errors::Is(e, user::ErrAmbiguousEmail)) {
      compareDecoy(ctx, password);
      recordFailed(ctx, id);
    }
    throw e;
  }
  try {
    hasher_->Compare(ctx, u.Password, password);
  } catch (const std::exception&) {
    // A mismatch, or a hash that cannot be read: no login either way.
    recordFailed(ctx, id);
    throw user::ErrInvalidCredentials;
  }
  audit::Event e = audit::NewEvent("auth.login", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  recorder_->Record(ctx, std::move(e));
  return u;
}

void AuthenticateUserUseCase::Logout(const platform::context::Context& ctx) {
  // Without a signed-in user as the origin there is no sign-out to record, so the call does
  // nothing.
  if (audit::OriginOf(ctx).Actor.Type != audit::ActorUser) return;
  recorder_->Record(ctx, audit::NewEvent("auth.logout", audit::CategoryAuth));
}

std::shared_ptr<AuthenticateUserUseCase> NewAuthenticateUserUseCase(std::shared_ptr<user::Repository> users,
                                                                    std::shared_ptr<domain::hash::Hasher> hasher,
                                                                    std::shared_ptr<audit::Recorder> recorder) {
  return std::make_shared<AuthenticateUserUseCase>(std::move(users), std::move(hasher), std::move(recorder));
}

}  // namespace kestrune::infrastructure::useCases
