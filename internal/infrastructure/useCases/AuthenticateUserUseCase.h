#pragma once
// Password sign-in. A name that matches no account costs one bcrypt
// comparison against a decoy hash, so a wrong name takes as long as a wrong
// password. Every refused sign-in is a security event in the activity log.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/domain/audit/audit.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

inline constexpr std::string_view kWrongCredentialsReason = "Wrong username or password.";

class AuthenticateUserUseCase {
 public:
  AuthenticateUserUseCase(std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::hash::Hasher> hasher,
                          std::shared_ptr<domain::audit::Recorder> recorder)
      : userRepository_(std::move(users)), hasher_(std::move(hasher)), recorder_(std::move(recorder)) {}

  // The account of identifier (a username, or an address when it holds "@")
  // when password is its password. Throws ErrUserNotFound, ErrAmbiguousEmail,
  // ErrInvalidCredentials or a store error.
  domain::user::User Authenticate(const platform::context::Context& ctx, std::string_view identifier,
                                  std::string_view password);
  // Records the sign-out of a signed-in person.
  void Logout(const platform::context::Context& ctx);

 private:
  void compareDecoy(const platform::context::Context& ctx, std::string_view password);
  void recordFailed(const platform::context::Context& ctx, std::string_view identifier);

  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::once_flag decoyOnce_;
  std::string decoyHash_;
};

std::shared_ptr<AuthenticateUserUseCase> NewAuthenticateUserUseCase(std::shared_ptr<domain::user::Repository> users,
                                                                    std::shared_ptr<domain::hash::Hasher> hasher,
                                                                    std::shared_ptr<domain::audit::Recorder> recorder);

}  // namespace kestrune::infrastructure::useCases
