#pragma once
// First-run registration: while no account is verified, anyone may register
// the owner account, which signs them in at once and mails a code that
// verifies the address; the first verification closes registration for
// everyone, and an unverified registration may be cancelled by its owner.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/audit/audit.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

// How long a verification code is valid.
inline constexpr platform::timeutil::Duration kVerificationLifetime = std::chrono::hours(2);
// The longest password bcrypt takes whole.
inline constexpr size_t kMaxPasswordBytes = 72;

// The data of the "verification" mail.
struct MailValidationData {
  std::string Host;
  std::string VerificationCode;
  platform::json::Object Object() const { return {{"Host", Host}, {"VerificationCode", VerificationCode}}; }
};

class CreateUserUseCase {
 public:
  CreateUserUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::role::Repository> roles,
      std::shared_ptr<domain::hash::Hasher> hasher, std::shared_ptr<domain::mail::Repository> mail,
      std::string publicURL, std::shared_ptr<domain::audit::Recorder> recorder,
      std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : userRepository_(std::move(users)),
        roles_(std::move(roles)),
        hasher_(std::move(hasher)),
        mailRepository_(std::move(mail)),
        publicURL_(std::move(publicURL)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}

  // The new, unverified owner account. ErrRegistrationClosed,
  // ErrUsernameInvalid, ErrPasswordTooLong, ErrEmailUnavailable, an error
  // matching ErrVerificationEmailNotSent and the mail's error, store errors.
  domain::user::User CreateUser(const platform::context::Context& ctx, std::string_view username,
                                std::string_view password, std::string_view email);
  // Whether any account is verified.
  bool RegistrationClosed(const platform::context::Context& ctx);

 private:
  domain::user::User create(const platform::context::Context& ctx, std::string_view username, std::string_view password,
                            std::string_view email);

  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::role::Repository> roles_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::mail::Repository> mailRepository_;
  std::string publicURL_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::function<platform::timeutil::Time()> now_;
};

class VerifyUserUseCase {
 public:
  VerifyUserUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::hash::Hasher> hasher,
      std::shared_ptr<domain::audit::Recorder> recorder,
      std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : userRepository_(std::move(users)),
        hasher_(std::move(hasher)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}

  // The verified account. ErrUserNotFound, ErrInvalidVerificationCode (also
  // for an account already verified, and for a second owner),
  // ErrVerificationCodeExpired, store errors.
  domain::user::User Verify(const platform::context::Context& ctx, uint32_t userID, std::string_view code);

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::function<platform::timeutil::Time()> now_;
};

class CancelRegistrationUseCase {
 public:
  explicit CancelRegistrationUseCase(std::shared_ptr<domain::user::Repository> users)
      : userRepository_(std::move(users)) {}
  // Deletes an unverified account with its passkeys. ErrUserNotFound,
  // ErrAlreadyVerified, store errors.
  void CancelRegistration(const platform::context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
};

}  // namespace kestrune::infrastructure::useCases
