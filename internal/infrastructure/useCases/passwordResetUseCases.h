#pragma once
// Password reset by mail: a request stores the hash of a one-time code and
// mails it, never telling whether the address has an account; the
// confirmation with the code sets the new password, ends every session of
// the account, revokes its API keys and cancels what was scheduled through
// them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/apikey/apikey.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/useCases/keyScheduleCanceller.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

// How long a reset code is valid.
inline constexpr platform::timeutil::Duration kPasswordResetLifetime = std::chrono::hours(1);

// The data of the "password-reset" mail.
struct MailPasswordResetData {
  std::string Host;
  std::string VerificationCode;
  std::string Email;
  platform::json::Object Object() const {
    return {{"Host", Host}, {"VerificationCode", VerificationCode}, {"Email", Email}};
  }
};

class RequestPasswordResetUseCase {
 public:
  RequestPasswordResetUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::hash::Hasher> hasher,
      std::shared_ptr<domain::mail::Repository> mail, std::string publicURL,
      std::shared_ptr<domain::audit::Recorder> recorder,
      std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : userRepository_(std::move(users)),
        hasher_(std::move(hasher)),
        mailRepository_(std::move(mail)),
        publicURL_(std::move(publicURL)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}

  // Never fails: every failure is logged or, for an unknown address, ignored.
  void RequestPasswordReset(const platform::context::Context& ctx, std::string_view email);

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::mail::Repository> mailRepository_;
  std::string publicURL_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::function<platform::timeutil::Time()> now_;
};

class ResetPasswordUseCase {
 public:
  ResetPasswordUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::hash::Hasher> hasher,
      std::shared_ptr<domain::apikey::Repository> apiKeys, std::shared_ptr<keyScheduleCanceller> schedules,
      std::shared_ptr<domain::audit::Recorder> recorder,
      std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : userRepository_(std::move(users)),
        hasher_(std::move(hasher)),
        apiKeys_(std::move(apiKeys)),
        schedules_(std::move(schedules)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}

  // ErrInvalidResetCode, ErrResetCodeExpired, ErrPasswordTooLong, or an
  // error of the hasher or a store. A failure after the password was stored
  // leaves the new password in place.
  void ResetPassword(const platform::context::Context& ctx, std::string_view email, std::string_view code,
                     std::string_view password);

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::apikey::Repository> apiKeys_;
  std::shared_ptr<keyScheduleCanceller> schedules_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::function<platform::timeutil::Time()> now_;
};

}  // namespace kestrune::infrastructure::useCases
