// The role rules as the role, role change, removal and ownership use cases
// apply them, on the real stores.
#include <gtest/gtest.h>

#include "internal/infrastructure/persistence/repositories/invite_repository.h"
#include "internal/infrastructure/useCases/roleUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "internal/infrastructure/useCases/userUseCases.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;
using testsupport::Accounts;
using testsupport::Caught;

// The use cases under test, wired to one set of stores from Accounts. Members are initialized in
// the order they are declared, so the viewer must stand before the use cases that copy it, and the
// two users before the callers built from their ids.
struct Roles : Accounts {
  // Opened on the same database as the other stores, so an invitation written here counts when
  // roles look for their members.
  std::shared_ptr<persistence::repositories::InviteRepository> invites =
      std::make_shared<persistence::repositories::InviteRepository>(database.db());
  roleViewer viewer{roles, users, contentTypes};
  CreateRoleUseCase create{roles, contentTypes, recorder, viewer};
  UpdateRoleUseCase update{roles, users, contentTypes, recorder, viewer, now};
  DeleteRoleUseCase del{roles, users, contentTypes, recorder, viewer};
  ReassignRoleMembersUseCase reassign{roles, users, contentTypes, recorder};
  ChangeUserRoleUseCase change{users, roles, contentTypes, recorder};
  RemoveUserUseCase remove{users, roles, contentTypes, recorder};
  UpdateUserProfileUseCase profile{users, recorder};
  TransferOwnershipUseCase transfer{users, roles, recorder};
  LookupUserNamesUseCase lookup{users};

  // The second argument says whether the account is verified; the ownership test passes false for
  // its pending account.
  user::User owner = User("owner", true, "Owner");
  user::User admin = User("admin", true, "Admin");
  // The grants are taken from the role when the fixture is built. Later changes of the role or of
  // the user don't reach these callers.
  ContentCaller asOwner{owner.ID, Role("Owner").GrantSet(), 0};
  ContentCaller asAdmin{admin.ID, Role("Admin").GrantSet(), 0};

  // Compared before and after a step to show how many events that step recorded.
  size_t events() { return Events().size(); }
};

TEST(RoleWrites, CreateAndItsRefusals) {
  Roles t;
  // The padded name and the unsorted grants show that both are normalized before they are stored.
  RoleView v = t.create.Create(t.ctx, t.asAdmin, "  Editors ", "",
                               {{"content.update", "all"}, {"authors.view", "all"}, {"content.read", "all"}});
  EXPECT_EQ(v.Role.Name, "Editors");
  EXPECT_EQ(v.Role.Version, 1u);
  // The stored order isn't alphabetical, or authors.view would come first; it was given second and
  // ends up last.
  EXPECT_EQ(json::Marshal(v.Role.Grants), R"([{"key":"content.read","scope":"all"},)"
                                          R"({"key":"content.update","scope":"all"},)"
                                          R"({"key":"authors.view","scope":"all"}])");
  EXPECT_EQ(t.Events().back().Action, "role.create");
  size_t before = t.events();
  // Each case has one fault, so the error names the rule that caught it. "editors" collides with
  // the stored "Editors", which shows that names are compared without regard to case, and its
  // empty grant list passes validation so that the name check is reached. A plain grant can't have
  // the scope "none", and media.read takes no content type even though "article" exists.
  struct Case {
    std::string name;
    std::vector<role::Grant> grants;
    errors::Error want;
  } cases[] = {
      {"editors", {}, role::ErrRoleNameUsed},
      {"   ", {}, role::ErrInvalidRoleName},
      {"Scoped", {{"content.create", "own"}}, role::ErrInvalidScope},
      {"Plain none", {{"content.read", "none"}}, role::ErrInvalidScope},
      {"Owner only", {{"settings.delete_site", "all"}}, role::ErrOwnerOnlyPermission},
      {"Unknown type", {{"content.read:nosuch", "all"}}, role::ErrUnknownContentType},
      {"Unknown key", {{"media.read:article", "all"}}, role::ErrUnknownPermission},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(Caught([&] { t.create.Create(t.ctx, t.asAdmin, c.name, "", c.grants); }), c.want)) << c.name;
  }
  // A typed "none" narrows a plain grant and is allowed.
  t.create.Create(t.ctx, t.asAdmin, "Narrow", "", {{"content.read", "own"}, {"content.read:article", "none"}});
  // The one extra event belongs to "Narrow"; the seven refusals before it were thrown ahead of the
  // store call.
  EXPECT_EQ(t.events(), before + 1) << "refusals are not recorded";
}

TEST(RoleWrites, EditsAreVersionedAndBuiltInRolesGuarded) {
  Roles t;
  RoleView v = t.create.Create(t.ctx, t.asAdmin, "Editors", "", {{"content.read", "all"}});
  size_t before = t.events();
  // Sends back what the creation answered, so the diff is empty and name and description match.
  RoleView same =
      t.update.Update(t.ctx, t.asAdmin, v.Role.ID, v.Role.Name, v.Role.Description, v.Role.Grants, v.Role.Version);
  EXPECT_EQ(same.Role.Version, 1u);
  EXPECT_EQ(t.events(), before) << "an edit that changes nothing stores and records nothing";
  // Version 1 is still current because the edit before it stored nothing; this one raises it to 2.
  RoleView edited = t.update.Update(t.ctx, t.asAdmin, v.Role.ID, "Editors", "more", {{"content.read", "own"}}, 1);
  EXPECT_EQ(edited.Role.Version, 2u);
  ASSERT_TRUE(edited.UpdatedBy);
  EXPECT_EQ(edited.UpdatedBy->ID, t.admin.ID);
  audit::Event e = t.Events().back();
  EXPECT_EQ(e.Action, "role.edit");
  // A new scope for the same key is one changed entry, not a removal and an addition.
  EXPECT_EQ(json::Marshal(e.Params.find("changed")->second), R"([{"from":"all","key":"content.read","to":"own"}])");

  role::Role writer = t.Role("Writer");
  // The wanted errors also fix the order of the checks in Update. The role is at version 2 by now,
  // so version 1 is stale in the first case. The owner's role is refused as locked before anything
  // else is looked at. Admin editing Admin fails on the missing permission, since that check for
  // built-in roles runs before the one for one's own role.
  struct Case {
    std::string name;
    ContentCaller caller;
    uint32_t id;
    std::string roleName;
    uint32_t version;
    errors::Error want;
  } cases[] = {
      {"an old version", t.asAdmin, v.Role.ID, "Editors", 1, role::ErrRoleModifiedConcurrently},
      {"the owner's role", t.asOwner, t.Role("Owner").ID, "Owner", 1, role::ErrRoleLocked},
      {"a built-in role by an admin", t.asAdmin, writer.ID, "Writer", writer.Version, role::ErrMissingPermission},
      {"a built-in role renamed", t.asOwner, writer.ID, "Writers", writer.Version, role::ErrBuiltInRoleRename},
      {"the role one holds", t.asAdmin, t.Role("Admin").ID, "Admin", 1, role::ErrMissingPermission},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        errors::Is(Caught([&] { t.update.Update(t.ctx, c.caller, c.id, c.roleName, "", {}, c.version); }), c.want))
        << c.name;
  }
  // The refused edits left Writer untouched, so the version read before the loop still holds. A
  // built-in role may be emptied by a caller with the owner-only permission.
  RoleView emptied = t.update.Update(t.ctx, t.asOwner, writer.ID, "Writer", "", {}, writer.Version);
  EXPECT_TRUE(emptied.Role.Grants.empty());
  // Reset is a versioned edit like any other: it needs the version the emptying left and raises it
  // by one.
  RoleView reset = t.update.Reset(t.ctx, t.asOwner, writer.ID, emptied.Role.Version);
  EXPECT_EQ(reset.Role.Version, emptied.Role.Version + 1);
  // Relies on Writer being third in the seeded list; a change of that order breaks this line.
  EXPECT_EQ(reset.Role.Grants, role::BuiltInRoles()[2].EffectiveGrants());
  // Version 2 is the current one and the caller has the permission, so only the role being a
  // custom one can cause the refusal.
  EXPECT_TRUE(errors::Is(Caught([&] { t.update.Reset(t.ctx, t.asOwner, v.Role.ID, 2); }), role::ErrRoleNotBuiltIn));
}

TEST(RoleWrites, DeleteAndReassign) {
  Roles t;
  RoleView a = t.create.Create(t.ctx, t.asAdmin, "A", "", {{"content.read", "all"}});
  RoleView b = t.create.Create(t.ctx, t.asAdmin, "B", "", {});
  // Written straight to the store and already expired by an hour: it can no longer be used, yet it
  // still makes B a role with a member.
  domain::invite::Invite inv;
  inv.Email = "x@example.com";
  inv.HashedCode = "hashed:x";
  inv.ExpiresAt = t.clock->Now().Add(std::chrono::hours(-1));
  inv.RoleID = b.Role.ID;
  inv.CreatedAt = t.clock->Now();
  t.invites->Create(t.ctx, inv);
  // The calls are only stored here and run in the loop below, after the events are counted.
  struct Case {
    std::string name;
    std::function<void()> call;
    errors::Error want;
  } cases[] = {
      {"a role held by an expired invitation", [&] { t.del.Delete(t.ctx, t.asAdmin, b.Role.ID); },
       role::ErrRoleHasMembers},
      {"a built-in role", [&] { t.del.Delete(t.ctx, t.asAdmin, t.Role("Writer").ID); }, role::ErrRoleBuiltIn},
      {"to itself", [&] { t.reassign.Reassign(t.ctx, t.asAdmin, a.Role.ID, a.Role.ID); },
       role::ErrInvalidReassignTarget},
      {"to no role", [&] { t.reassign.Reassign(t.ctx, t.asAdmin, a.Role.ID, 9999); }, role::ErrReassignTargetNotFound},
      {"to the owner's role", [&] { t.reassign.Reassign(t.ctx, t.asAdmin, a.Role.ID, t.Role("Owner").ID); },
       role::ErrInvalidReassignTarget},
  };
  size_t before = t.events();
  for (const auto& c : cases) EXPECT_TRUE(errors::Is(Caught(c.call), c.want)) << c.name;
  // Nobody holds A, so the move succeeds with 0 and adds no event.
  EXPECT_EQ(t.reassign.Reassign(t.ctx, t.asAdmin, a.Role.ID, b.Role.ID), 0);
  EXPECT_EQ(t.events(), before) << "refusals and an empty move record nothing";
  // The one member moved is the expired invitation. With it gone from B, the deletion refused
  // above goes through.
  EXPECT_EQ(t.reassign.Reassign(t.ctx, t.asAdmin, b.Role.ID, a.Role.ID), 1);
  EXPECT_EQ(t.Events().back().Action, "role.reassign");
  t.del.Delete(t.ctx, t.asAdmin, b.Role.ID);
  EXPECT_TRUE(errors::Is(Caught([&] { t.roles->Get(t.ctx, b.Role.ID); }), role::ErrRoleNotFound));
}

TEST(UserRoles, ChangesAreCoveredAndRecorded) {
  Roles t;
  user::User bob = t.User("bob", true, "Writer");
  role::Role writer = t.Role("Writer");
  size_t before = t.events();
  // Giving the role the user already has is answered normally, but sets no assigner and records
  // nothing.
  DirectoryEntry same = t.change.ChangeRole(t.ctx, t.asAdmin, bob.ID, writer.ID);
  EXPECT_EQ(same.Role->Name, "Writer");
  EXPECT_FALSE(same.RoleAssignedBy);
  EXPECT_EQ(t.events(), before);
  // The locked role wins over the rule on one's own role: the owner changing themselves gets
  // ErrRoleLocked, while the admin doing the same gets ErrCannotChangeOwnRole. The owner's role is
  // refused both as the role taken away and as the role given.
  struct Case {
    std::string name;
    ContentCaller caller;
    uint32_t userID, roleID;
    errors::Error want;
  } cases[] = {
      {"one's own role", t.asAdmin, t.admin.ID, writer.ID, role::ErrCannotChangeOwnRole},
      {"one's own role as the owner", t.asOwner, t.owner.ID, writer.ID, role::ErrRoleLocked},
      {"the owner", t.asAdmin, t.owner.ID, writer.ID, role::ErrRoleLocked},
      {"to the owner's role", t.asAdmin, bob.ID, t.Role("Owner").ID, role::ErrRoleLocked},
      {"to no role", t.asAdmin, bob.ID, 9999, role::ErrUnknownRole},
      {"an unknown user", t.asAdmin, 9999, writer.ID, user::ErrUserNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(Caught([&] { t.change.ChangeRole(t.ctx, c.caller, c.userID, c.roleID); }), c.want))
        << c.name;
  }
  DirectoryEntry changed = t.change.ChangeRole(t.ctx, t.asOwner, bob.ID, t.Role("Admin").ID);
  EXPECT_EQ(changed.Role->Name, "Admin");
  ASSERT_TRUE(changed.RoleAssignedBy);
  // Owner made this change, so the assigner is the owner and not the admin who sent the earlier
  // requests.
  EXPECT_EQ(*changed.RoleAssignedBy, (RoleAssigner{t.owner.ID, "owner"}));
  audit::Event e = t.Events().back();
  EXPECT_EQ(e.Action, "user.change_role");
  EXPECT_EQ(e.Changes, (std::vector<audit::Change>{audit::TextChange("role", "Writer", "Admin")}));
  // One event for the whole test: the repeated role and the six refusals added none.
  EXPECT_EQ(t.events(), before + 1);
}

TEST(UserRoles, RemovalComparesTheRoleTheClientSaw) {
  Roles t;
  user::User bob = t.User("bob", true, "Writer");
  uint32_t writer = t.Role("Writer").ID;
  // Remove takes the role the client believes the user has. For oneself and for the owner that
  // role is the right one, so those refusals come from the other rules. Bob is a Writer, so
  // expecting Admin is stale, whereas 0 is refused as no role at all.
  struct Case {
    std::string name;
    uint32_t userID, expected;
    errors::Error want;
  } cases[] = {
      {"oneself", t.admin.ID, t.Role("Admin").ID, role::ErrCannotChangeOwnRole},
      {"a stale role", bob.ID, t.Role("Admin").ID, user::ErrUserRoleChanged},
      {"the owner", t.owner.ID, t.Role("Owner").ID, role::ErrRoleLocked},
      {"no expected role", bob.ID, 0, role::ErrUnknownRole},
      {"an unknown user", 9999, writer, user::ErrUserNotFound},
  };
  size_t before = t.events();
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(Caught([&] { t.remove.Remove(t.ctx, t.asAdmin, c.userID, c.expected); }), c.want)) << c.name;
  }
  EXPECT_EQ(t.events(), before);
  t.remove.Remove(t.ctx, t.asAdmin, bob.ID, writer);
  // The event keeps the id and the name, which can't be looked up once the account is gone.
  EXPECT_EQ(t.Events().back().Target, audit::NewTarget("user", std::to_string(bob.ID), "bob"));
  EXPECT_TRUE(errors::Is(Caught([&] { t.users->Get(t.ctx, bob.ID); }), user::ErrUserNotFound));
}

TEST(UserProfile, DisplayNamesCountLettersAfterTrimming) {
  Roles t;
  // Sixty letters of two bytes each in UTF-8, so 120 bytes: a limit counted in bytes would refuse
  // what this test expects to pass.
  std::string sixty;
  for (int i = 0; i < 60; i++) sixty += "é";
  // With the three spaces the input has 63 characters, so trimming must come before the count.
  EXPECT_EQ(t.profile.UpdateDisplayName(t.ctx, t.admin.ID, "  " + sixty + " ").DisplayName, sixty);
  size_t before = t.events();
  t.profile.UpdateDisplayName(t.ctx, t.admin.ID, sixty);
  EXPECT_EQ(t.events(), before) << "the same name again records nothing";
  // The 61st letter is one too many. Unlike the refused role writes, this refusal is recorded,
  // with the reason checked below.
  EXPECT_TRUE(errors::Is(Caught([&] { t.profile.UpdateDisplayName(t.ctx, t.admin.ID, sixty + "x"); }),
                         user::ErrInvalidDisplayName));
  EXPECT_EQ(t.Events().back().FailureReason, "That display name is too long.");
  // An empty name is valid and clears the display name.
  EXPECT_EQ(t.profile.UpdateDisplayName(t.ctx, t.admin.ID, "").DisplayName, "");
  EXPECT_EQ(t.Events().back().Changes, (std::vector<audit::Change>{audit::TextChange("display_name", sixty, "")}));
}

TEST(UserLookup, DistinctIdsInOrder) {
  Roles t;
  // Four ids give two names: the repeated admin counts once and 9999, which nobody has, is left
  // out without an error. The owner comes first although the admin was asked for first.
  auto names = t.lookup.Lookup(t.ctx, {t.admin.ID, t.owner.ID, t.admin.ID, 9999});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].ID, t.owner.ID);
  EXPECT_EQ(names[1].DisplayName, "admin");
  // All 101 ids differ, so dropping duplicates can't bring the list under the limit. An empty list
  // is refused with the same error.
  std::vector<uint32_t> many(101);
  for (uint32_t i = 0; i < 101; i++) many[i] = i + 1;
  EXPECT_TRUE(errors::Is(Caught([&] { t.lookup.Lookup(t.ctx, many); }), user::ErrInvalidUserLookup));
  EXPECT_TRUE(errors::Is(Caught([&] { t.lookup.Lookup(t.ctx, {}); }), user::ErrInvalidUserLookup));
}

TEST(Ownership, MovesToAnotherVerifiedAccountOnce) {
  Roles t;
  user::User pending = t.User("pending", false, "Writer");
  // The first and third cases give the account's right address, so the account itself must be what
  // is refused. The last one names a valid account and differs only in letter case, which shows
  // that the confirmation is compared exactly.
  struct Case {
    std::string name;
    uint32_t userID;
    std::string email;
    errors::Error want;
  } cases[] = {
      {"oneself", t.owner.ID, t.owner.Email, user::ErrInvalidOwnershipTransfer},
      {"an unknown account", 9999, "x@example.com", user::ErrInvalidOwnershipTransfer},
      {"an unverified account", pending.ID, pending.Email, user::ErrInvalidOwnershipTransfer},
      {"the address in other letters", t.admin.ID, "ADMIN@example.com", user::ErrConfirmationEmailMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(Caught([&] { t.transfer.Transfer(t.ctx, t.asOwner, c.userID, c.email); }), c.want))
        << c.name;
  }
  size_t before = t.events();
  OwnershipTransfer done = t.transfer.Transfer(t.ctx, t.asOwner, t.admin.ID, t.admin.Email);
  // The former owner isn't left without a role but becomes an Admin, and the answer carries that
  // role's short form.
  EXPECT_EQ(json::Marshal(done), R"({"owner":{"id":)" + std::to_string(t.admin.ID) +
                                     R"(,"name":"admin"},"former_owner":{"id":)" + std::to_string(t.owner.ID) +
                                     R"(,"name":"owner","role":{"id":)" + std::to_string(t.Role("Admin").ID) +
                                     R"(,"name":"Admin","built_in":true,"locked":false}}})");
  // The new owner's role counts as assigned by the one who gave it away.
  EXPECT_EQ(t.users->Get(t.ctx, t.admin.ID).RoleAssignedByID, t.owner.ID);
  EXPECT_EQ(t.users->Get(t.ctx, t.owner.ID).RoleID, t.Role("Admin").ID);
  audit::Event e = t.Events().back();
  EXPECT_EQ(e.Action, "user.transfer_ownership");
  EXPECT_TRUE(e.Security);
  // The same request again: asOwner still has the grants it was built with, but the store now has
  // that user as an Admin.
  EXPECT_TRUE(errors::Is(Caught([&] { t.transfer.Transfer(t.ctx, t.asOwner, t.admin.ID, t.admin.Email); }),
                         user::ErrUserRoleChanged))
      << "the former owner no longer holds the role";
  EXPECT_EQ(t.events(), before + 1) << "refusals and the lost race are not recorded";
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
