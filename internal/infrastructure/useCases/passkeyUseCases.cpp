/*
 * Registers passkeys, signs people in with them and manages the stored ones. A begin step starts
 * the ceremony and stores its session under a one-time challenge; the finish step redeems that
 * challenge, has the ceremony verify the browser's answer against the session and only then
 * touches the passkey. Registration and removal end with a mail and an audit event, both after the
 * change has been stored. Sign-in turns the different ways a passkey can be refused into one kind
 * of error and records them, while store failures pass through unrecorded.
 */
#include "internal/infrastructure/useCases/passkeyUseCases.h"

#include <cctype>
#include <cstdio>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/webauthn/webauthn.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace passkey = domain::passkey;
namespace user = domain::user;
using platform::context::Context;

namespace {

// Indexed by month minus one; fixed English names, so the mails do not depend on the server's
// locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 26 characters of the upper-case base32 alphabet (128 random bits).
std::string base32Part() {
  std::string s = platform::random::Base32Text();
  // The cast matters: toupper is undefined for negative values, which a plain char may have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

audit::Target passkeyTarget(const passkey::Passkey& p) {
  return audit::NewTarget("passkey", std::to_string(p.ID), p.Name);
}

// Both registration steps build the account here, so the ceremony sees the same fields at begin
// and finish.
passkey::Account accountOf(const user::User& u) { return passkey::Account{u.ID, u.Username, u.DisplayName}; }

// Returns only when the password fits, since the hasher reports a mismatch by throwing. Callers
// run it before they issue or delete anything, so a wrong password leaves no trace in the stores.
void comparePassword(const Context& ctx, domain::hash::Hasher& hasher, const user::User& u, std::string_view password) {
  try {
    hasher.Compare(ctx, u.Password, password);
  } catch (const std::exception&) {
    // A mismatch, or a hash that cannot be read: not the account's password.
    throw user::ErrWrongPassword;
  }
}

}  // namespace

std::string passkeyChallengeIssuer::issue(const Context& ctx, std::string_view purpose, uint32_t userID,
                                          std::string_view session) const {
  // Read once, so the purge and the new expiry share one instant: a challenge issued at 10:00
  // expires at 10:05.
  platform::timeutil::Time t = now();
  challenges->DeleteExpired(ctx, t);
  passkey::Challenge c;
  // Two parts of 26 characters give the 52 of the id, 256 random bits in all.
  c.ID = base32Part() + base32Part();
  c.Purpose = purpose;
  c.UserID = userID;
  c.Session = session;
  c.ExpiresAt = t.Add(kPasskeyChallengeLifetime);
  challenges->Create(ctx, c);
  return c.ID;
}

passkey::Challenge passkeyChallengeIssuer::redeem(const Context& ctx, std::string_view challengeID,
                                                  std::string_view purpose) const {
  passkey::Challenge c;
  try {
    // Taking comes before the checks below, so a challenge presented too late or for the wrong
    // purpose is spent as well and cannot be tried again.
    c = challenges->Take(ctx, challengeID);
  } catch (const errors::Error& err) {
    if (errors::Is(err, passkey::ErrPasskeyChallengeNotFound)) throw passkey::ErrInvalidPasskey;
    throw;
  }
  // Keeps a challenge begun for sign-in from finishing a registration, and the other way round.
  if (c.Purpose != purpose) throw passkey::ErrInvalidPasskey;
  if (c.ExpiredAt(now())) throw passkey::ErrInvalidPasskey;
  return c;
}

std::string passkeyNotifier::formattedNow() const {
  platform::timeutil::Time::Civil c = now().UTC();
  char buf[32];
  // Month 3 picks index 2, "Mar". A date with a four-digit year takes at most 18 characters, as in
  // "31 Dec 2025, 23:59", well within the buffer.
  std::snprintf(buf, sizeof buf, "%d %s %04d, %02d:%02d", c.day, kMonths[c.month - 1], c.year, c.hour, c.minute);
  return buf;
}

void passkeyNotifier::send(std::string_view templateName, MailPasskeyData data, const user::User& u) const {
  data.Host = publicURL;
  data.Username = u.Username;
  // The job may run after the caller has returned, so it owns copies of the address, the template
  // name and the data and holds no view or reference to the arguments.
  dispatcher->Dispatch([mail = mailRepository, to = u.Email, name = std::string(templateName), data] {
    try {
      // Uses a background context, as the request's own may be cancelled by the time the mail goes
      // out. A failure is only logged: the passkey change is already stored and must not appear to
      // have failed.
      mail->Send(platform::context::Background(), to, name, data.Object());
    } catch (const std::exception& e) {
      platform::log::Println("error when Send-ing the " + name + " mail: " + errors::From(e).Text());
    }
  });
}

void passkeyNotifier::added(std::string_view passkeyName, const user::User& u) const {
  MailPasskeyData d;
  d.PasskeyName = passkeyName;
  // Taken now, not when the mail is sent, so a slow queue does not shift the time shown. RemovedAt
  // stays empty in this mail.
  d.AddedAt = formattedNow();
  send(domain::mail::TemplatePasskeyAdded, std::move(d), u);
}

void passkeyNotifier::removed(std::string_view passkeyName, const user::User& u) const {
  MailPasskeyData d;
  d.PasskeyName = passkeyName;
  d.RemovedAt = formattedNow();
  send(domain::mail::TemplatePasskeyRemoved, std::move(d), u);
}

PasskeyChallenge BeginPasskeyRegistrationUseCase::Begin(const Context& ctx, uint32_t userID,
                                                        std::string_view currentPassword) {
  user::User u = users->Get(ctx, userID);
  comparePassword(ctx, *hasher, u, currentPassword);
  // An authenticator that already holds one of these refuses to make another.
  std::vector<passkey::Bytes> exclude;
  for (const auto& p : passkeys->ListByUser(ctx, u.ID)) exclude.push_back(p.CredentialID);
  passkey::Start start = ceremony->BeginRegistration(accountOf(u), exclude);
  // The session stays on the server with the challenge and the user's ID; the browser gets only
  // the id and the options, and must send the id back to finish.
  std::string id = issuer.issue(ctx, kPasskeyPurposeRegister, u.ID, start.Session);
  return PasskeyChallenge{id, start.Options};
}

// Not finding the credential is the good outcome here. A lookup that succeeds means it is taken,
// by this user or another, and other lookup errors are passed on.
void FinishPasskeyRegistrationUseCase::ensureUnused(const Context& ctx, const passkey::Bytes& credentialID) {
  try {
    passkeys->GetByCredentialID(ctx, credentialID);
  } catch (const errors::Error& err) {
    if (errors::Is(err, passkey::ErrPasskeyNotFound)) return;
    throw;
  }
  throw passkey::ErrPasskeyAlreadyRegistered;
}

passkey::Passkey FinishPasskeyRegistrationUseCase::store(const Context& ctx, passkey::Passkey p) {
  // Answers the ordinary duplicate before an insert is tried; two registrations at the same moment
  // can both pass it, which the second check covers.
  ensureUnused(ctx, p.CredentialID);
  try {
    return passkeys->Create(ctx, p);
  } catch (const std::exception& e) {
    // Kept before the second lookup, so that the original failure can be thrown if the credential
    // turns out to be still unused.
    errors::Error err = errors::From(e);
    // A concurrent registration of the same credential wins the unique index.
    try {
      ensureUnused(ctx, p.CredentialID);
    } catch (const std::exception&) {
      // The credential is taken now: the concurrent registration won.
      throw passkey::ErrPasskeyAlreadyRegistered;
    }
    throw err;
  }
}

passkey::Passkey FinishPasskeyRegistrationUseCase::Finish(const Context& ctx, uint32_t userID,
                                                          std::string_view challengeID, std::string_view name,
                                                          std::string_view credential) {
  // Checked before the challenge is touched, so it can still be used.
  std::string normalized = passkey::NormalizeName(name);
  passkey::Challenge c = issuer.redeem(ctx, challengeID, kPasskeyPurposeRegister);
  // The challenge must have been begun by the same signed-in user; it is already consumed when
  // this fails.
  if (c.UserID != userID) throw passkey::ErrInvalidPasskey;
  user::User u = users->Get(ctx, userID);
  passkey::Credential cred = ceremony->FinishRegistration(accountOf(u), c.Session, credential);
  passkey::Passkey p;
  p.UserID = u.ID;
  p.CredentialID = cred.CredentialID;
  p.PublicKey = cred.PublicKey;
  // The starting point for the counter check at the first sign-in.
  p.SignCount = cred.SignCount;
  p.Flags = cred.Flags;
  p.Name = normalized;
  p = store(ctx, std::move(p));
  // Uses the stored passkey, after store() has succeeded, so a refused registration sends no mail
  // and records no addition.
  notifier.added(p.Name, u);
  audit::Event e = audit::NewEvent("auth.passkey_added", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  e.Target = passkeyTarget(p);
  e.Security = true;
  recorder->Record(ctx, std::move(e));
  return p;
}

PasskeyChallenge BeginPasskeyLoginUseCase::Begin(const Context& ctx) {
  passkey::Start start = ceremony->BeginLogin();
  // User 0, because nobody has named an account yet; it is found from the answer at the finish.
  std::string id = issuer.issue(ctx, kPasskeyPurposeLogin, 0, start.Session);
  return PasskeyChallenge{id, start.Options};
}

// Called back by the ceremony while it checks an answer, to supply the stored public key. The
// answer names both a credential and a user, and the two must belong together before the key is
// handed out.
passkey::Credential FinishPasskeyLoginUseCase::lookup(const Context& ctx, const passkey::Bytes& credentialID,
                                                      uint32_t userID) {
  passkey::Passkey p = passkeys->GetByCredentialID(ctx, credentialID);
  if (p.UserID != userID) throw passkey::ErrInvalidPasskey;
  return passkey::Credential{p.CredentialID, p.PublicKey, p.SignCount, p.Flags};
}

// Redeems the challenge, verifies the answer, then loads the passkey and its owner and stores the
// new counter. The user is returned only after the counter has been saved, so no sign-in succeeds
// without it.
user::User FinishPasskeyLoginUseCase::authenticate(const Context& ctx, std::string_view challengeID,
                                                   std::string_view credential) {
  passkey::Challenge c = issuer.redeem(ctx, challengeID, kPasskeyPurposeLogin);
  passkey::Assertion a;
  try {
    a = ceremony->FinishLogin(c.Session, credential,
                              [&](const passkey::Bytes& id, uint32_t userID) { return lookup(ctx, id, userID); });
  } catch (const errors::Error& err) {
    // Thrown by lookup() for an unknown credential; turned into the general refusal, so the caller
    // cannot tell which credentials exist.
    if (errors::Is(err, passkey::ErrPasskeyNotFound)) throw passkey::ErrInvalidPasskey;
    throw;
  }
  passkey::Passkey p;
  try {
    // Loaded again because the row ID and the stored counter are needed below; the passkey may
    // have been deleted since the callback read it, which counts as a refusal too.
    p = passkeys->GetByCredentialID(ctx, a.CredentialID);
  } catch (const errors::Error& err) {
    if (errors::Is(err, passkey::ErrPasskeyNotFound)) throw passkey::ErrInvalidPasskey;
    throw;
  }
  if (p.UserID != a.UserID) throw passkey::ErrInvalidPasskey;
  user::User u;
  try {
    u = users->Get(ctx, a.UserID);
  } catch (const errors::Error& err) {
    if (errors::Is(err, user::ErrUserNotFound)) throw passkey::ErrInvalidPasskey;
    throw;
  }
  // Authenticators that never count report 0 each time and keep working.
  if (!platform::webauthn::SignCountAcceptable(p.SignCount, a.SignCount)) throw passkey::ErrSignCounterNotIncreased;
  try {
    // Passes the old counter along with the new one, so the store can notice that another sign-in
    // has moved it since it was read.
    passkeys->RecordLogin(ctx, p.ID, p.SignCount, a.SignCount, a.Flags, now());
  } catch (const errors::Error& err) {
    // Deleted meanwhile; a counter moved by a concurrent sign-in is passed on.
    if (errors::Is(err, passkey::ErrPasskeyNotFound)) throw passkey::ErrInvalidPasskey;
    throw;
  }
  return u;
}

void FinishPasskeyLoginUseCase::recordRejected(const Context& ctx, const errors::Error& err) {
  // Lets only refusals through: a failing store says nothing about the passkey and is not a failed
  // login.
  if (!errors::Is(err, passkey::ErrInvalidPasskey)) return;
  audit::Event e = audit::NewEvent("auth.login_failed", audit::CategoryAuth);
  // No account is named, even when the answer pointed to one, because the sign-in was not proven.
  e.Actor = audit::Actor{std::string(audit::ActorAnonymous), std::nullopt, ""};
  e.Outcome = audit::OutcomeFailed;
  // A counter that did not increase also matches ErrInvalidPasskey, so it passes the check above
  // and is told apart only here.
  e.FailureReason =
      std::string(errors::Is(err, passkey::ErrSignCounterNotIncreased) ? kPasskeyCloneReason : kInvalidPasskeyReason);
  e.Security = true;
  e.Params = {{"method", "passkey"}};
  recorder->Record(ctx, std::move(e));
}

user::User FinishPasskeyLoginUseCase::Finish(const Context& ctx, std::string_view challengeID,
                                             std::string_view credential) {
  user::User u;
  try {
    u = authenticate(ctx, challengeID, credential);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    // Recorded before the error goes on, so the caller sees the same error whether or not an event
    // was written.
    recordRejected(ctx, err);
    throw err;
  }
  audit::Event e = audit::NewEvent("auth.login", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  e.Params = {{"method", "passkey"}};
  recorder->Record(ctx, std::move(e));
  return u;
}

std::vector<passkey::Passkey> ListPasskeysUseCase::ListByUser(const Context& ctx, uint32_t userID) {
  return passkeys->ListByUser(ctx, userID);
}

passkey::Passkey ownedPasskey(const Context& ctx, passkey::Repository& passkeys, uint32_t userID, uint32_t passkeyID) {
  passkey::Passkey p = passkeys.Get(ctx, passkeyID);
  // Another user's passkey looks just like one that does not exist, so IDs cannot be probed.
  if (p.UserID != userID) throw passkey::ErrPasskeyNotFound;
  return p;
}

passkey::Passkey RenamePasskeyUseCase::Rename(const Context& ctx, uint32_t userID, uint32_t passkeyID,
                                              std::string_view name) {
  // Checked first, so an unusable name is refused before anything is read.
  std::string normalized = passkey::NormalizeName(name);
  user::User u = users->Get(ctx, userID);
  // Settles ownership and keeps the old name, which the audit event needs once the rename has
  // overwritten it.
  passkey::Passkey before = ownedPasskey(ctx, *passkeys, u.ID, passkeyID);
  passkey::Passkey after = passkeys->Rename(ctx, u.ID, passkeyID, normalized);
  audit::Event e = audit::NewEvent("auth.passkey_renamed", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  e.Target = passkeyTarget(after);
  e.Params = {{"from", before.Name}, {"to", after.Name}};
  recorder->Record(ctx, std::move(e));
  return after;
}

void DeletePasskeyUseCase::Delete(const Context& ctx, uint32_t userID, uint32_t passkeyID,
                                  std::string_view currentPassword) {
  user::User u = users->Get(ctx, userID);
  comparePassword(ctx, *hasher, u, currentPassword);
  // Read before the deletion, because the mail and the audit event still need the name and ID
  // afterwards.
  passkey::Passkey p = ownedPasskey(ctx, *passkeys, u.ID, passkeyID);
  passkeys->Delete(ctx, u.ID, p.ID);
  notifier.removed(p.Name, u);
  audit::Event e = audit::NewEvent("auth.passkey_removed", audit::CategoryAuth);
  e.Actor = audit::UserActor(u);
  e.Target = passkeyTarget(p);
  e.Security = true;
  recorder->Record(ctx, std::move(e));
}

}  // namespace kestrune::infrastructure::useCases
