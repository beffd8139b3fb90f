#pragma once
// Passkeys: a signed-in, verified person registers them after re-entering
// the password, lists, renames and removes them (again with the password);
// anyone signs in with one without typing a name, the user handle in the
// answer naming the account. Every flow is a begin step and a finish step
// around the ceremony, tied together by a one-time challenge of five
// minutes. Adding or removing a passkey mails a notice in the background.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/passkey/passkey.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

using Clock = std::function<platform::timeutil::Time()>;

// How long a begun ceremony may wait for its finish.
inline constexpr platform::timeutil::Duration kPasskeyChallengeLifetime = std::chrono::minutes(5);
inline constexpr std::string_view kPasskeyPurposeRegister = "register";
inline constexpr std::string_view kPasskeyPurposeLogin = "login";
// The name of a passkey registered without one.
inline constexpr std::string_view kDefaultPasskeyName = "Passkey";
inline constexpr std::string_view kInvalidPasskeyReason = "Invalid passkey.";
inline constexpr std::string_view kPasskeyCloneReason = "Passkey counter did not increase (possible clone).";

// Keeps the session of a begun ceremony as a one-time challenge.
class passkeyChallengeIssuer {
 public:
  passkeyChallengeIssuer(std::shared_ptr<domain::passkey::ChallengeRepository> challenges, Clock now)
      : challenges(std::move(challenges)), now(std::move(now)) {}

  // Purges expired challenges (of anyone), then stores a new one and gives
  // its id: 52 characters of base32.
  std::string issue(const platform::context::Context& ctx, std::string_view purpose, uint32_t userID,
                    std::string_view session) const;
  // Takes the challenge (it is consumed whatever follows); an unknown,
  // consumed or expired challenge, or one of another purpose, is
  // ErrInvalidPasskey. Store errors are passed on.
  domain::passkey::Challenge redeem(const platform::context::Context& ctx, std::string_view challengeID,
                                    std::string_view purpose) const;

 private:
  std::shared_ptr<domain::passkey::ChallengeRepository> challenges;
  Clock now;
};

// The data of the "passkey-added" and "passkey-removed" mails.
struct MailPasskeyData {
  std::string Host;
  std::string Username;
  std::string PasskeyName;
  std::string AddedAt;
  std::string RemovedAt;
  platform::json::Object Object() const {
    return {{"Host", Host},
            {"Username", Username},
            {"PasskeyName", PasskeyName},
            {"AddedAt", AddedAt},
            {"RemovedAt", RemovedAt}};
  }
};

class passkeyNotifier {
 public:
  passkeyNotifier(std::shared_ptr<domain::mail::Repository> mail, std::shared_ptr<domain::mail::Dispatcher> dispatcher,
                  std::string publicURL, Clock now)
      : mailRepository(std::move(mail)),
        dispatcher(std::move(dispatcher)),
        publicURL(std::move(publicURL)),
        now(std::move(now)) {}

  void added(std::string_view passkeyName, const domain::user::User& u) const;
  void removed(std::string_view passkeyName, const domain::user::User& u) const;
  // "7 Mar 2025, 09:05", in UTC.
  std::string formattedNow() const;

 private:
  void send(std::string_view templateName, MailPasskeyData data, const domain::user::User& u) const;

  std::shared_ptr<domain::mail::Repository> mailRepository;
  std::shared_ptr<domain::mail::Dispatcher> dispatcher;
  std::string publicURL;
  Clock now;
};

struct PasskeyChallenge {
  std::string ChallengeID;
  // The options document for the browser.
  std::string Options;
};

class BeginPasskeyRegistrationUseCase {
 public:
  BeginPasskeyRegistrationUseCase(std::shared_ptr<domain::user::Repository> users,
                                  std::shared_ptr<domain::passkey::Repository> passkeys,
                                  std::shared_ptr<domain::hash::Hasher> hasher,
                                  std::shared_ptr<domain::passkey::Ceremony> ceremony, passkeyChallengeIssuer issuer)
      : users(std::move(users)),
        passkeys(std::move(passkeys)),
        hasher(std::move(hasher)),
        ceremony(std::move(ceremony)),
        issuer(std::move(issuer)) {}

  // ErrUserNotFound, ErrWrongPassword, store and random source errors.
  PasskeyChallenge Begin(const platform::context::Context& ctx, uint32_t userID, std::string_view currentPassword);

 private:
  std::shared_ptr<domain::user::Repository> users;
  std::shared_ptr<domain::passkey::Repository> passkeys;
  std::shared_ptr<domain::hash::Hasher> hasher;
  std::shared_ptr<domain::passkey::Ceremony> ceremony;
  passkeyChallengeIssuer issuer;
};

class FinishPasskeyRegistrationUseCase {
 public:
  FinishPasskeyRegistrationUseCase(std::shared_ptr<domain::user::Repository> users,
                                   std::shared_ptr<domain::passkey::Repository> passkeys,
                                   std::shared_ptr<domain::passkey::Ceremony> ceremony, passkeyChallengeIssuer issuer,
                                   passkeyNotifier notifier, std::shared_ptr<domain::audit::Recorder> recorder)
      : users(std::move(users)),
        passkeys(std::move(passkeys)),
        ceremony(std::move(ceremony)),
        issuer(std::move(issuer)),
        notifier(std::move(notifier)),
        recorder(std::move(recorder)) {}

  // ErrInvalidPasskeyName (the challenge is left untouched),
  // ErrInvalidPasskey, ErrPasskeyAlreadyRegistered, ErrUserNotFound, store
  // errors.
  domain::passkey::Passkey Finish(const platform::context::Context& ctx, uint32_t userID, std::string_view challengeID,
                                  std::string_view name, std::string_view credential);

 private:
  void ensureUnused(const platform::context::Context& ctx, const domain::passkey::Bytes& credentialID);
  domain::passkey::Passkey store(const platform::context::Context& ctx, domain::passkey::Passkey p);

  std::shared_ptr<domain::user::Repository> users;
  std::shared_ptr<domain::passkey::Repository> passkeys;
  std::shared_ptr<domain::passkey::Ceremony> ceremony;
  passkeyChallengeIssuer issuer;
  passkeyNotifier notifier;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class BeginPasskeyLoginUseCase {
 public:
  BeginPasskeyLoginUseCase(std::shared_ptr<domain::passkey::Ceremony> ceremony, passkeyChallengeIssuer issuer)
      : ceremony(std::move(ceremony)), issuer(std::move(issuer)) {}

  // Store and random source errors.
  PasskeyChallenge Begin(const platform::context::Context& ctx);

 private:
  std::shared_ptr<domain::passkey::Ceremony> ceremony;
  passkeyChallengeIssuer issuer;
};

class FinishPasskeyLoginUseCase {
 public:
  FinishPasskeyLoginUseCase(std::shared_ptr<domain::user::Repository> users,
                            std::shared_ptr<domain::passkey::Repository> passkeys,
                            std::shared_ptr<domain::passkey::Ceremony> ceremony, passkeyChallengeIssuer issuer,
                            std::shared_ptr<domain::audit::Recorder> recorder, Clock now)
      : users(std::move(users)),
        passkeys(std::move(passkeys)),
        ceremony(std::move(ceremony)),
        issuer(std::move(issuer)),
        recorder(std::move(recorder)),
        now(std::move(now)) {}

  // The signed-in account. Every refusal matches ErrInvalidPasskey (a
  // counter that did not increase is ErrSignCounterNotIncreased); store
  // errors are passed on and not recorded.
  domain::user::User Finish(const platform::context::Context& ctx, std::string_view challengeID,
                            std::string_view credential);

 private:
  domain::user::User authenticate(const platform::context::Context& ctx, std::string_view challengeID,
                                  std::string_view credential);
  domain::passkey::Credential lookup(const platform::context::Context& ctx, const domain::passkey::Bytes& credentialID,
                                     uint32_t userID);
  void recordRejected(const platform::context::Context& ctx, const platform::errors::Error& err);

  std::shared_ptr<domain::user::Repository> users;
  std::shared_ptr<domain::passkey::Repository> passkeys;
  std::shared_ptr<domain::passkey::Ceremony> ceremony;
  passkeyChallengeIssuer issuer;
  std::shared_ptr<domain::audit::Recorder> recorder;
  Clock now;
};

class ListPasskeysUseCase {
 public:
  explicit ListPasskeysUseCase(std::shared_ptr<domain::passkey::Repository> passkeys) : passkeys(std::move(passkeys)) {}
  // Oldest first; empty when there are none.
  std::vector<domain::passkey::Passkey> ListByUser(const platform::context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<domain::passkey::Repository> passkeys;
};

class RenamePasskeyUseCase {
 public:
  RenamePasskeyUseCase(std::shared_ptr<domain::user::Repository> users,
                       std::shared_ptr<domain::passkey::Repository> passkeys,
                       std::shared_ptr<domain::audit::Recorder> recorder)
      : users(std::move(users)), passkeys(std::move(passkeys)), recorder(std::move(recorder)) {}

  // ErrInvalidPasskeyName, ErrUserNotFound, ErrPasskeyNotFound (also for
  // another user's passkey), store errors.
  domain::passkey::Passkey Rename(const platform::context::Context& ctx, uint32_t userID, uint32_t passkeyID,
                                  std::string_view name);

 private:
  std::shared_ptr<domain::user::Repository> users;
  std::shared_ptr<domain::passkey::Repository> passkeys;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

class DeletePasskeyUseCase {
 public:
  DeletePasskeyUseCase(std::shared_ptr<domain::user::Repository> users,
                       std::shared_ptr<domain::passkey::Repository> passkeys,
                       std::shared_ptr<domain::hash::Hasher> hasher, passkeyNotifier notifier,
                       std::shared_ptr<domain::audit::Recorder> recorder)
      : users(std::move(users)),
        passkeys(std::move(passkeys)),
        hasher(std::move(hasher)),
        notifier(std::move(notifier)),
        recorder(std::move(recorder)) {}

  // ErrUserNotFound, ErrWrongPassword, ErrPasskeyNotFound, store errors.
  void Delete(const platform::context::Context& ctx, uint32_t userID, uint32_t passkeyID,
              std::string_view currentPassword);

 private:
  std::shared_ptr<domain::user::Repository> users;
  std::shared_ptr<domain::passkey::Repository> passkeys;
  std::shared_ptr<domain::hash::Hasher> hasher;
  passkeyNotifier notifier;
  std::shared_ptr<domain::audit::Recorder> recorder;
};

// The passkey when it exists and is the user's, else ErrPasskeyNotFound.
domain::passkey::Passkey ownedPasskey(const platform::context::Context& ctx, domain::passkey::Repository& passkeys,
                                      uint32_t userID, uint32_t passkeyID);

}  // namespace kestrune::infrastructure::useCases
