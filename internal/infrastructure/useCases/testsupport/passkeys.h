/*
 * Wires the passkey use cases to an existing accounts fixture, so that both work on the same
 * database, users, recorder and clock. The start and finish cases share one ceremony and one
 * challenge issuer, which lets a challenge made by a start case be found by its finish case.
 * Notices go through the mail repository the test passes in.
 */
#pragma once
// Test-only: the passkey stores, the real ceremony for the relying party
// "cms.example.com" and the seven passkey use cases over an accounts
// fixture. Mail jobs run at once on the caller's thread, so a test sees the
// notice as soon as the use case returns.
#include <memory>
#include <string_view>

#include "internal/domain/mail/mail.h"
#include "internal/infrastructure/persistence/repositories/passkey_repository.h"
#include "internal/infrastructure/useCases/passkeyUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "internal/infrastructure/webauthn/ceremony.h"

namespace kestrune::infrastructure::useCases::testsupport {

// WebAuthn ties a credential to its relying party, so the host here has to fit the relying party
// id given to NewCeremony.
inline constexpr std::string_view kPasskeyOrigin = "https://cms.example.com";

// Runs the job before Dispatch returns, so an exception from the job reaches the code that
// dispatched it.
class InlineDispatcher : public domain::mail::Dispatcher {
 public:
  void Dispatch(std::function<void()> job) override { job(); }
};

struct PasskeyCases {
  std::shared_ptr<repos::PasskeyRepository> passkeys;
  std::shared_ptr<repos::PasskeyChallengeRepository> challenges;
  std::shared_ptr<webauthn::Ceremony> ceremony =
      webauthn::NewCeremony("cms.example.com", "Kestrune", {std::string(kPasskeyOrigin)});
  std::shared_ptr<InlineDispatcher> dispatcher = std::make_shared<InlineDispatcher>();
  std::shared_ptr<BeginPasskeyRegistrationUseCase> beginRegistration;
  std::shared_ptr<FinishPasskeyRegistrationUseCase> finishRegistration;
  std::shared_ptr<BeginPasskeyLoginUseCase> beginLogin;
  std::shared_ptr<FinishPasskeyLoginUseCase> finishLogin;
  std::shared_ptr<ListPasskeysUseCase> list;
  std::shared_ptr<RenamePasskeyUseCase> rename;
  std::shared_ptr<DeletePasskeyUseCase> remove;

  PasskeyCases(Accounts& a, std::shared_ptr<domain::mail::Repository> mail)
      : passkeys(std::make_shared<repos::PasskeyRepository>(a.database.db())),
        challenges(std::make_shared<repos::PasskeyChallengeRepository>(a.database.db())) {
    // Takes the fixture's clock, so a test changes the time the issuer sees by moving a.clock.
    passkeyChallengeIssuer issuer(challenges, a.now);
    passkeyNotifier notifier(mail, dispatcher, "https://cms.example.com", a.now);
    // Of the seven cases, just this one and the removal get the hasher.
    beginRegistration =
        std::make_shared<BeginPasskeyRegistrationUseCase>(a.users, passkeys, a.hasher, ceremony, issuer);
    // The notifier goes to this case and to the removal; the other five have no way to send a
    // notice.
    finishRegistration =
        std::make_shared<FinishPasskeyRegistrationUseCase>(a.users, passkeys, ceremony, issuer, notifier, a.recorder);
    beginLogin = std::make_shared<BeginPasskeyLoginUseCase>(ceremony, issuer);
    finishLogin = std::make_shared<FinishPasskeyLoginUseCase>(a.users, passkeys, ceremony, issuer, a.recorder, a.now);
    list = std::make_shared<ListPasskeysUseCase>(passkeys);
    rename = std::make_shared<RenamePasskeyUseCase>(a.users, passkeys, a.recorder);
    remove = std::make_shared<DeletePasskeyUseCase>(a.users, passkeys, a.hasher, notifier, a.recorder);
  }
};

}  // namespace kestrune::infrastructure::useCases::testsupport
