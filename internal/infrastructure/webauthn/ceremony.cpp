/*
 * Translates between the passkey domain's types and the relying party's, for registration and for
 * sign-in. A Begin call returns the browser's options with the marshalled session; the matching
 * Finish call parses those session bytes and hands them, with the browser's response, to the
 * relying party. Nothing is kept here between the two calls, so the caller has to hold the
 * session. Errors are narrowed on the way out: a refusal becomes ErrInvalidPasskey, while a failed
 * credential lookup keeps its own error.
 */
#include "internal/infrastructure/webauthn/ceremony.h"

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::webauthn {

namespace errors = platform::errors;
namespace rp = platform::webauthn;

namespace {

// User verification is required, so the browser may take its time.
constexpr std::chrono::milliseconds kCeremonyTimeout{300000};

// How an account is presented to the relying party.
struct webauthnUser {
  passkey::Account account;
  std::vector<passkey::Credential> credentials;

  // ParseUserHandle turns this handle back into the account ID at sign-in, so the two encodings
  // must change together.
  rp::Bytes WebAuthnID() const { return passkey::UserHandle(account.ID); }
  const std::string& WebAuthnName() const { return account.Username; }
  const std::string& WebAuthnDisplayName() const {
    // An account with Username "ann" and an empty DisplayName is shown as "ann".
    return account.DisplayName.empty() ? account.Username : account.DisplayName;
  }
  std::vector<rp::CredentialRecord> WebAuthnCredentials() const {
    std::vector<rp::CredentialRecord> out;
    for (const auto& c : credentials)
      out.push_back(rp::CredentialRecord{c.CredentialID, c.PublicKey, c.SignCount, c.Flags});
    return out;
  }
  rp::UserEntity entity() const { return rp::UserEntity{WebAuthnID(), WebAuthnName(), WebAuthnDisplayName()}; }
};

passkey::Start encodeStart(const rp::Begun& begun) {
  return passkey::Start{begun.OptionsJSON, begun.Session.Marshal()};
}

rp::Session decodeSession(std::string_view bytes) {
  try {
    return rp::Session::Parse(bytes);
  } catch (const std::exception&) {
    // Not a session this server issued.
    throw passkey::ErrInvalidPasskey;
  }
}

// The handler the relying party calls in a discoverable sign-in. A failed
// lookup is remembered so the caller sees it rather than the refusal it
// causes.
rp::DiscoverableHandler discoverableHandler(const passkey::CredentialLookup& lookup, errors::Error& lookupError) {
  // Both captures are references, so the handler must not outlive the FinishLogin call that owns
  // lookupError and was given lookup.
  return [&lookup, &lookupError](const rp::Bytes& rawID, const rp::Bytes& userHandle) {
    std::optional<uint32_t> userID = passkey::ParseUserHandle(userHandle);
    // lookupError stays empty here, so FinishLogin reports a malformed handle as an invalid
    // passkey.
    if (!userID) throw passkey::ErrInvalidPasskey;
    passkey::Credential found;
    try {
      found = lookup(rawID, *userID);
    } catch (const std::exception& e) {
      // Recorded before the rethrow because FinishLogin's catch doesn't look at the exception that
      // reaches it, only at lookupError.
      lookupError = errors::From(e);
      throw;
    }
    // A sign-in starts from the handle alone, so the names stay empty. The list holds exactly the
    // credential found, which keeps front() below valid.
    webauthnUser u{passkey::Account{*userID, "", ""}, {found}};
    return std::make_pair(u.entity(), u.WebAuthnCredentials().front());
  };
}

}  // namespace

passkey::Start Ceremony::BeginLogin() { return encodeStart(relyingParty_.BeginDiscoverableLogin()); }

passkey::Start Ceremony::BeginRegistration(const passkey::Account& account,
                                           const std::vector<passkey::Bytes>& excludeCredentialIDs) {
  webauthnUser u{account, {}};
  return encodeStart(relyingParty_.BeginRegistration(u.entity(), excludeCredentialIDs));
}

passkey::Assertion Ceremony::FinishLogin(std::string_view session, std::string_view response,
                                         const passkey::CredentialLookup& lookup) {
  rp::Session s = decodeSession(session);
  errors::Error lookupError;
  rp::LoginResult result;
  try {
    result = relyingParty_.FinishDiscoverableLogin(s, response, discoverableHandler(lookup, lookupError));
  } catch (const std::exception&) {
    // The lookup's error goes first: otherwise a store that failed would look to the caller like a
    // bad passkey.
    if (lookupError) throw lookupError;
    throw passkey::ErrInvalidPasskey;
  }
  std::optional<uint32_t> userID = passkey::ParseUserHandle(result.User.ID);
  if (!userID) throw passkey::ErrInvalidPasskey;
  return passkey::Assertion{*userID, result.Credential.ID, result.Credential.SignCount, result.Credential.Flags};
}

passkey::Credential Ceremony::FinishRegistration(const passkey::Account& account, std::string_view session,
                                                 std::string_view response) {
  rp::Session s = decodeSession(session);
  webauthnUser u{account, {}};
  rp::CredentialRecord c;
  try {
    c = relyingParty_.FinishRegistration(u.entity(), s, response);
  } catch (const std::exception&) {
    // The relying party refused the response.
    throw passkey::ErrInvalidPasskey;
  }
  return passkey::Credential{c.ID, c.PublicKey, c.SignCount, c.Flags};
}

std::shared_ptr<Ceremony> NewCeremony(const std::string& rpID, const std::string& rpName,
                                      const std::vector<std::string>& origins) {
  rp::Config config{rpID, rpName, origins, kCeremonyTimeout, kCeremonyTimeout};
  try {
    // The relying party is built here, so a configuration it refuses fails before there is a
    // Ceremony to use.
    return std::make_shared<Ceremony>(rp::RelyingParty(std::move(config)));
  } catch (const std::exception& e) {
    errors::Error cause = errors::From(e);
    throw errors::WithText("invalid WebAuthn relying party: " + cause.Text(), cause);
  }
}

}  // namespace kestrune::infrastructure::webauthn
