#include "internal/infrastructure/useCases/auditFailures.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/auditing/testsupport/events.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace user = domain::user;
namespace role = domain::role;

TEST(ReasonFor, FindsTheFirstMatchingRow) {
  errors::Error permission = errors::Make<role::MissingPermissionError>("users.invite");
  struct Case {
    std::string name;
    errors::Error err;
    std::vector<failureReason> extra;
    std::string want;
  };
  std::vector<Case> cases = {
      {"sentinel", user::ErrRegistrationClosed, {}, "Registration is closed on this site."},
      {"wrapped twice",
       errors::Wrap("sending", errors::Wrap("smtp", user::ErrVerificationEmailNotSent)),
       {},
       "The verification email could not be sent."},
      {"joined with another error",
       errors::Join({errors::New("dial tcp: refused"), user::ErrPasswordTooLong}),
       {},
       "The password is longer than 72 bytes."},
      {"typed error for the owner", errors::Make<user::LastAdminError>("Owner"), {}, "Last Owner."},
      {"typed error for another role", errors::Make<user::LastAdminError>("Admin"), {}, "Last administrator."},
      {"invitation row", domain::invite::ErrInviteExpired, {}, "That invitation has expired."},
      {"no row", permission, {}, std::string(kFallbackFailureReason)},
      {"extra row", permission, {{role::ErrMissingPermission, "You may not do that."}}, "You may not do that."},
      {"extra row wins over the shared one",
       user::ErrWrongPassword,
       {{user::ErrWrongPassword, "Check the password."}},
       "Check the password."},
      {"same text, other error", errors::New("registration closed"), {}, std::string(kFallbackFailureReason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasonFor(c.err, c.extra), c.want);
  }
}

TEST(ReasonFor, EverySentenceFitsTheActivityRecord) {
  for (const auto& row : failureReasons()) EXPECT_LT(row.reason.size(), 256u) << row.reason;
}

TEST(RecordFailure, RecordsAFailedCopyUnlessTheErrorIsQuiet) {
  struct Case {
    std::string name;
    errors::Error err;
    bool recorded;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"reasoned error", user::ErrEmailUnavailable, true, "The new address can't be used for this account."},
      {"quiet error", user::ErrUserNotFound, false, ""},
      {"wrapped quiet error", errors::Wrap("loading", domain::author::ErrAuthorNotFound), false, ""},
      // Same text as the quiet author slug error, but another error.
      {"article slug", domain::article::ErrInvalidArticleSlug, true, std::string(kFallbackFailureReason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auditing::testsupport::CollectingRecorder recorder;
    audit::Event e = audit::NewEvent("user.register", audit::CategoryUsers);
    e.Actor = audit::Actor{"anonymous", std::nullopt, "ada"};
    e.Params["k"] = "v";
    recordFailure(context::Background(), recorder, c.err, {}, e);
    auto got = recorder.Events();
    if (!c.recorded) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Action, "user.register");
    EXPECT_EQ(got[0].Outcome, "failed");
    EXPECT_EQ(got[0].FailureReason, c.reason);
    EXPECT_EQ(got[0].Actor.Name, "ada");
    EXPECT_EQ(got[0].Params.size(), 1u);
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
