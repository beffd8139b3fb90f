#pragma once
// A WebAuthn relying party (Web Authentication, Level 2): the options a
// browser needs to create or use a credential, the session that ties the
// answer to them, and the verification of the answers.
//
// What it accepts: attestation "none" and "packed" (self attestation, or a
// leaf certificate whose signature and form are checked; no trust anchors,
// as no attestation is asked for); the COSE algorithms of cose.h; user
// verification is always required; an origin must be one of the configured
// ones exactly, and a cross-origin answer is refused. Sign counters are
// reported, not judged: SignCountAcceptable gives the rule for the caller.
//
// Every refusal is an error matching ErrVerificationFailed, each check with
// a sentinel of its own so a caller or a test can tell which one refused.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/webauthn/authdata.h"

namespace kestrune::platform::webauthn {

// Matched by every refusal of an answer.
extern const errors::Error ErrVerificationFailed;  // "webauthn: verification failed"
// Each matches ErrVerificationFailed.
extern const errors::Error ErrMalformedResponse;    // the answer cannot be read
extern const errors::Error ErrClientDataType;       // not webauthn.create / webauthn.get
extern const errors::Error ErrChallengeMismatch;    // not the session's challenge
extern const errors::Error ErrOriginNotAllowed;     // not one of the configured origins
extern const errors::Error ErrCrossOrigin;          // made in a cross-origin frame
extern const errors::Error ErrRPIDHashMismatch;     // signed for another relying party id
extern const errors::Error ErrUserNotPresent;       // UP flag missing
extern const errors::Error ErrUserNotVerified;      // UV flag missing
extern const errors::Error ErrBackupFlags;          // BS without BE, or BE changed
extern const errors::Error ErrAlgorithmNotAllowed;  // a key of an algorithm not asked for
extern const errors::Error ErrAttestation;          // statement invalid or of another format
extern const errors::Error ErrBadSignature;         // the assertion's signature fails
extern const errors::Error ErrUserMismatch;         // another user than the session's or the handle's
extern const errors::Error ErrCredentialMismatch;   // the ids of the answer disagree
// A session text that cannot be read (not a verification failure).
extern const errors::Error ErrMalformedSession;  // "webauthn: malformed session"
// The configuration refused by the constructor.
extern const errors::Error ErrInvalidConfig;  // "webauthn: invalid configuration"

struct Config {
  // A domain string: lower-case labels of letters, digits and hyphens.
  std::string RPID;
  std::string RPDisplayName;
  // Origins exactly as browsers write them ("https://cms.example.com").
  std::vector<std::string> Origins;
  std::chrono::milliseconds RegistrationTimeout{300000};
  std::chrono::milliseconds LoginTimeout{300000};
};

// The account a credential is made for; ID is the user handle.
struct UserEntity {
  Bytes ID;
  std::string Name;
  std::string DisplayName;
};

// A registered credential as the relying party keeps it.
struct CredentialRecord {
  Bytes ID;
  // The COSE key as the authenticator reported it.
  Bytes PublicKey;
  uint32_t SignCount = 0;
  // The authenticator data flags byte last seen.
  uint8_t Flags = 0;

  bool UserPresent() const { return (Flags & kFlagUserPresent) != 0; }
  bool UserVerified() const { return (Flags & kFlagUserVerified) != 0; }
  bool BackupEligible() const { return (Flags & kFlagBackupEligible) != 0; }
  bool BackupState() const { return (Flags & kFlagBackupState) != 0; }
};

// What the finish step needs of the begin step. Travels as JSON text.
struct Session {
  Bytes Challenge;
  std::string RPID;
  // The user handle; registration only.
  Bytes UserID;
  std::vector<Bytes> AllowedCredentialIDs;
  std::string UserVerification;
  // The COSE algorithms asked for; registration only.
  std::vector<int64_t> CredentialAlgorithms;

  std::string Marshal() const;
  // Throws ErrMalformedSession.
  static Session Parse(std::string_view text);
};

struct Begun {
  // {"publicKey": {...}}: the options in the standard's JSON form.
  std::string OptionsJSON;
  webauthn::Session Session;
};

// The credential algorithms asked for, in order of preference.
const std::vector<int64_t>& DefaultAlgorithms();

// Finds the account and credential of a discoverable sign-in from the raw
// credential id and the user handle of the answer. Whatever it throws is
// passed on unchanged.
using DiscoverableHandler =
    std::function<std::pair<UserEntity, CredentialRecord>(const Bytes& rawID, const Bytes& userHandle)>;

struct LoginResult {
  UserEntity User;
  // The credential as this sign-in leaves it: the asserted counter and flags.
  CredentialRecord Credential;
};

// The clone rule: once either counter is not zero, a new counter must be
// greater than the stored one.
bool SignCountAcceptable(uint32_t stored, uint32_t asserted);

class RelyingParty {
 public:
  // Throws an error matching ErrInvalidConfig saying what is wrong.
  explicit RelyingParty(Config config);

  const Config& config() const { return config_; }

  // Creation options for a discoverable credential with user verification
  // required and no attestation; exclude lists credentials the user already
  // holds. Throws the random source's error.
  Begun BeginRegistration(const UserEntity& user, const std::vector<Bytes>& exclude) const;
  // Request options for a discoverable credential: no allow list.
  Begun BeginDiscoverableLogin() const;

  // The new credential of a registration answer (the serialised
  // PublicKeyCredential).
  CredentialRecord FinishRegistration(const UserEntity& user, const Session& session, std::string_view response) const;
  LoginResult FinishDiscoverableLogin(const Session& session, std::string_view response,
                                      const DiscoverableHandler& handler) const;

 private:
  Config config_;
};

}  // namespace kestrune::platform::webauthn
