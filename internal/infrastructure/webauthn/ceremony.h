#pragma once
// The passkey ceremony on our own relying party: options for the browser
// with an opaque session to keep until the answer comes, and the checks of
// that answer. It knows nothing of the stores: registered credentials come
// in as arguments, and a sign-in finds its credential through the caller's
// lookup. Every refusal is ErrInvalidPasskey; the relying party's own
// messages stay inside.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/passkey/passkey.h"
#include "platform/webauthn/webauthn.h"

namespace kestrune::infrastructure::webauthn {

namespace passkey = domain::passkey;

class Ceremony final : public passkey::Ceremony {
 public:
  explicit Ceremony(platform::webauthn::RelyingParty relyingParty) : relyingParty_(std::move(relyingParty)) {}

  passkey::Start BeginLogin() override;
  passkey::Start BeginRegistration(const passkey::Account& account,
                                   const std::vector<passkey::Bytes>& excludeCredentialIDs) override;
  passkey::Assertion FinishLogin(std::string_view session, std::string_view response,
                                 const passkey::CredentialLookup& lookup) override;
  passkey::Credential FinishRegistration(const passkey::Account& account, std::string_view session,
                                         std::string_view response) override;

 private:
  platform::webauthn::RelyingParty relyingParty_;
};

// The relying party of the given id, display name and allowed origins, with
// attestation "none" and 300-second ceremonies. A configuration it refuses
// gives "invalid WebAuthn relying party: " and the refusal.
std::shared_ptr<Ceremony> NewCeremony(const std::string& rpID, const std::string& rpName,
                                      const std::vector<std::string>& origins);

}  // namespace kestrune::infrastructure::webauthn
