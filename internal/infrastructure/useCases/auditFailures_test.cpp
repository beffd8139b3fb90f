/*
 * Checks how errors end up as sentences in the activity log, from the lookup of a sentence,
 * through the decision whether a failure is recorded at all, to the wrapper that runs work and
 * records what it throws. The recording tests hand in a collecting recorder and read its events
 * back, so a quiet failure shows as an empty list. Expected sentences are written out in full,
 * which means that rewording a shared row covered here needs the same change in its case.
 */
#include "internal/infrastructure/useCases/auditFailures.h"

#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/invite/invite.h"
#include "internal/domain/purge/purge.h"
#include "internal/domain/role/role.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/domain/update/update.h"
#include "internal/domain/user/user.h"
#include "internal/infrastructure/auditing/testsupport/events.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace user = domain::user;
namespace role = domain::role;
namespace article = domain::article;

// Matching goes by the identity of the error and looks through wrapping and joining, so the SMTP
// error wrapped twice still finds its row. The text plays no part: a new error reading
// "registration closed" gets the fallback sentence, although the sentinel with that text has a
// row.
TEST(ReasonFor, FindsTheFirstMatchingRow) {
  // Has no shared row, so the same value serves two cases: alone it yields the fallback, and with
  // an extra row for role::ErrMissingPermission it yields that row's sentence. The second also
  // shows that a typed error matches the sentinel of its kind.
  errors::Error permission = errors::Make<role::MissingPermissionError>("users.invite");
  struct Case {
    std::string name;
    errors::Error err;
    std::vector<failureReason> extra;
    std::string want;
  };
  // The two LastAdminError cases differ only in the role name they carry, "Owner" or "Admin", and
  // expect different sentences, so the order and the causes of those rows matter.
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
      {"revision conflict",
       errors::Make<article::RevisionConflictError>(4),
       {},
       "The article was changed by someone else since it was opened."},
      {"slug taken with a suggestion",
       errors::Make<article::SlugTakenError>("hello-2"),
       {},
       "That slug is already used by another article on this site."},
      {"language exists",
       errors::Make<article::LanguageExistsError>(9),
       {},
       "A version in that language already exists."},
      {"address exists",
       errors::Make<article::SlugConflictError>(std::vector<uint32_t>{3}),
       {},
       "An address of the article is already used on the destination site."},
      {"lock contention",
       domain::transaction::LockTimeout(errors::New("database is locked")),
       {},
       "Another change is running on this site. Please try again."},
      // Same text, two errors: each keeps its own sentence.
      {"site reassign destination",
       domain::site::ErrInvalidSiteReassignDestination,
       {},
       "The destination site is not valid."},
      {"author reassign destination",
       domain::author::ErrInvalidAuthorReassignDestination,
       {},
       "The destination author is not valid."},
      {"site not found still has a sentence", domain::site::ErrSiteNotFound, {}, "That site does not exist."},
      {"update row", domain::update::ErrRestartMismatch, {}, "The requested restart does not match the server state."},
      {"purge row", domain::purge::ErrLibraryChanged, {}, "The library changed since the preview. Review it again."},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the expectation below is the same line for the
    // whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasonFor(c.err, c.extra), c.want);
  }
}

// The two counts are pinned on purpose of comparison: adding or removing a row fails here until
// the number is changed too. Lengths are in bytes, not characters, so a sentence of 255 bytes
// passes and one of 256 fails.
TEST(ReasonFor, EverySentenceFitsTheActivityRecord) {
  EXPECT_EQ(failureReasons().size(), 84u);
  EXPECT_EQ(quietFailures().size(), 11u);
  for (const auto& row : failureReasons()) EXPECT_LT(row.reason.size(), 256u) << row.reason;
}

// Being quiet is separate from having a sentence: ErrSiteNotFound has a row of its own in the
// lookup test above, yet leaves no event here. Quiet errors are also recognised when wrapped, as
// the "loading" case shows.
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
      {"article not found", domain::article::ErrArticleNotFound, false, ""},
      {"site not found", domain::site::ErrSiteNotFound, false, ""},
      {"wrapped quiet error", errors::Wrap("loading", domain::author::ErrAuthorNotFound), false, ""},
      // Same text as the quiet author slug error, but another error.
      {"article slug", domain::article::ErrInvalidArticleSlug, true, std::string(kFallbackFailureReason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auditing::testsupport::CollectingRecorder recorder;
    audit::Event e = audit::NewEvent("user.register", audit::CategoryUsers);
    // The actor and the parameter are filled in so that the checks below can tell a full copy of
    // the event from a new one that only carries the action.
    e.Actor = audit::Actor{"anonymous", std::nullopt, "ada"};
    e.Params["k"] = "v";
    recordFailure(context::Background(), recorder, c.err, {}, e);
    auto got = recorder.Events();
    if (!c.recorded) {
      EXPECT_TRUE(got.empty());
      // A quiet case has no event to look at, so the checks that index the list must be skipped.
      continue;
    }
    // An ASSERT rather than an EXPECT, because it leaves the test before got[0] would be read from
    // an empty list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Action, "user.register");
    EXPECT_EQ(got[0].Outcome, "failed");
    EXPECT_EQ(got[0].FailureReason, c.reason);
    EXPECT_EQ(got[0].Actor.Name, "ada");
    EXPECT_EQ(got[0].Params.size(), 1u);
  }
}

// A client that left is no failure of the server's: its write is recorded
// as abandoned once it may have changed something, and not at all before.
TEST(RecordFailure, AClientThatLeftIsAbandonedNotAServerFailure) {
  struct Case {
    std::string name;
    errors::Error err;
    bool recorded;
  };
  const errors::Error canceled = context::ErrCanceled;
  // The mark set before the change decides between the last two cases and the first three.
  // LockTimeout around an ordinary error has its own sentence in the lookup test; around a
  // cancellation the abandoned sentence is expected instead.
  std::vector<Case> cases = {
      {"cancelled", canceled, true},
      {"cancelled in a statement", errors::Join({canceled, errors::New("interrupted")}), true},
      // A reason row of the cause it interrupted does not win.
      {"cancelled while locking", domain::transaction::LockTimeout(canceled), true},
      {"cancelled before the change", beforeChange(canceled), false},
      {"cancelled before the transaction", domain::transaction::NotBegun(errors::Wrap("waiting", canceled)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auditing::testsupport::CollectingRecorder recorder;
    recordFailure(context::Background(), recorder, c.err, {},
                  audit::NewEvent("article.create", audit::CategoryArticles));
    auto got = recorder.Events();
    if (!c.recorded) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Outcome, "failed");
    EXPECT_EQ(got[0].FailureReason, std::string(kAbandonedFailureReason));
  }
  // Another failure before the change is recorded as before.
  auditing::testsupport::CollectingRecorder recorder;
  // The mark silences cancellations only: a taken username found before the change is still
  // recorded, with its usual sentence.
  recordFailure(context::Background(), recorder, beforeChange(user::ErrUsernameTaken), {},
                audit::NewEvent("user.register", audit::CategoryUsers));
  ASSERT_EQ(recorder.Events().size(), 1u);
  EXPECT_EQ(recorder.Events()[0].FailureReason, "That username is already taken.");
}

// The helper records the event as the work left it and throws the failure
// on; an unwinding passes untouched and unrecorded.
TEST(RecordingFailure, RecordsTheEventAsLeftAndThrowsTheFailureOn) {
  auditing::testsupport::CollectingRecorder recorder;
  audit::Event e = audit::NewEvent("invite.cancel", audit::CategoryUsers);
  errors::Error thrown;
  try {
    recordingFailure(context::Background(), recorder, e, [&] {
      // Set after recordingFailure was called. The helper holds the event by reference and copies
      // it only when the failure is recorded, so the id "7" must show up below; a copy taken at
      // the call would have an empty target.
      e.Target = audit::NewTarget("invite", "7", "ada@example.test");
      throw user::ErrEmailUnavailable;
    });
  } catch (const errors::Error& err) {
    thrown = err;
  }
  // The caller must get an error equal to the one thrown, so that it can still be matched after
  // passing through the helper.
  EXPECT_EQ(thrown, user::ErrEmailUnavailable);
  ASSERT_EQ(recorder.Events().size(), 1u);
  EXPECT_EQ(recorder.Events()[0].Target.ID, "7");
  EXPECT_EQ(recorder.Events()[0].FailureReason, "The new address can't be used for this account.");

  // Derives from errors::Unwind and not from std::exception, so the handler in onFailure does not
  // match it.
  struct startOver : errors::Unwind {};
  EXPECT_THROW(recordingFailure(context::Background(), recorder, e, [] { throw startOver{}; }), startOver);
  // Still the one event of the first failure: the unwinding added none.
  EXPECT_EQ(recorder.Events().size(), 1u);
  // The result of the work comes back through both helpers unchanged, and success records nothing
  // by itself.
  EXPECT_EQ(recordingFailure(context::Background(), recorder, e, [] { return 3; }), 3);
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
