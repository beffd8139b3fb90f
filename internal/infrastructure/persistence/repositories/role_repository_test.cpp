/*
 * Runs the role store against a live database, once per SQL dialect, to pin down what callers may
 * rely on. Each test starts with its own database and repository, acts through the repository's
 * methods, and then checks the returned roles or counts table rows with plain SQL. Users and
 * invites are inserted directly, since the role store only counts and moves them. Expected
 * failures are captured by Caught and matched by kind with errors::Is, so the message text may
 * change freely.
 */
#include "internal/infrastructure/persistence/repositories/role_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace role = domain::role;
namespace sqltest = platform::sql::testsupport;
using platform::context::Context;
using platform::sql::Dialect;
using role::Grant;
using role::Role;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;

// The description is derived from the name, so newRole("Editor") must still read back "about
// Editor" after a refused save. Without a second argument the role has no grants.
Role newRole(const std::string& name, std::vector<Grant> grants = {}) {
  Role r;
  r.Name = name;
  r.Description = "about " + name;
  r.Version = 1;
  r.Grants = std::move(grants);
  return r;
}

class RoleRepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The repository is built on the handle inside tdb_, so the database has to be emplaced first.
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    roles_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }
  RoleRepository& roles() { return *roles_; }
  // Reads the first column of the first row without checking that a row came back, so it suits
  // COUNT(*) queries, which answer one row even when nothing matches.
  int64_t count(const std::string& query, std::initializer_list<sql::Value> args = {}) {
    return db().QueryRow(query, args)->Values().at(0).As<int64_t>();
  }
  // A nullopt role is stored as NULL, a user without a role. The email is built from the name, so
  // distinct names give distinct addresses.
  void addUser(const std::string& name, std::optional<uint32_t> roleID) {
    db().Exec("INSERT INTO users (username, password, email, role_id) VALUES (?, 'x', ?, ?)",
              {name, name + "@example.com", sql::Value(roleID)});
  }
  // A NULL accepted_at is what makes an invite pending. Each invite expires at the moment it is
  // inserted, so acceptance is the only state the argument varies.
  void addInvite(const std::string& email, uint32_t roleID, bool accepted) {
    db().Exec(
        "INSERT INTO invites (email, hashed_code, expires_at, invited_by, role_id, accepted_at, created_at) "
        "VALUES (?, 'h', ?, 1, ?, ?, ?)",
        {email, timeutil::Now(), roleID, accepted ? sql::Value(timeutil::Now()) : sql::Value(), timeutil::Now()});
  }

  // Declared before roles_ so that it is destroyed after it; members are destroyed in reverse
  // order and the repository holds a handle to this database.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<RoleRepository> roles_;
};

TEST_P(RoleRepositoryTest, CreateGetAndList) {
  Role owner = newRole("Owner", {{"users.change_role", "all"}});
  owner.BuiltIn = true;
  owner.Locked = true;
  owner.Version = 0;  // stored as the column's default 1
  Role created = roles().Create(ctx, owner);
  EXPECT_NE(created.ID, 0u);
  EXPECT_EQ(created.Version, 1u);
  EXPECT_TRUE(created.UpdatedAt.IsZero());
  EXPECT_FALSE(created.UpdatedBy);
  EXPECT_EQ(created.Grants, owner.Grants);

  std::vector<Grant> grants = {{"content.read", "all"}, {"content.update", "own"}, {"content.update:news", "none"}};
  Role writer = roles().Create(ctx, newRole("Writer", grants));
  Role empty = roles().Create(ctx, newRole("Empty"));
  EXPECT_TRUE(empty.Grants.empty());

  Role got = roles().Get(ctx, writer.ID);
  EXPECT_EQ(got.Name, "Writer");
  EXPECT_EQ(got.Description, "about Writer");
  EXPECT_EQ(got.Grants, grants);  // in the order written
  EXPECT_TRUE(roles().Get(ctx, created.ID).BuiltIn);

  // The indexes below rely on the order List answers: the built-in owner, then Writer, then Empty,
  // which is also the order of creation.
  auto all = roles().List(ctx);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, created.ID);
  EXPECT_EQ(all[1].Grants, grants);
  EXPECT_TRUE(all[2].Grants.empty());

  EXPECT_TRUE(errors::Is(Caught([&] { roles().Get(ctx, 999); }), role::ErrRoleNotFound));
  // Lookup by name is exact: "writer" does not find "Writer", although the uniqueness check would
  // treat the two as the same name.
  EXPECT_TRUE(errors::Is(Caught([&] { roles().GetByName(ctx, "writer"); }), role::ErrRoleNotFound));

  // A role listing one key twice is refused by the database and leaves nothing.
  errors::Error twice = Caught([&] {
    roles().Create(ctx, newRole("Twice", {{"content.read", "all"}, {"content.read", "own"}}));
  });
  EXPECT_TRUE(twice);
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Twice'"), 0);
}

TEST_P(RoleRepositoryTest, NamesAreUniqueIgnoringCaseAndBlanks) {
  Role editor = roles().Create(ctx, newRole("Editor"));
  Role other = roles().Create(ctx, newRole("Other"));
  // An empty want means the call has to succeed.
  struct Case {
    const char* name;
    std::function<void()> call;
    errors::Error want;
  };
  std::vector<Case> cases = {
      {"create in other case with blanks", [&] { roles().Create(ctx, newRole("  eDITOR ")); }, role::ErrRoleNameUsed},
      {"rename onto another role",
       [&] {
         Role r = other;
         r.Name = "EDITOR";
         roles().Save(ctx, r);
       },
       role::ErrRoleNameUsed},
      {"keep its own name",
       [&] {
         // Saving a role under its unchanged name must not collide with itself, so the name check
         // has to leave out the role's own row.
         Role r = editor;
         r.Description = "changed";
         roles().Save(ctx, r);
       },
       {}},
  };
  for (const auto& c : cases) {
    errors::Error got = Caught(c.call);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.Text();
    } else {
      EXPECT_TRUE(errors::Is(got, c.want)) << c.name << ": " << got.Text();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 2);
}

TEST_P(RoleRepositoryTest, GetByNamePrefersBuiltInThenLowestID) {
  // Created first, so it gets the lower id. The built-in role inserted afterwards can then win
  // only because built_in ranks above the id.
  Role custom = roles().Create(ctx, newRole("Admin"));
  // Two roles of one name exist only when the name check is bypassed (seeds,
  // older data).
  db().Exec("INSERT INTO roles (name, description, built_in, locked, version) VALUES ('Admin', '', ?, ?, 1)",
            {true, false});
  Role got = roles().GetByName(ctx, "Admin");
  EXPECT_TRUE(got.BuiltIn);
  EXPECT_NE(got.ID, custom.ID);
}

TEST_P(RoleRepositoryTest, SaveIsACompareAndSetOnTheVersion) {
  Role r = roles().Create(ctx, newRole("Editor", {{"content.read", "all"}}));
  Role edit = r;
  edit.Name = "Editors";
  edit.Grants = {{"media.upload", "all"}, {"content.read", "own"}};
  edit.UpdatedBy = 5;
  // A whole number of seconds, so the comparison after the save does not depend on how fine a
  // fraction the column keeps.
  edit.UpdatedAt = timeutil::Time::FromUnix(1'700'000'000);
  Role saved = roles().Save(ctx, edit);
  EXPECT_EQ(saved.Version, 2u);
  EXPECT_EQ(saved.Name, "Editors");
  EXPECT_EQ(saved.Grants, edit.Grants);
  EXPECT_EQ(saved.UpdatedBy, std::optional<uint32_t>(5));
  EXPECT_EQ(saved.UpdatedAt, edit.UpdatedAt);

  // The editor who started from version 1 loses.
  Role stale = r;
  stale.Description = "stale";
  stale.Grants = {};
  errors::Error got = Caught([&] { roles().Save(ctx, stale); });
  EXPECT_TRUE(errors::Is(got, role::ErrRoleModifiedConcurrently)) << got.Text();
  Role kept = roles().Get(ctx, r.ID);
  EXPECT_EQ(kept.Name, "Editors");
  EXPECT_EQ(kept.Description, "about Editor");
  EXPECT_EQ(kept.Grants, edit.Grants);

  // Starts from the saved copy, which carries version 2, so this save is accepted. An empty list
  // means "no grants", not "leave the grants alone".
  Role cleared = saved;
  cleared.Grants = {};
  EXPECT_TRUE(roles().Save(ctx, cleared).Grants.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?", {r.ID}), 0);

  Role missing = newRole("Ghost");
  // An unknown id must be reported as not found, even though a version check alone would also fail
  // to match a row.
  missing.ID = 999;
  EXPECT_TRUE(errors::Is(Caught([&] { roles().Save(ctx, missing); }), role::ErrRoleNotFound));
}

TEST_P(RoleRepositoryTest, MembersCountsDeleteAndReassign) {
  Role a = roles().Create(ctx, newRole("A", {{"content.read", "all"}}));
  Role b = roles().Create(ctx, newRole("B"));
  Role invitedOnly = roles().Create(ctx, newRole("Invited"));
  Role acceptedOnly = roles().Create(ctx, newRole("Accepted", {{"content.read", "all"}}));
  addUser("u1", a.ID);
  addUser("u2", a.ID);
  addUser("u3", std::nullopt);
  // Role id 0 belongs to no role; like the NULL of u3 it must not show up in the counts.
  addUser("u4", 0);
  addInvite("i1@example.com", a.ID, false);
  addInvite("i2@example.com", invitedOnly.ID, false);
  addInvite("i3@example.com", acceptedOnly.ID, true);

  auto counts = roles().MemberCounts(ctx);
  // Role A has two users and one pending invite, which makes 3. B and the role with only an
  // accepted invite have no entry at all, rather than a zero.
  EXPECT_EQ(counts, (std::map<uint32_t, int64_t>{{a.ID, 3}, {invitedOnly.ID, 1}}));

  struct Case {
    const char* name;
    uint32_t id;
    errors::Error want;
  };
  std::vector<Case> cases = {
      {"users and an invite", a.ID, role::ErrRoleHasMembers},
      {"a pending invite only", invitedOnly.ID, role::ErrRoleHasMembers},
      {"accepted invites only", acceptedOnly.ID, {}},
      {"missing", 999, role::ErrRoleNotFound},
  };
  for (const auto& c : cases) {
    errors::Error got = Caught([&] { roles().Delete(ctx, c.id); });
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.Text();
      continue;
    }
    EXPECT_TRUE(errors::Is(got, c.want)) << c.name << ": " << got.Text();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = ?", {acceptedOnly.ID}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?", {acceptedOnly.ID}), 0);
  // The refused delete of A must leave its grant behind, so grants may not be removed before the
  // member check has passed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions WHERE role_id = ?", {a.ID}), 1);

  // A missing target is refused before anything moves, which the two users still on A confirm.
  errors::Error bad = Caught([&] { roles().ReassignMembers(ctx, a.ID, 999); });
  EXPECT_TRUE(errors::Is(bad, role::ErrInvalidReassignTarget)) << bad.Text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role_id = ?", {a.ID}), 2);
  EXPECT_EQ(roles().ReassignMembers(ctx, b.ID, a.ID), 0);

  // The answer adds users and pending invites: 2 + 1 = 3. With nobody left on A, the delete below
  // goes through.
  EXPECT_EQ(roles().ReassignMembers(ctx, a.ID, b.ID), 3);
  EXPECT_EQ(roles().MemberCounts(ctx), (std::map<uint32_t, int64_t>{{b.ID, 3}, {invitedOnly.ID, 1}}));
  roles().Delete(ctx, a.ID);
  // An accepted invite keeps the role it was accepted with.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invites WHERE role_id = ? AND accepted_at IS NOT NULL", {acceptedOnly.ID}), 1);
}

TEST_P(RoleRepositoryTest, RemoveTypedGrants) {
  std::vector<Grant> mixed = {{"content.read", "all"},
                              {"content.read:news", "all"},
                              {"content.publish:news", "none"},
                              {"content.update:blog", "own"},
                              {"content.delete:news", "own"}};
  Role a = roles().Create(ctx, newRole("A", mixed));
  Role b = roles().Create(ctx, newRole("B", {{"content.create:news", "all"}}));
  Role c = roles().Create(ctx, newRole("C", {{"content.read:blog", "all"}}));

  // Roles are counted, not grants: A loses three grants and B one, yet the answer is 2.
  EXPECT_EQ(roles().RemoveTypedGrants(ctx, "news"), 2);
  Role gotA = roles().Get(ctx, a.ID);
  EXPECT_EQ(gotA.Grants, (std::vector<Grant>{{"content.read", "all"}, {"content.update:blog", "own"}}));
  // The version rises once per changed role, however many grants went: A lost three and moved from
  // 1 to 2. C has no news grant and stays at 1.
  EXPECT_EQ(gotA.Version, 2u);
  EXPECT_TRUE(roles().Get(ctx, b.ID).Grants.empty());
  EXPECT_EQ(roles().Get(ctx, b.ID).Version, 2u);
  EXPECT_EQ(roles().Get(ctx, c.ID).Version, 1u);

  EXPECT_EQ(roles().RemoveTypedGrants(ctx, "nothing"), 0);
  EXPECT_EQ(roles().Get(ctx, a.ID).Version, 2u);

  // An editor who opened the role before the removal cannot write it back.
  errors::Error stale = Caught([&] { roles().Save(ctx, a); });
  EXPECT_TRUE(errors::Is(stale, role::ErrRoleModifiedConcurrently)) << stale.Text();
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoleRepositoryTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
