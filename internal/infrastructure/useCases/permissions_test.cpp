/*
 * These tests run permission checks, role rules, the role view and the recording of refused role
 * writes against the stores and database of an Accounts fixture. Each test builds its own fixture,
 * so no test sees rows left by another. The larger tests are tables: a case holds a call or its
 * inputs and the expected error or key, and an empty expectation means that the call must pass.
 * Caught turns what a call throws into an error value, which is false when nothing was thrown.
 * Some tests change rows by SQL between two calls to show that the answer comes from the store and
 * not from an earlier read.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/useCases/CheckPermissionUseCase.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/roleRules.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace audit = domain::audit;
namespace user = domain::user;
namespace role = domain::role;
using testsupport::Accounts;
using testsupport::Caught;

// The role as the store returned it is handed back, not the local one, because callers go on to
// use its ID for saving, deleting and counting members.
role::Role customRole(Accounts& a, std::string name, std::vector<role::Grant> grants) {
  role::Role r;
  r.Name = std::move(name);
  r.Grants = std::move(grants);
  return a.roles->Create(a.ctx, r);
}

// An error of another kind comes back as its text in angle brackets. It can then never equal a
// permission key, and the failed comparison prints what was really thrown.
std::string missingKey(const errors::Error& err) {
  auto* m = errors::As<role::MissingPermissionError>(err);
  return m ? m->Key : "<" + err.Text() + ">";
}

// The user values are created once and never reloaded, while the role behind them is changed and
// then deleted. The later checks can therefore only pass if the use case reads the role at the
// time of the check.
TEST(CheckPermission, DecidesOnTheRoleReadAfresh) {
  Accounts a;
  auto check = NewCheckPermissionUseCase(a.roles);
  // The three grants cover the three scopes: a plain "all", a typed "none" that contradicts it for
  // one content type, and an "own" that is enough for some checks and not for others.
  role::Role reader =
      customRole(a, "Reader", {{"content.read", "all"}, {"content.read:blog", "none"}, {"activity.view", "own"}});
  user::User u = a.User("reader", true, "Reader");
  user::User noRole = a.User("norole", true, "");

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string missing;  // empty: passes
  };
  // With these grants "blog" meets its typed "none" and fails, though the plain grant says "all";
  // "article" has no typed grant and takes the plain "all". "Blog.x" is refused and does not fall
  // back. The missing key reported for a typed check is the plain "content.read", without the
  // type. The scope "own" satisfies Require but not RequireAll.
  std::vector<Case> cases = {
      {"plain key", [&] { check->Require(a.ctx, "content.read", u); }, ""},
      {"typed none wins over the plain grant", [&] { check->RequireFor(a.ctx, "content.read", "blog", u); },
       "content.read"},
      {"another type falls back to the plain grant", [&] { check->RequireFor(a.ctx, "content.read", "article", u); },
       ""},
      {"an invalid type key", [&] { check->RequireFor(a.ctx, "content.read", "Blog.x", u); }, "content.read"},
      {"own passes Require", [&] { check->Require(a.ctx, "activity.view", u); }, ""},
      {"own fails RequireAll", [&] { check->RequireAll(a.ctx, "activity.view", u); }, "activity.view"},
      {"not held", [&] { check->Require(a.ctx, "users.invite", u); }, "users.invite"},
      {"no role", [&] { check->Require(a.ctx, "content.read", noRole); }, "content.read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = Caught(c.call);
    if (c.missing.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(errors::Is(err, role::ErrMissingPermission)) << err.Text();
      EXPECT_EQ(missingKey(err), c.missing);
    }
  }
  // A user without a role gets a usable grant set that answers "none", not an error.
  EXPECT_EQ(check->Grants(a.ctx, noRole).ScopeFor("content.read"), "none");

  // A change of the role applies to the next check; a deleted role holds nothing.
  reader.Grants = {{"content.read", "all"}, {"users.invite", "all"}};
  // The same user value is used before and after the save; only the stored role has gained
  // "users.invite".
  a.roles->Save(a.ctx, reader);
  EXPECT_FALSE(Caught([&] { check->Require(a.ctx, "users.invite", u); }));
  // The rows that refer to the role are cleared first and the role itself goes last, so no
  // statement leaves a reference to a missing role.
  a.database.db().Exec("UPDATE users SET role_id = NULL WHERE id = ?", {u.ID});
  a.database.db().Exec("DELETE FROM role_permissions WHERE role_id = ?", {reader.ID});
  a.database.db().Exec("DELETE FROM roles WHERE id = ?", {reader.ID});
  // Asking for the grants of a user whose role is gone must not throw. The refusal comes from
  // Require, as a missing permission and not as a role that was not found.
  EXPECT_FALSE(Caught([&] { check->Grants(a.ctx, u); }));
  EXPECT_EQ(missingKey(Caught([&] { check->Require(a.ctx, "content.read", u); })), "content.read");
}

// A caller may only hand out what its own grants cover, scope by scope and type by type. An
// uncovered grant raises an escalation error that names the key, which the table compares exactly.
TEST(RoleRules, Coverage) {
  Accounts a;
  // The type has to be stored because the check works on the known content types: the case of the
  // denied type expects the key "content.read:events", which the target role itself never
  // mentions.
  contenttype::ContentType events;
  events.Key = "events";
  events.Name = "Events";
  a.contentTypes->Create(a.ctx, events);

  // The grant set is built through a Role, so that a case can list plain grants. ensureCovered is
  // given no user store, so the user id needs no account behind it.
  auto callerWith = [](std::vector<role::Grant> grants) {
    role::Role r;
    r.Grants = std::move(grants);
    ContentCaller c;
    c.UserID = 1;
    c.Grants = r.GrantSet();
    return c;
  };
  auto roleWith = [](std::vector<role::Grant> grants, bool locked = false) {
    role::Role r;
    r.Grants = std::move(grants);
    r.Locked = locked;
    return r;
  };
  struct Case {
    std::string name;
    ContentCaller caller;
    role::Role target;
    std::string escalation;  // empty: covered
  };
  // In the third case the target's plain "all" would reach events, where the caller has "none", so
  // the typed key is reported although the plain scopes are equal. In the fourth the plain scopes
  // are equal too, but the typed "all" for article exceeds the caller's "own", which applies there
  // by fallback.
  std::vector<Case> cases = {
      {"own cannot give all", callerWith({{"content.update", "own"}}), roleWith({{"content.update", "all"}}),
       "content.update"},
      {"own can give own", callerWith({{"content.update", "own"}}), roleWith({{"content.update", "own"}}), ""},
      {"a denied type cannot be reached through the plain grant",
       callerWith({{"content.read", "all"}, {"content.read:events", "none"}}), roleWith({{"content.read", "all"}}),
       "content.read:events"},
      {"a typed widening the caller lacks", callerWith({{"content.read", "own"}}),
       roleWith({{"content.read", "own"}, {"content.read:article", "all"}}), "content.read:article"},
      {"owner-only grants of an unlocked role do not count", callerWith({{"content.read", "all"}}),
       roleWith({{"content.read", "all"}, {"roles.edit_owner_only", "all"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = Caught([&] { ensureCovered(a.ctx, c.caller, *a.contentTypes, c.target); });
    if (c.escalation.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      auto* esc = errors::As<role::EscalationError>(err);
      // The assertion ends the test here on a null pointer, since the next line reads through it.
      ASSERT_NE(esc, nullptr) << err.Text();
      EXPECT_EQ(esc->Key, c.escalation);
      EXPECT_TRUE(errors::Is(err, role::ErrGrantsExceedCaller));
    }
  }
  // The vector is compared in order. Besides the type created above it holds "article", which the
  // fixture brings along.
  EXPECT_EQ(allowedTypeKeys(a.ctx, *a.contentTypes), (std::vector<std::string>{"article", "events"}));
}

// Each helper is called directly and must raise its own error. A case with an empty wanted error
// must pass without throwing.
TEST(RoleRules, LookupsAndRefusals) {
  Accounts a;
  role::Role writer = a.Role("Writer");
  role::Role owner = a.Role("Owner");
  struct Case {
    std::string name;
    std::function<void()> call;
    errors::Error want;
  };
  // The first case checks the id inside its own call, because the table only looks at errors. The
  // name cases show the role of the last argument: with 0 no role is exempt and "  admin "
  // collides with Admin, while Admin's own id lets it keep its name.
  std::vector<Case> cases = {
      {"built-in role", [&] { EXPECT_EQ(builtInRole(a.ctx, *a.roles, "Writer").ID, writer.ID); }, {}},
      {"assignable role id 0", [&] { assignableRole(a.ctx, *a.roles, 0); }, role::ErrUnknownRole},
      {"assignable missing role", [&] { assignableRole(a.ctx, *a.roles, 9999); }, role::ErrUnknownRole},
      {"the owner's role is never assignable", [&] { assignableRole(a.ctx, *a.roles, owner.ID); }, role::ErrRoleLocked},
      {"writer is assignable", [&] { assignableRole(a.ctx, *a.roles, writer.ID); }, {}},
      {"name taken in another case and with blanks", [&] { ensureNameFree(a.ctx, *a.roles, "  admin ", 0); },
       role::ErrRoleNameUsed},
      {"the role keeps its own name", [&] { ensureNameFree(a.ctx, *a.roles, "admin", a.Role("Admin").ID); }, {}},
      {"locked", [&] { ensureEditable(owner); }, role::ErrRoleLocked},
      {"built in", [&] { ensureNotBuiltIn(writer); }, role::ErrRoleBuiltIn},
      {"grant list: first fault wins",
       [&] {
         // This case and the next pass the same two faulty grants in opposite order. The error
         // changes with the order, so the list is judged from front to back and not by kind of
         // fault.
         validateRoleGrants(a.ctx, *a.contentTypes, {{"no.such", "all"}, {"roles.edit_owner_only", "all"}});
       },
       role::ErrUnknownPermission},
      {"grant list: owner-only first",
       [&] {
         validateRoleGrants(a.ctx, *a.contentTypes, {{"roles.edit_owner_only", "all"}, {"no.such", "all"}});
       },
       role::ErrOwnerOnlyPermission},
      {"grant list: unknown content type",
       [&] {
         validateRoleGrants(a.ctx, *a.contentTypes, {{"content.read:recipes", "all"}});
       },
       role::ErrUnknownContentType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = Caught(c.call);
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }

  // A role of that name that is not built in does not count.
  a.database.db().Exec("UPDATE roles SET built_in = ? WHERE id = ?", {false, writer.ID});
  EXPECT_TRUE(errors::Is(Caught([&] { builtInRole(a.ctx, *a.roles, "Writer"); }), role::ErrRoleNotFound));
}

// The caller carries a user id and no grants, so the role it holds has to be looked up through the
// user store.
TEST(RoleRules, NotOnesOwnRole) {
  Accounts a;
  user::User admin = a.User("admin", true, "Admin");
  ContentCaller caller;
  caller.UserID = admin.ID;
  EXPECT_TRUE(errors::Is(Caught([&] { ensureNotOwnRole(a.ctx, *a.roles, *a.users, caller, a.Role("Admin")); }),
                         role::ErrCannotChangeOwnRole));
  EXPECT_FALSE(Caught([&] { ensureNotOwnRole(a.ctx, *a.roles, *a.users, caller, a.Role("Writer")); }));
}

// Shows what the view adds to a stored role: grants reduced to live content types, the number of
// members and the name of the last editor.
TEST(RoleViewer, LiveGrantsMembersAndEditors) {
  Accounts a;
  contenttype::ContentType events;
  events.Key = "events";
  events.Name = "Events";
  a.contentTypes->Create(a.ctx, events);
  user::User editor = a.User("editor", true, "Admin");
  // The blanks around the name are there to be trimmed: the view below is expected to show "Ed".
  a.database.db().Exec("UPDATE users SET display_name = ? WHERE id = ?", {" Ed ", editor.ID});
  role::Role r;
  r.Name = "Events team";
  // No type "gone" is created in this test, so its grant has to vanish from the view, while the
  // typed "none" for the existing events type stays.
  r.Grants = {{"content.read", "all"}, {"content.read:events", "none"}, {"content.read:gone", "all"}};
  r.UpdatedAt = a.clock->Now();
  r.UpdatedBy = editor.ID;
  r = a.roles->Create(a.ctx, r);
  // The role must be stored before this line, as the account is attached to it by name.
  a.User("member", true, "Events team");

  roleViewer viewer(a.roles, a.users, a.contentTypes);
  RoleView v = viewer.one(a.ctx, viewer.members(a.ctx, r.ID), r);
  EXPECT_EQ(v.Members, 1);
  EXPECT_EQ(v.Role.Grants, (std::vector<role::Grant>{{"content.read", "all"}, {"content.read:events", "none"}}));
  EXPECT_EQ(v.UpdatedBy, (RoleEditor{editor.ID, "Ed"}));
  std::string js = platform::json::Marshal(v);
  // The searched text ends with the closing braces of both objects, so it also pins the order of
  // these fields and that the editor comes last.
  EXPECT_NE(js.find("\"members\":1,\"updated_at\":\"2024-05-01T09:00:00Z\",\"updated_by\":{\"id\":" +
                    std::to_string(editor.ID) + ",\"name\":\"Ed\"}}"),
            std::string::npos)
      << js;

  // An editor whose account is gone leaves the time but no name.
  a.users->Delete(a.ctx, editor.ID);
  // The role value was read before the deletion and is not reloaded; the viewer has to notice by
  // its own lookup that the editor is gone.
  auto views = viewer.views(a.ctx, {r, a.Role("Writer")});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].UpdatedBy);
  EXPECT_TRUE(views[0].UpdatedAt);
  EXPECT_EQ(views[1].Members, 0);
}

// A concurrent change is a quiet refusal and leaves no event; the unforeseen error is recorded.
// Its text "disk full" does not reach the event, which carries the general fallback reason
// instead.
TEST(RoleRules, RefusedRoleWritesAreRecordedUnlessQuiet) {
  Accounts a;
  audit::Event e = audit::NewEvent("role.edit", audit::CategoryRoles);
  e.Target = roleTarget(a.Role("Writer"));
  recordRoleWriteFailure(a.ctx, *a.recorder, role::ErrRoleModifiedConcurrently, e);
  recordRoleWriteFailure(a.ctx, *a.recorder, errors::New("disk full"), e);
  auto got = a.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Outcome, "failed");
  EXPECT_EQ(got[0].FailureReason, std::string(kFallbackFailureReason));
  EXPECT_EQ(got[0].Target.Name, "Writer");
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
