/*
 * Builds the /v1/auth router: it makes one handler per feature, composes the middleware chains,
 * and binds each route to a handler method. A request passes the router's own chain first, then
 * the chain of its group, then the route's error table, and reaches the handler last. Which routes
 * share a group decides which share a rate budget, since every limiter made here has its own
 * counters. The order within a chain matters as well, as later checks rely on what earlier ones
 * have established.
 */
#include "api/handlers/auth/router.h"

#include "api/handlers/auth/internal.h"
#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/ratelimit.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/response/guard.h"

namespace kestrune::api::handlers::auth {

namespace middleware = api::middleware;
namespace response = pkg::response;

namespace {

// The per-user budget of the security-sensitive account changes.
constexpr int kAccountChangeLimit = 5;
constexpr std::chrono::minutes kAccountChangeWindow{15};

}  // namespace

// The handlers are held by shared pointers to const, so several routes can be bound to one
// instance. The lambdas below capture by reference and are called only while the router is being
// built; the limiters they return stay in the routes.
http::Router NewAuthRouter(const AuthRoutes& uc, bool isProduction, int maxAttempts,
                           platform::timeutil::Duration window, const std::vector<std::string>& trustedProxies) {
  auto login = std::make_shared<const LoginHandler>(
      LoginHandler{uc.Token, uc.CreateUserUseCase, uc.AuthenticateUserUseCase, isProduction});
  auto verification = std::make_shared<const VerificationHandler>(
      VerificationHandler{uc.VerifyUserUseCase, uc.CancelRegistrationUseCase, isProduction});
  auto me =
      std::make_shared<const MeHandler>(MeHandler{uc.GetUserUseCase, uc.GetMyAuthorUseCase, uc.GetMyAccessUseCase});
  auto passkeys = std::make_shared<const PasskeyHandler>(
      PasskeyHandler{uc.Token, isProduction, uc.BeginPasskeyRegistrationUseCase, uc.FinishPasskeyRegistrationUseCase,
                     uc.BeginPasskeyLoginUseCase, uc.FinishPasskeyLoginUseCase, uc.ListPasskeysUseCase,
                     uc.RenamePasskeyUseCase, uc.DeletePasskeyUseCase});
  auto reset = std::make_shared<const PasswordResetHandler>(
      PasswordResetHandler{uc.RequestPasswordResetUseCase, uc.ResetPasswordUseCase});
  auto invitation = std::make_shared<const AcceptInviteHandler>(
      AcceptInviteHandler{uc.Token, uc.GetInviteUseCase, uc.AcceptInviteUseCase, isProduction});
  auto email = std::make_shared<const EmailChangeHandler>(
      EmailChangeHandler{uc.RequestEmailChangeUseCase, uc.ResendEmailChangeUseCase, uc.CancelEmailChangeUseCase,
                         uc.ConfirmEmailChangeUseCase});

  // Used in the router's own chain and again inside the groups that authenticate, where it stands
  // in front of the steps that need the token.
  auto verifier = authtoken::Verifier(uc.Token);
  auto currentToken = middleware::RequireCurrentToken(uc.GetUserUseCase);
  // Each call makes counters of its own: routes share a budget only when they
  // sit in one group.
  auto perAddressLimit = [&]() -> std::vector<http::Middleware> {
    // The real client address has to be settled before the limiter takes its key. The other way
    // round, clients behind one trusted proxy would be counted together under the proxy's address.
    return {middleware::TrustedProxyRealIP(trustedProxies),
            middleware::NewKeyedRateLimiter(maxAttempts, window, middleware::ConnectionHostKey)};
  };

  // Each route answers its failures by its own table.
  auto registration = response::ErrorWriter(detail::writeRegistrationError);
  auto verificationTable = response::Table(detail::verificationErrors());
  auto inviteTable = response::ErrorWriter(detail::writeInviteError);
  auto emailTable = response::Table(detail::emailChangeErrors());
  auto passkeyTable = response::ErrorWriter(detail::writePasskeyError);

  http::Router r;
  // Applies to every route below. The guard stands outermost, so it also answers failures of the
  // middleware behind it and of the routes that bring no table of their own.
  r.Use(
      {response::Guard(response::Unexpected()), verifier, middleware::AuditContext(uc.GetUserUseCase, trustedProxies)});

  // A group for password sign-in alone, so passkey attempts do not use up its budget.
  http::Router signIn = r.With(perAddressLimit());
  http::Middleware bodyCap = http::LimitBody(pkg::decode::kMaxJSONBody);
  // The cap is appended last, so the limiter turns a request away before its body comes into play.
  // The chain is taken by value and returned, which lets the result of perAddressLimit be passed
  // in directly.
  auto capped = [&](std::vector<http::Middleware> chain) {
    chain.push_back(bodyCap);
    return chain;
  };
  // Signed in with a current token, verified or not; sessions only.
  http::Router verificationGroup =
      r.With({middleware::RequireSession, verifier, authtoken::Authenticator, currentToken});
  // The caller itself, by session or API key.
  http::Router identity = r.With({verifier, uc.APIKeyAuth, authtoken::Authenticator, currentToken});

  // These two routes and /logout have no limiter and no body cap from this router.
  r.Post("/register", response::Guarded(registration, http::BindMethod(login, &LoginHandler::Register)));
  r.Get("/registration", response::Guarded(registration, http::BindMethod(login, &LoginHandler::RegistrationStatus)));
  signIn.Post("/login", response::Guarded(detail::writeLoginError, http::BindMethod(login, &LoginHandler::Login)));
  // Passkey sign-in: a per-address group of its own for its begin and finish.
  http::Router passkeySignIn = r.With(perAddressLimit());
  // Begin and finish count together: with a budget of 5, two full sign-ins use 4 requests and
  // leave one. The two routes have different error writers, because the finish answers failures in
  // its own way.
  passkeySignIn.Post("/passkey/login/begin",
                     response::Guarded(passkeyTable, http::BindMethod(passkeys, &PasskeyHandler::BeginLogin)));
  passkeySignIn.Post(
      "/passkey/login/finish",
      response::Guarded(detail::writePasskeyLoginError, http::BindMethod(passkeys, &PasskeyHandler::FinishLogin)));
  r.Post("/logout", http::BindMethod(login, &LoginHandler::Logout));
  // No table is attached here, so a failure falls to the router's guard and is answered as
  // unexpected, with nothing specific to the address.
  r.With(capped(perAddressLimit()))
      .Post("/password-reset", http::BindMethod(reset, &PasswordResetHandler::RequestPasswordReset));
  // Each confirmation costs a bcrypt comparison: limited per address like
  // sign-in, with counters of its own.
  r.With(capped(perAddressLimit()))
      .Post("/password-reset/confirm",
            response::Guarded(response::Table(detail::passwordResetErrors()),
                              http::BindMethod(reset, &PasswordResetHandler::ResetPassword)));
  // Looking up an invitation and accepting it draw on one budget, so guessing codes through either
  // route is slowed by the same counters.
  http::Router invitations = r.With(capped(perAddressLimit()));
  invitations.Get("/invite",
                  response::Guarded(inviteTable, http::BindMethod(invitation, &AcceptInviteHandler::GetInvite)));
  invitations.Post("/invite/accept",
                   response::Guarded(inviteTable, http::BindMethod(invitation, &AcceptInviteHandler::AcceptInvite)));
  // Reached with a session of an unverified account too; requiring verification here would lock
  // out the accounts these two routes are for.
  verificationGroup.Post(
      "/verify", response::Guarded(verificationTable, http::BindMethod(verification, &VerificationHandler::Verify)));
  verificationGroup.Delete(
      "/register",
      response::Guarded(verificationTable, http::BindMethod(verification, &VerificationHandler::CancelRegistration)));
  // Account security (e-mail changes and passkey management): sessions only,
  // verified accounts only, with per-user limits.
  http::Router account =
      r.With({middleware::RequireSession, verifier, middleware::AuditContext(uc.GetUserUseCase, trustedProxies),
              middleware::RequireSignedIn, authtoken::Authenticator, currentToken,
              middleware::RequireVerifiedUser(uc.GetUserUseCase), bodyCap});
  // Each limited route counts in a table of its own.
  auto perUserLimit = [] {
    // Keyed by user, so it must run behind the authentication of the account group; the calls
    // below add it with account.With, which places it after that chain.
    return middleware::NewKeyedRateLimiter(5, std::chrono::minutes(15), middleware::UserRateLimitKey);
  };
  // Listing, finishing a registration and renaming carry no per-user limiter. The finish is
  // bounded indirectly, as it needs a challenge from the limited begin.
  account.Get("/passkeys", response::Guarded(passkeyTable, http::BindMethod(passkeys, &PasskeyHandler::List)));
  account.Post("/passkeys/register/finish",
               response::Guarded(detail::writePasskeyRegistrationError,
                                 http::BindMethod(passkeys, &PasskeyHandler::FinishRegistration)));
  account.Patch("/passkeys/{id}", response::Guarded(passkeyTable, http::BindMethod(passkeys, &PasskeyHandler::Rename)));
  // Each call of perUserLimit makes a new table, so five begins leave the five deletions of the
  // same user untouched.
  account.With({perUserLimit()})
      .Post("/passkeys/register/begin",
            response::Guarded(passkeyTable, http::BindMethod(passkeys, &PasskeyHandler::BeginRegistration)));
  account.With({perUserLimit()})
      .Delete("/passkeys/{id}", response::Guarded(passkeyTable, http::BindMethod(passkeys, &PasskeyHandler::Delete)));
  // Cancelling and confirming stay outside the limited group below, so a user who has spent that
  // budget can still finish or drop a pending change.
  account.Delete("/email/change", response::Guarded(emailTable, http::BindMethod(email, &EmailChangeHandler::Cancel)));
  account.Post("/email/confirm", response::Guarded(emailTable, http::BindMethod(email, &EmailChangeHandler::Confirm)));
  // One limiter for both routes of this group: three changes and two resends within 15 minutes use
  // it up, and a sixth request of either kind is refused.
  http::Router emailChange = account.With(
      {middleware::NewKeyedRateLimiter(kAccountChangeLimit, kAccountChangeWindow, middleware::UserRateLimitKey)});
  emailChange.Post("/email/change",
                   response::Guarded(emailTable, http::BindMethod(email, &EmailChangeHandler::Request)));
  emailChange.Post("/email/resend",
                   response::Guarded(emailTable, http::BindMethod(email, &EmailChangeHandler::Resend)));
  // The one route here that admits API keys. Its group does not ask for a verified account, so an
  // unverified user can still read its own state.
  identity.Get("/me", response::Guarded(response::Table(detail::meErrors()), http::BindMethod(me, &MeHandler::Me)));
  return r;
}

}  // namespace kestrune::api::handlers::auth
