#pragma once
// Changing the own account's address in two steps: a request re-checks the
// password, stores the new address as pending with the hash of a one-time
// code, mails the code to the new address and a notice to the current one;
// the address changes only when the same user posts the code back. A
// pending change can be re-sent with a fresh code or cancelled. An address
// another account holds is accepted alike but never gets a code, so the
// answer tells nothing about other accounts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/audit/audit.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

// How long an e-mail change code is valid.
inline constexpr platform::timeutil::Duration kEmailChangeLifetime = std::chrono::hours(2);

struct MailVerifyNewEmailData {
  std::string Host;
  std::string Username;
  std::string VerificationCode;
  platform::json::Object Object() const {
    return {{"Host", Host}, {"Username", Username}, {"VerificationCode", VerificationCode}};
  }
};

struct MailEmailChangeNoticeData {
  std::string Host;
  std::string Username;
  std::string NewEmail;
  platform::json::Object Object() const { return {{"Host", Host}, {"Username", Username}, {"NewEmail", NewEmail}}; }
};

// Issues codes and starts the two mails on the dispatcher.
class emailChangeIssuer {
 public:
  emailChangeIssuer(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::hash::Hasher> hasher,
      std::shared_ptr<domain::mail::Repository> mail, std::shared_ptr<domain::mail::Dispatcher> dispatcher,
      std::string publicURL, std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : userRepository_(std::move(users)),
        hasher_(std::move(hasher)),
        mailRepository_(std::move(mail)),
        dispatcher_(std::move(dispatcher)),
        publicURL_(std::move(publicURL)),
        now_(std::move(now)) {}

  // Stores a pending change with a fresh code and starts the verification
  // mail; the updated user.
  domain::user::User issue(const platform::context::Context& ctx, std::string_view newEmail,
                           const domain::user::User& u) const;
  void sendNotice(const domain::user::User& u, std::string_view newEmail) const;

 private:
  void sendVerification(const std::string& newEmail, const std::string& code, const domain::user::User& u) const;

  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::mail::Repository> mailRepository_;
  std::shared_ptr<domain::mail::Dispatcher> dispatcher_;
  std::string publicURL_;
  std::function<platform::timeutil::Time()> now_;
};

class RequestEmailChangeUseCase {
 public:
  RequestEmailChangeUseCase(std::shared_ptr<domain::user::Repository> users,
                            std::shared_ptr<domain::hash::Hasher> hasher, emailChangeIssuer issuer,
                            std::shared_ptr<domain::audit::Recorder> recorder)
      : userRepository_(std::move(users)),
        hasher_(std::move(hasher)),
        issuer_(std::move(issuer)),
        recorder_(std::move(recorder)) {}
  // The pending address as given. ErrUserNotFound, ErrWrongPassword,
  // ErrSameEmail, store and hashing errors.
  std::string RequestEmailChange(const platform::context::Context& ctx, uint32_t userID, std::string_view newEmail,
                                 std::string_view currentPassword);

 private:
  void refuse(const platform::context::Context& ctx, std::string_view newEmail, std::string_view currentPassword,
              const domain::user::User& u) const;

  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  emailChangeIssuer issuer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class ResendEmailChangeUseCase {
 public:
  ResendEmailChangeUseCase(std::shared_ptr<domain::user::Repository> users, emailChangeIssuer issuer,
                           std::shared_ptr<domain::audit::Recorder> recorder)
      : userRepository_(std::move(users)), issuer_(std::move(issuer)), recorder_(std::move(recorder)) {}
  // The pending address. ErrNoPendingEmailChange.
  std::string ResendEmailChange(const platform::context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
  emailChangeIssuer issuer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class CancelEmailChangeUseCase {
 public:
  CancelEmailChangeUseCase(std::shared_ptr<domain::user::Repository> users,
                           std::shared_ptr<domain::audit::Recorder> recorder)
      : userRepository_(std::move(users)), recorder_(std::move(recorder)) {}
  void CancelEmailChange(const platform::context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class ConfirmEmailChangeUseCase {
 public:
  ConfirmEmailChangeUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::hash::Hasher> hasher,
      std::shared_ptr<domain::audit::Recorder> recorder,
      std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : userRepository_(std::move(users)),
        hasher_(std::move(hasher)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}
  // The account's new address. ErrInvalidEmailChangeCode,
  // ErrEmailUnavailable.
  std::string ConfirmEmailChange(const platform::context::Context& ctx, uint32_t userID, std::string_view code);

 private:
  bool accepts(const platform::context::Context& ctx, std::string_view code, const domain::user::User& u,
               platform::timeutil::Time now) const;

  std::shared_ptr<domain::user::Repository> userRepository_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::function<platform::timeutil::Time()> now_;
};

}  // namespace kestrune::infrastructure::useCases
