/*
 * Pins the permission rules of roles: the catalogue, the built-in roles, typed keys such as
 * content.read:page, and the answers a role's grants lead to. Custom and Builtin supply roles,
 * GrantSet() turns each into the form that is queried, and Caught turns a thrown error into a
 * value that tables compare with the expected one. Bad grants are looked at from two sides:
 * GrantSet() drops or lowers them silently, while ValidateGrants throws. Several expectations
 * compare whole lists, so the catalogue's order is part of what is tested.
 */
#include "internal/domain/role/role.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrune::domain::role {
namespace {

// Builds the role without calling ValidateGrants, so tests can feed GrantSet() lists that
// validation refuses, such as scope own on a toggle. Fields not set here keep their defaults.
Role Custom(std::vector<Grant> grants, bool locked = false) {
  Role r;
  r.Name = "Custom";
  r.Locked = locked;
  r.Grants = std::move(grants);
  return r;
}

// Returns a copy the test may edit. An unknown name records a failure and yields an empty role, so
// the test runs on; the ASSERT macros can't be used here because they need a void function.
Role Builtin(std::string_view name) {
  for (auto& r : BuiltInRoles()) {
    if (r.Name == name) return r;
  }
  ADD_FAILURE() << "no built-in role " << name;
  return {};
}

// Runs fn and gives the error it threw (nil when it returned).
template <typename F>
errors::Error Caught(F&& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    // Copying out of the handler must keep the typed detail: CoversTest still finds an
    // EscalationError in the returned value.
    return e;
  }
  return {};
}

TEST(CatalogueTest, ShapeAndOrder) {
  const auto& cat = PermissionCatalogue();
  // Fatal on purpose: front(), back() and index 0 below need a non-empty list.
  ASSERT_EQ(cat.size(), 36u);
  EXPECT_EQ(cat.front().Key, "content.read");
  EXPECT_EQ(cat.back().Key, "system.transfer_ownership");
  // A set drops duplicates, so its size matching the list's size proves that no key is listed
  // twice.
  std::set<std::string> keys;
  std::vector<std::string> ownerOnly, perType;
  for (const auto& p : cat) {
    keys.insert(p.Key);
    if (p.OwnerOnly) ownerOnly.push_back(p.Key);
    if (p.PerType()) perType.push_back(p.Key);
    EXPECT_TRUE(p.Kind == KindScoped || p.Kind == KindToggle) << p.Key;
  }
  EXPECT_EQ(keys.size(), 36u);
  // Compared in catalogue order, so moving an entry fails as well as adding one. These five are
  // also the gap between Owner's 36 grants and Admin's 31.
  EXPECT_EQ(ownerOnly,
            (std::vector<std::string>{"settings.delete_site", "roles.edit_owner_only", "system.apply_updates",
                                      "system.edit_retention", "system.transfer_ownership"}));
  EXPECT_EQ(perType, (std::vector<std::string>{"content.read", "content.create", "content.update", "content.delete",
                                               "content.publish"}));
  for (const auto& p : cat) {
    if (p.Key.starts_with("apikeys.") || p.Key.starts_with("webhooks.")) {
      EXPECT_EQ(p.Group, "settings") << p.Key;
    }
  }
  // Catalogue() has to hand out a copy: writing to it must not reach the list
  // PermissionCatalogue() refers to.
  auto copy = Catalogue();
  copy[0].Key = "changed";
  EXPECT_EQ(PermissionCatalogue()[0].Key, "content.read");
}

TEST(BuiltInRolesTest, Definitions) {
  auto roles = BuiltInRoles();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].Name, "Owner");
  EXPECT_EQ(roles[1].Name, "Admin");
  EXPECT_EQ(roles[2].Name, "Writer");
  for (const auto& r : roles) {
    EXPECT_TRUE(r.BuiltIn);
    EXPECT_EQ(r.Version, 1u);
    EXPECT_EQ(r.ID, 0u);
    EXPECT_TRUE(r.Description.empty());
    EXPECT_EQ(r.Locked, r.Name == "Owner");
    // The lock doubles as the owner argument. Owner's list contains owner-only keys, which
    // ValidateGrants refuses when that argument is false.
    EXPECT_NO_THROW(ValidateGrants(r.Locked, r.Grants)) << r.Name;
  }
  // Owner holds the whole catalogue; Admin's count is 36 less the five owner-only keys.
  EXPECT_EQ(roles[0].Grants.size(), 36u);
  EXPECT_EQ(roles[1].Grants.size(), 31u);
  EXPECT_EQ(roles[2].Grants, (std::vector<Grant>{{"content.read", "all"},
                                                 {"content.create", "all"},
                                                 {"content.update", "all"},
                                                 {"schema.view", "all"},
                                                 {"media.view", "all"},
                                                 {"media.upload", "all"},
                                                 {"authors.view", "all"},
                                                 {"authors.edit", "own"},
                                                 {"activity.view", "own"}}));
  // Fresh lists every call.
  roles[2].Grants.clear();
  EXPECT_EQ(BuiltInRoles()[2].Grants.size(), 9u);
  // Admin is unlocked and lacks the owner-only keys, so its set doesn't count as owner.
  EXPECT_TRUE(roles[0].GrantSet().IsOwner());
  EXPECT_FALSE(roles[1].GrantSet().IsOwner());
}

TEST(ParseTypedKeyTest, Table) {
  struct Case {
    std::string key;
    bool ok;
    std::string base, type;
  };
  std::vector<Case> cases = {
      {"content.read:blog_post-2", true, "content.read", "blog_post-2"},
      {"content.publish:page", true, "content.publish", "page"},
      {"content.read:", false, "", ""},
      {"content.read:Blog", false, "", ""},
      {"media.view:article", false, "", ""},
      {"content.read:a:b", false, "", ""},
      {"content.nope:article", false, "", ""},
      {"content.read", false, "", ""},
      // "content.read:" is 13 bytes: a key of 100 bytes passes, 101 fail.
      {"content.read:" + std::string(87, 'x'), true, "content.read", std::string(87, 'x')},
      {"content.read:" + std::string(88, 'x'), false, "", ""},
  };
  for (const auto& c : cases) {
    // When ParseTypedKey throws, the two comparisons inside the lambda are skipped, so the empty
    // base and type in the failing rows are placeholders.
    auto err = Caught([&] {
      auto [base, type] = ParseTypedKey(c.key);
      EXPECT_EQ(base, c.base) << c.key;
      EXPECT_EQ(type, c.type) << c.key;
    });
    if (c.ok) {
      EXPECT_FALSE(err) << c.key << ": " << err.Text();
    } else {
      EXPECT_TRUE(err == ErrUnknownPermission) << c.key;
    }
  }
}

TEST(GrantSetTest, ScopeForAndPermits) {
  // One plain own grant with a typed denial for page, and one plain all grant, so that both the
  // override and the fallback can be seen.
  auto set = Custom({{"content.update", "own"}, {"content.update:page", "none"}, {"content.read", "all"}}).GrantSet();
  struct Case {
    std::string key, type, want;
  };
  // A typed grant wins over the plain one: content.update gives none for page but falls back to
  // own for article. A malformed type such as Article gives none even where the plain scope is
  // all.
  std::vector<Case> scopes = {
      {"content.update", "page", "none"}, {"content.update", "article", "own"},
      {"content.update", "", "own"},      {"content.read", "Article", "none"},
      {"content.read", "article", "all"}, {"content.read", "", "all"},
      {"media.view", "", "none"},         {"content.update:page", "", "none"},
      {"media.view", "article", "none"},  {"content.delete", "article", "none"},
  };
  for (const auto& c : scopes) EXPECT_EQ(set.ScopeFor(c.key, c.type), c.want) << c.key << " / " << c.type;

  struct PermitCase {
    std::string type;
    uint32_t caller, owner;
    bool want;
  };
  // Scope own needs the caller to be the owner: 7 and 7 pass, 7 and 8 don't. Two zeros are equal
  // but still refused, so a missing caller doesn't match a missing owner. For page the typed none
  // wins even over ownership.
  std::vector<PermitCase> permits = {
      {"article", 7, 7, true},
      {"article", 7, 8, false},
      {"article", 0, 0, false},
      {"page", 7, 7, false},
  };
  for (const auto& c : permits) {
    EXPECT_EQ(set.Permits("content.update", c.type, c.caller, c.owner), c.want)
        << c.type << " " << c.caller << " " << c.owner;
  }
  // Scope all ignores ownership, so even caller 0 passes.
  EXPECT_TRUE(set.Permits("content.read", "article", 0, 5));
  // Holds and HoldsFor accept own as well as all; HoldsAll wants all, so the own scope of
  // content.update fails it.
  EXPECT_TRUE(set.HoldsFor("content.update", "article"));
  EXPECT_FALSE(set.HoldsFor("content.update", "page"));
  EXPECT_TRUE(set.Holds("content.update"));
  EXPECT_FALSE(set.HoldsAll("content.update"));
  EXPECT_TRUE(set.HoldsAll("content.read"));

  // A default-constructed set grants nothing, even when caller and owner match.
  GrantSet anonymous;
  EXPECT_EQ(anonymous.ScopeFor("content.read", "article"), "none");
  EXPECT_FALSE(anonymous.Permits("content.read", "", 1, 1));
  EXPECT_FALSE(anonymous.IsOwner());
}

TEST(GrantSetTest, Normalisation) {
  struct Case {
    std::string name;
    std::vector<Grant> grants;
    bool locked;
    std::string key, want;
  };
  // Doubtful input resolves to the lesser right: own on a toggle becomes none rather than all, and
  // of two scopes for one key the lower stays, whichever came first. A bad entry is dropped alone;
  // the valid grants beside it still count.
  std::vector<Case> cases = {
      {"toggle granted own", {{"media.view", "own"}}, false, "media.view", "none"},
      {"duplicate keeps lower", {{"content.read", "all"}, {"content.read", "own"}}, false, "content.read", "own"},
      {"duplicate lower first", {{"content.read", "own"}, {"content.read", "all"}}, false, "content.read", "own"},
      {"unknown scope", {{"content.read", "everything"}}, false, "content.read", "none"},
      {"owner-only dropped on unlocked", {{"system.apply_updates", "all"}}, false, "system.apply_updates", "none"},
      {"owner-only kept on locked", {{"system.apply_updates", "all"}}, true, "system.apply_updates", "all"},
      {"unknown key ignored", {{"nope.nope", "all"}, {"content.read", "all"}}, false, "content.read", "all"},
      {"stale typed grant ignored", {{"content.read:Bad", "all"}}, false, "content.read", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Custom(c.grants, c.locked).GrantSet().ScopeFor(c.key), c.want) << c.name;
  }
  // ValidateGrants refuses what the set silently drops or downgrades.
  EXPECT_TRUE(Caught([] { ValidateGrants(false, {{"media.view", "own"}}); }) == ErrInvalidScope);
  EXPECT_TRUE(Caught([] {
                ValidateGrants(false, {{"content.read", "all"}, {"content.read", "own"}});
              }) == ErrPermissionGrantedTwice);
}

// One after another on one thread: each set follows its own role's grants
// and lock, and a set taken earlier keeps what it held.
TEST(GrantSetTest, OwnerFlag) {
  auto owner = Builtin("Owner");
  // Taken before the edited copies below are built, then asked again at the end to show that they
  // left it unchanged.
  const GrantSet ownerSet = owner.GrantSet();
  EXPECT_TRUE(ownerSet.IsOwner());
  auto lacking = owner;
  // The lock alone doesn't make an owner: with this one owner-only grant gone, IsOwner turns
  // false.
  std::erase_if(lacking.Grants, [](const Grant& g) { return g.Key == "system.edit_retention"; });
  EXPECT_FALSE(lacking.GrantSet().IsOwner());
  // The full grant list isn't enough either. Without the lock the owner-only grants are dropped,
  // so Holds fails too.
  auto unlocked = owner;
  unlocked.Locked = false;
  EXPECT_FALSE(unlocked.GrantSet().IsOwner());
  EXPECT_FALSE(unlocked.GrantSet().Holds("system.apply_updates"));
  EXPECT_TRUE(owner.GrantSet().IsOwner());
  EXPECT_TRUE(ownerSet.IsOwner());
  EXPECT_TRUE(ownerSet.HoldsAll("system.apply_updates"));
}

TEST(ValidateGrantsTest, Table) {
  struct Case {
    std::string name;
    bool owner;
    std::vector<Grant> grants;
    // An empty error means the grants are valid, which matches what Caught returns when nothing is
    // thrown.
    errors::Error want;
  };
  // Scope none is accepted on a typed key, where it can override a plain grant, but refused on a
  // plain key. Being per-type doesn't imply own: content.create takes typed grants yet refuses
  // that scope. Grants are checked in list order, so the last row reports the bad scope of
  // media.view before reaching the unknown key nope.
  std::vector<Case> cases = {
      {"valid", false, {{"content.read", "own"}, {"media.view", "all"}, {"content.update:page", "none"}}, {}},
      {"unknown key", false, {{"content.nope", "all"}}, ErrUnknownPermission},
      {"malformed typed key", false, {{"content.read:Page", "all"}}, ErrUnknownPermission},
      {"owner-only on custom", false, {{"system.apply_updates", "all"}}, ErrOwnerOnlyPermission},
      {"owner-only on owner", true, {{"system.apply_updates", "all"}}, {}},
      {"toggle own", false, {{"media.view", "own"}}, ErrInvalidScope},
      {"plain none", false, {{"content.read", "none"}}, ErrInvalidScope},
      {"typed none", false, {{"content.read:article", "none"}}, {}},
      {"typed toggle own", false, {{"content.create:article", "own"}}, ErrInvalidScope},
      {"scoped empty", false, {{"content.read", ""}}, ErrInvalidScope},
      {"twice", false, {{"content.read", "all"}, {"content.read", "own"}}, ErrPermissionGrantedTwice},
      {"first failure wins", false, {{"media.view", "own"}, {"nope", "all"}}, ErrInvalidScope},
  };
  for (const auto& c : cases) {
    auto err = Caught([&] { ValidateGrants(c.owner, c.grants); });
    EXPECT_TRUE(err == c.want) << c.name << ": got " << err.Text();
  }
}

TEST(ValidateGrantTypesTest, Table) {
  std::vector<std::string> known = {"article", "page"};
  struct Case {
    std::vector<Grant> grants;
    errors::Error want;
  };
  // The key's form is checked before its type is looked up: event is well formed but not in known,
  // whereas Page is malformed and gives the unknown-permission error.
  std::vector<Case> cases = {
      {{{"content.read", "all"}, {"content.read:page", "none"}}, {}},
      {{{"content.read:event", "all"}}, ErrUnknownContentType},
      {{{"content.read:Page", "all"}}, ErrUnknownPermission},
      {{{"nothing.checked", "all"}}, {}},  // plain grants are skipped here
  };
  for (const auto& c : cases) {
    auto err = Caught([&] { ValidateGrantTypes(c.grants, known); });
    EXPECT_TRUE(err == c.want) << (c.grants.empty() ? "" : c.grants[0].Key) << ": " << err.Text();
  }
}

TEST(CoversTest, Table) {
  auto writer = Builtin("Writer").GrantSet();
  auto admin = Builtin("Admin").GrantSet();
  auto owner = Builtin("Owner").GrantSet();
  auto typedAll = Custom({{"content.update:page", "all"}}).GrantSet();
  auto ownUpdater = Custom({{"content.update", "own"}}).GrantSet();
  auto wants = Custom({{"content.update", "own"}, {"content.update:page", "all"}}).GrantSet();
  auto denied = Custom({{"content.update", "all"}, {"content.update:page", "none"}}).GrantSet();
  auto pageAll = Custom({{"content.update:page", "all"}}).GrantSet();

  struct Case {
    std::string name;
    // References to the sets above, which must outlive the table.
    const GrantSet& caller;
    const GrantSet& wanted;
    // The content types for which typed grants are compared. The same pair of sets fails with page
    // listed and passes with article alone.
    std::vector<std::string> types;
    std::string escalation;  // empty: covers
  };
  // The error names the first key that goes too far, in catalogue order: Writer matches Admin on
  // read, create and update, so content.delete is reported. A plain all covers a typed all, unless
  // the caller has a typed none for that type, as in the denied row.
  std::vector<Case> cases = {
      {"writer vs admin", writer, admin, {}, "content.delete"},
      {"admin vs typed", admin, typedAll, {"page"}, ""},
      {"own vs own+typed all", ownUpdater, wants, {"page", "article"}, "content.update:page"},
      {"own vs own+typed all, type not listed", ownUpdater, wants, {"article"}, ""},
      {"admin vs owner", admin, owner, {}, "settings.delete_site"},
      {"owner vs admin", owner, admin, {"page"}, ""},
      {"type denied for caller", denied, pageAll, {"page"}, "content.update:page"},
      {"same set", writer, writer, {"article"}, ""},
  };
  for (const auto& c : cases) {
    auto err = Caught([&] { c.caller.Covers(c.wanted, c.types); });
    if (c.escalation.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    // Is matches the general kind of error, while As reaches the concrete type that carries the
    // offending key.
    EXPECT_TRUE(errors::Is(err, ErrGrantsExceedCaller)) << c.name;
    auto* esc = errors::As<EscalationError>(err);
    ASSERT_NE(esc, nullptr) << c.name;
    EXPECT_EQ(esc->Key, c.escalation) << c.name;
    EXPECT_EQ(err.Text(), "grants more than the caller holds: " + c.escalation);
  }
}

TEST(EffectiveTest, OrderAndTypedGrants) {
  auto owner = Builtin("Owner");
  auto eff = owner.EffectiveGrants();
  // Fatal, so the loop below stays within a list of the expected length.
  ASSERT_EQ(eff.size(), 36u);
  for (size_t i = 0; i < eff.size(); ++i) {
    EXPECT_EQ(eff[i].Key, PermissionCatalogue()[i].Key);
    EXPECT_EQ(eff[i].Scope, "all");
  }

  // Listed out of order on purpose. The result follows the catalogue, with each plain grant ahead
  // of its typed ones and those sorted by type, so article precedes page. A typed grant with no
  // plain one is kept, and so is a typed none.
  auto custom = Custom({{"media.view", "all"},
                        {"content.update:page", "none"},
                        {"content.update:article", "all"},
                        {"content.update", "own"},
                        {"content.read:page", "all"}});
  EXPECT_EQ(custom.EffectiveGrants(), (std::vector<Grant>{{"content.read:page", "all"},
                                                          {"content.update", "own"},
                                                          {"content.update:article", "all"},
                                                          {"content.update:page", "none"},
                                                          {"media.view", "all"}}));
}

TEST(DiffGrantsTest, OneOfEach) {
  // One key for each outcome: content.read goes from own to all, users.view disappears, roles.view
  // is new, and media.view is the same on both sides and so appears in no list.
  std::vector<Grant> before = {{"content.read", "own"}, {"media.view", "all"}, {"users.view", "all"}};
  std::vector<Grant> after = {{"content.read", "all"}, {"media.view", "all"}, {"roles.view", "all"}};
  auto diff = DiffGrants(before, after);
  EXPECT_EQ(diff.Added, (std::vector<Grant>{{"roles.view", "all"}}));
  EXPECT_EQ(diff.Removed, (std::vector<Grant>{{"users.view", "all"}}));
  EXPECT_EQ(diff.Changed, (std::vector<GrantChange>{{"content.read", "own", "all"}}));
  EXPECT_FALSE(diff.Empty());
  EXPECT_TRUE(DiffGrants(before, before).Empty());
}

TEST(NamesTest, SameNameAndNormalize) {
  EXPECT_TRUE(SameName(" Editors", "editors "));
  // Case folding has to reach beyond ASCII.
  EXPECT_TRUE(SameName("ÉDITION", "édition"));
  EXPECT_FALSE(SameName("Editors", "Editor"));
  // Trims the ends but keeps the case, unlike the comparison in SameName. A name that is blank
  // after trimming throws.
  EXPECT_EQ(NormalizeName("  Editors \t"), "Editors");
  EXPECT_TRUE(Caught([] { NormalizeName(" \n "); }) == ErrInvalidRoleName);
}

TEST(ErrorsTest, TypedErrors) {
  auto missing = errors::Make<MissingPermissionError>("media.upload");
  EXPECT_EQ(missing.Text(), "missing permission: media.upload");
  // Is has to see through the added context, so callers can wrap an error and still have its kind
  // recognised.
  EXPECT_TRUE(errors::Is(errors::Wrap("upload", missing), ErrMissingPermission));
  EXPECT_FALSE(errors::Is(missing, ErrGrantsExceedCaller));
  auto esc = errors::Make<EscalationError>("content.read:page");
  EXPECT_TRUE(errors::Is(esc, ErrGrantsExceedCaller));
  EXPECT_FALSE(errors::Is(esc, ErrMissingPermission));
}

TEST(JSONTest, RoleForm) {
  Role r;
  r.ID = 3;
  r.Name = "Editor";
  r.Description = "d";
  r.Version = 2;
  r.Grants = {{"content.read", "all"}};
  // Set here yet absent from the expected text: the JSON form leaves this field out.
  r.UpdatedBy = 9;
  // Compared as exact text, so field order and the built_in spelling count too.
  EXPECT_EQ(json::Marshal(r),
            R"({"id":3,"name":"Editor","description":"d","built_in":false,"locked":false,"version":2,)"
            R"("grants":[{"key":"content.read","scope":"all"}]})");
  EXPECT_EQ(json::Marshal(GrantChange{"k", "own", "all"}), R"({"key":"k","from":"own","to":"all"})");
}

}  // namespace
}  // namespace kestrune::domain::role
