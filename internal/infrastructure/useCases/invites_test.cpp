// Invitations on the real stores with a driven clock: who may be invited to
// what, codes that expire, are used once and survive a failed renewal mail.
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/invite_repository.h"
#include "internal/infrastructure/useCases/inviteUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;
using testsupport::Accounts;
using testsupport::Caught;

// Wires the five use cases to one set of stores, one recorder, one clock and one recording mailer,
// so that what one does the others see. Members are initialised in the order of declaration: mail
// and invites must stay above the use cases that take them, and admin above caller.
struct Invites : Accounts {
  std::shared_ptr<testsupport::RecordingMail> mail = std::make_shared<testsupport::RecordingMail>();
  std::shared_ptr<persistence::repositories::InviteRepository> invites =
      std::make_shared<persistence::repositories::InviteRepository>(database.db());
  inviteMailer mailer{mail, "https://cms.example.com"};
  CreateInviteUseCase create{users, invites, roles, contentTypes, hasher, mailer, recorder, now};
  RenewInviteUseCase renew{users, invites, roles, contentTypes, hasher, mailer, recorder, now};
  CancelInviteUseCase cancel{invites, recorder};
  GetInviteUseCase get{invites, hasher, now};
  AcceptInviteUseCase accept{users, invites, roles, hasher, recorder, now};

  user::User admin = User("admin");
  // Admin's grants are enough to invite to Writer, while Owner is refused as locked even to this
  // caller.
  ContentCaller caller{admin.ID, Role("Admin").GrantSet(), 0};

  // Reads the code from the latest mail, since the store holds only its hash and digest. At least
  // one mail must have been sent.
  std::string lastCode() { return mail->sent.back().Data.at("VerificationCode").AsString(); }
  // Lists failures in recorded order as "action: reason". Tests compare the whole list, so a
  // failure that should stay unrecorded shows up as an extra entry.
  std::vector<std::string> failed() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.Outcome == "failed") out.push_back(e.Action + ": " + e.FailureReason.value_or(""));
    }
    return out;
  }
};

TEST(Invites, CreateInvitesTheLowerCasedAddressToWriterByDefault) {
  Invites t;
  auto [inv, ref] = t.create.CreateInvite(t.ctx, t.caller, "New.Person@Example.com", t.admin.ID, 0);
  EXPECT_EQ(inv.Email, "new.person@example.com");
  EXPECT_EQ(ref.Name, "Writer");
  // The clock moves only when a test advances it, so the expiry can be compared exactly.
  EXPECT_EQ(inv.ExpiresAt, t.clock->Now().Add(std::chrono::hours(72)));
  ASSERT_EQ(t.mail->sent.size(), 1u);
  EXPECT_EQ(t.mail->sent[0].To, "new.person@example.com");
  EXPECT_EQ(t.mail->sent[0].Data.at("Subject").AsString(), "admin invited you to Kestrune");
  audit::Event e = t.Events().back();
  EXPECT_EQ(e.Action, "invite.create");
  EXPECT_EQ(e.Target, audit::NewTarget("invite", std::to_string(inv.ID), inv.Email));
  // The use case sets role_id before role; the JSON has them in key order.
  EXPECT_EQ(json::Marshal(json::Value(e.Params)), R"({"role":"Writer","role_id":)" + std::to_string(ref.ID) + "}");
}

TEST(Invites, RefusalsOfCreate) {
  Invites t;
  t.User("taken");
  t.create.CreateInvite(t.ctx, t.caller, "pending@example.com", t.admin.ID, 0);
  struct Case {
    std::string name, email;
    uint32_t roleID;
    errors::Error want;
  } cases[] = {
      {"the owner's role", "a@example.com", t.Role("Owner").ID, role::ErrRoleLocked},
      {"a role that does not exist", "a@example.com", 9999, role::ErrUnknownRole},
      {"an account's address in other letters", "TAKEN@example.com", 0, invite::ErrEmailHasAccount},
      {"an address with a pending invitation", "pending@example.com", 0, invite::ErrPendingInviteExists},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        errors::Is(Caught([&] { t.create.CreateInvite(t.ctx, t.caller, c.email, t.admin.ID, c.roleID); }), c.want))
        << c.name;
  }
  // Only the last two are worth a line in the activity log.
  EXPECT_EQ(t.failed(), (std::vector<std::string>{"invite.create: That email already has an account.",
                                                  "invite.create: An invitation is already pending for that email."}));
}

TEST(Invites, AnExpiredInvitationIsRefusedAndReplacedByANewOne) {
  Invites t;
  auto [first, ref] = t.create.CreateInvite(t.ctx, t.caller, "late@example.com", t.admin.ID, 0);
  std::string code = t.lastCode();
  EXPECT_EQ(t.get.GetInvite(t.ctx, code).ID, first.ID);
  // Exactly the lifetime, not a moment more: an invite counts as expired from the very instant of
  // ExpiresAt.
  t.clock->Advance(std::chrono::hours(72));
  EXPECT_TRUE(errors::Is(Caught([&] { t.get.GetInvite(t.ctx, code); }), invite::ErrInviteExpired));
  EXPECT_TRUE(
      errors::Is(Caught([&] { t.accept.AcceptInvite(t.ctx, code, "late", "password1"); }), invite::ErrInviteExpired));
  // Creating again for the same address deletes the expired row first, where a pending one would
  // have been refused.
  auto [second, _] = t.create.CreateInvite(t.ctx, t.caller, "late@example.com", t.admin.ID, 0);
  auto all = t.invites->GetAll(t.ctx);
  ASSERT_EQ(all.size(), 1u) << "the expired invitation made way";
  EXPECT_EQ(all[0].ID, second.ID);
  // The refused GetInvite above left no entry, because looking a code up is not audited.
  EXPECT_EQ(t.failed(), (std::vector<std::string>{"invite.accept: That invitation has expired."}));
}

TEST(Invites, AcceptanceCreatesTheVerifiedAccountOnce) {
  Invites t;
  role::Role writer = t.Role("Writer");
  t.create.CreateInvite(t.ctx, t.caller, "bob@example.com", t.admin.ID, writer.ID);
  std::string code = t.lastCode();
  // Created after the invitation, so that the username is occupied by the time the second refusal
  // is tried.
  t.User("taken");
  struct Case {
    std::string name, username, password;
    errors::Error want;
  } refusals[] = {
      {"a username with a blank", "bo b", "password1", user::ErrUsernameInvalid},
      {"a taken username", "taken", "password1", user::ErrUsernameTaken},
      {"a 73-byte password", "bob", std::string(73, 'p'), user::ErrPasswordTooLong},
  };
  // None of these refusals may use the invitation up: the same code has to succeed right after the
  // loop.
  for (const auto& c : refusals) {
    EXPECT_TRUE(errors::Is(Caught([&] { t.accept.AcceptInvite(t.ctx, code, c.username, c.password); }), c.want))
        << c.name;
  }
  // 72 bytes is the longest password accepted; the 73 in the table above is one too many.
  user::User bob = t.accept.AcceptInvite(t.ctx, code, "bob", std::string(72, 'p'));
  EXPECT_TRUE(bob.IsVerified);
  EXPECT_EQ(bob.RoleID, writer.ID);
  EXPECT_EQ(bob.RoleAssignedByID, t.admin.ID);
  EXPECT_EQ(bob.Email, "bob@example.com");
  // The address now has an account as well, yet the answer is about the code, because the lookup
  // comes first.
  EXPECT_TRUE(
      errors::Is(Caught([&] { t.accept.AcceptInvite(t.ctx, code, "bob2", "password1"); }), invite::ErrInviteInvalid));
  EXPECT_EQ(t.Events().back().Actor, audit::Actor("anonymous", std::nullopt, "bob2"));
  // The last event is the refused second use, so the acceptance is the one before it.
  audit::Event accepted = t.Events()[t.Events().size() - 2];
  EXPECT_EQ(accepted.Action, "invite.accept");
  EXPECT_EQ(accepted.Actor, audit::UserActor(bob));
  auto all = t.invites->GetAll(t.ctx);
  // The accepted invite stays in the store, which is why the renewal finds it and can say so
  // instead of reporting it missing.
  EXPECT_TRUE(errors::Is(Caught([&] { t.renew.RenewInvite(t.ctx, t.caller, all[0].ID, t.admin.ID); }),
                         invite::ErrInviteAlreadyAccepted));
}

TEST(Invites, AFailedMailLeavesNoUsableCodeBehind) {
  Invites t;
  auto [inv, ref] = t.create.CreateInvite(t.ctx, t.caller, "bob@example.com", t.admin.ID, 0);
  std::string code = t.lastCode();
  // Set only after the first invitation has gone out, and left set to the end, so that the renewal
  // and the second creation both fail to send.
  t.mail->failure = errors::New("connection refused");
  errors::Error renewErr = Caught([&] { t.renew.RenewInvite(t.ctx, t.caller, inv.ID, t.admin.ID); });
  EXPECT_TRUE(errors::Is(renewErr, invite::ErrInviteEmailNotSent)) << renewErr.Text();
  // The renewal had already replaced the code in the store when the mail failed; this shows that
  // the old hash, digest and expiry were put back.
  EXPECT_EQ(t.get.GetInvite(t.ctx, code).ID, inv.ID) << "the old link still works";
  EXPECT_TRUE(errors::Is(Caught([&] { t.create.CreateInvite(t.ctx, t.caller, "carol@example.com", t.admin.ID, 0); }),
                         invite::ErrInviteEmailNotSent));
  // The one left is bob's; carol's was stored before the send and removed after it failed.
  EXPECT_EQ(t.invites->GetAll(t.ctx).size(), 1u) << "the unsent invitation is gone";
  EXPECT_EQ(t.failed(), (std::vector<std::string>{"invite.renew: The invitation email could not be sent.",
                                                  "invite.create: The invitation email could not be sent."}));
  // Cancelling sends no mail, so it works although the mailer still fails.
  t.cancel.CancelInvite(t.ctx, inv.ID);
  EXPECT_TRUE(t.invites->GetAll(t.ctx).empty());
  EXPECT_TRUE(errors::Is(Caught([&] { t.cancel.CancelInvite(t.ctx, inv.ID); }), invite::ErrInviteNotFound));
}

// A guess is answered by one lookup of its digest: with 50 invites pending
// it costs no more hash checks than with none.
TEST(Invites, ACheckCostsTheSameHoweverManyInvitesArePending) {
  Invites t;
  // Presents a code that must be refused and returns how many hash checks that took, as a
  // difference because the hasher's counter runs on through the whole test.
  auto checksFor = [&](std::string_view code) {
    int before = t.hasher->compares;
    errors::Error err = Caught([&] { t.get.GetInvite(t.ctx, code); });
    EXPECT_TRUE(errors::Is(err, invite::ErrInviteInvalid)) << err.Text();
    return t.hasher->compares - before;
  };
  // Shaped like a real code but never issued, so that only the lookup can turn it down.
  const std::string wrong = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  EXPECT_EQ(checksFor(wrong), 0);
  for (int i = 0; i < 50; ++i) {
    t.create.CreateInvite(t.ctx, t.caller, "p" + std::to_string(i) + "@example.com", t.admin.ID, 0);
  }
  // All 50 invites carry a digest, so the loop over undigested ones has nothing to go through; a
  // check per invite would give 50 here.
  EXPECT_EQ(checksFor(wrong), 0);
  std::string code = t.lastCode();
  int before = t.hasher->compares;
  // Mails went out in order, so the last code belongs to the invite with i = 49.
  EXPECT_EQ(t.get.GetInvite(t.ctx, code).Email, "p49@example.com");
  EXPECT_EQ(t.hasher->compares, before) << "the right code needs no hash check either";
}

// An invite stored before digests were kept still works while it is
// pending, checked against its hash; a renewal gives it a digest.
TEST(Invites, AnInviteWithoutADigestStillWorks) {
  Invites t;
  auto [inv, ref] = t.create.CreateInvite(t.ctx, t.caller, "old@example.com", t.admin.ID, 0);
  std::string code = t.lastCode();
  // Turns the row into one from before digests were kept. Its hash stays, and the code from the
  // mail still fits it.
  t.database.db().Exec("UPDATE invites SET code_digest = NULL WHERE id = ?", {inv.ID});
  int before = t.hasher->compares;
  EXPECT_EQ(t.get.GetInvite(t.ctx, code).ID, inv.ID);
  // One check, because this is the only undigested invite.
  EXPECT_EQ(t.hasher->compares, before + 1);
  // This wrong code is compared with the old hash as well, which is why the counter is read anew
  // below.
  EXPECT_TRUE(errors::Is(Caught([&] { t.get.GetInvite(t.ctx, "not-the-code"); }), invite::ErrInviteInvalid));

  // Renewing stores a hash and a digest, which moves the invite over to the digest lookup.
  t.renew.RenewInvite(t.ctx, t.caller, inv.ID, t.admin.ID);
  std::string renewed = t.lastCode();
  before = t.hasher->compares;
  EXPECT_EQ(t.get.GetInvite(t.ctx, renewed).ID, inv.ID);
  // The replaced code matches no digest, and with no undigested invite left it is refused without
  // a hash check.
  EXPECT_TRUE(errors::Is(Caught([&] { t.get.GetInvite(t.ctx, code); }), invite::ErrInviteInvalid));
  EXPECT_EQ(t.hasher->compares, before) << "none left to check the old way";
  user::User u = t.accept.AcceptInvite(t.ctx, renewed, "oldtimer", "password1");
  EXPECT_EQ(u.Email, "old@example.com");
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
