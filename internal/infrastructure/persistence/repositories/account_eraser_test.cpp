/*
 * Runs AccountEraser against a real database in each dialect and checks which rows go, which stay
 * anonymised and which are left alone. The fixture opens the database, adds two roles and builds
 * accounts that own a row of each affected kind; a test then calls Erase and counts what is left
 * through plain SQL. Refusals and failures are judged by comparing those counts before and after,
 * which shows that the transaction left nothing half done. The last test lets two threads erase at
 * once to exercise the locking of role holders.
 */
#include "internal/infrastructure/persistence/repositories/account_eraser.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace user = domain::user;
namespace sqltest = platform::sql::testsupport;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;

const Context ctx;

class AccountEraserTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    // Comes before the database is opened, since the steps below depend on the dialect being
    // usable.
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    eraser_.emplace(tdb_->db);
    // The two roles differ only in name and in the locked flag. The eraser reads neither: it
    // guards just the role ids that a test passes in Erasure.
    owner_ = insert("INSERT INTO roles (name, description, built_in, locked, version) VALUES ('Owner', '', ?, ?, 1)",
                    {true, true});
    admin_ = insert("INSERT INTO roles (name, description, built_in, locked, version) VALUES ('Admin', '', ?, ?, 1)",
                    {true, false});
  }
  const sql::DB& db() { return tdb_->db; }
  uint32_t insert(const std::string& query, std::initializer_list<sql::Value> args) {
    // Reads the assigned id without checking that there is one, so this suits only tables whose id
    // the database assigns. Rows with other keys are written with Exec.
    return static_cast<uint32_t>(*db().Insert(query, args).last_insert_id);
  }
  int64_t count(const std::string& query, std::initializer_list<sql::Value> args = {}) {
    // Reads the row unchecked, which holds for COUNT queries: they return one row even when
    // nothing matches.
    return db().QueryRow(query, args)->Values().at(0).As<int64_t>();
  }
  uint32_t addUser(const std::string& name, uint32_t roleID, bool verified) {
    // A roleID of 0 stands for no role and is stored as NULL, so such a user never counts as a
    // holder of a guarded role.
    return insert("INSERT INTO users (username, password, email, is_verified, role_id) VALUES (?, 'x', ?, ?, ?)",
                  {name, name + "@example.com", verified, roleID == 0 ? sql::Value() : sql::Value(roleID)});
  }
  // Without a userID the author belongs to no account; the slug test uses such authors to occupy
  // slugs.
  uint32_t addAuthor(const std::string& slug, std::optional<uint32_t> userID, std::optional<uint32_t> avatar = {}) {
    return insert(
        "INSERT INTO authors (name, slug, bio, avatar_id, website, social_links, user_id) "
        "VALUES (?, ?, 'bio', ?, 'https://example.com', '[{\"type\":\"x\",\"url\":\"https://x.example\"}]', ?)",
        {"Author " + slug, slug, sql::Value(avatar), sql::Value(userID)});
  }
  void credit(uint32_t articleID, uint32_t authorID) {
    // The article itself is never inserted. The eraser decides by counting article_authors rows,
    // so the credit alone is enough.
    db().Exec("INSERT INTO article_authors (article_id, author_id, position) VALUES (?, ?, 0)", {articleID, authorID});
  }
  // Everything an account can own, for the account and, alike, for another.
  struct Owned {
    // The ids of the user, its author profile and its avatar image.
    uint32_t user, author, avatar;
  };
  // The order of the inserts follows the references: the image needs the user's id, and the author
  // needs both the user's and the image's.
  Owned addAccount(const std::string& name, uint32_t roleID, bool verified, bool credited) {
    Owned o;
    o.user = addUser(name, roleID, verified);
    o.avatar =
        insert("INSERT INTO images (path, filename, uploaded_by_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
               {"/static/uploadedImages/" + name + ".png", name, o.user, timeutil::Now(), timeutil::Now()});
    o.author = addAuthor(name, o.user, o.avatar);
    // Deriving the article id from the user id gives each account an article of its own: user 3 is
    // credited on article 103.
    if (credited) credit(100 + o.user, o.author);
    // One key is active and the other, k2, already revoked. Both have to go with the account.
    for (const char* key : {"k1", "k2"}) {
      db().Exec(
          "INSERT INTO api_keys (user_id, name, prefix, hashed_key, revoked_at, created_at) VALUES (?, 'k', 'p', ?, ?, "
          "?)",
          {o.user, name + key, std::string(key) == "k2" ? sql::Value(timeutil::Now()) : sql::Value(), timeutil::Now()});
    }
    db().Exec(
        "INSERT INTO passkeys (user_id, name, credential_id, credential_hash, public_key, sign_count, flags) "
        "VALUES (?, 'pk', ?, ?, ?, 0, 0)",
        {o.user, sql::Bytes{name}, name + "-hash", sql::Bytes{"pub"}});
    db().Exec("INSERT INTO passkey_challenges (id, purpose, user_id, session, expires_at) VALUES (?, 'login', ?, ?, ?)",
              {name + "-ch", o.user, sql::Bytes{"s"}, timeutil::Now()});
    // The account is the actor of both events, but only the second has the author profile as its
    // target. That covers anonymising by actor and by target separately; target ids are stored as
    // text.
    auto event = [&](const std::string& action, const std::string& targetType, const std::string& targetID) {
      db().Exec(
          "INSERT INTO audit_events (created_at, action, category, actor_type, actor_id, actor_name, target_type, "
          "target_id, target_name, outcome, security, source, ip, user_agent, params, changes) "
          "VALUES (?, ?, 'users', 'user', ?, ?, ?, ?, 'target', 'success', ?, 'web', '10.0.0.1', 'agent', "
          "'{\"a\":1}', '[{\"field\":\"x\"}]')",
          {timeutil::Now(), action, o.user, name, targetType, targetID, false});
    };
    event("user.login", "user", std::to_string(o.user));
    event("author.edit", "author", std::to_string(o.author));
    return o;
  }
  // The rows that mention the account, table by table.
  std::vector<int64_t> traces(const Owned& o) {
    // For a fresh account from addAccount this gives 1, 2, 1, 1, 1, 1, 2. The audit count must
    // stay last, because the rollback test drops the final element after removing that table. It
    // counts only events that still have an IP, so anonymised ones disappear from it.
    return {
        count("SELECT COUNT(*) FROM users WHERE id = ?", {o.user}),
        count("SELECT COUNT(*) FROM api_keys WHERE user_id = ?", {o.user}),
        count("SELECT COUNT(*) FROM passkeys WHERE user_id = ?", {o.user}),
        count("SELECT COUNT(*) FROM passkey_challenges WHERE user_id = ?", {o.user}),
        count("SELECT COUNT(*) FROM authors WHERE user_id = ?", {o.user}),
        count("SELECT COUNT(*) FROM images WHERE id = ? AND deleted_at IS NULL", {o.avatar}),
        count("SELECT COUNT(*) FROM audit_events WHERE actor_id = ? AND ip IS NOT NULL", {o.user}),
    };
  }

  // Both are optional because they can be built only in SetUp, once the dialect is known. Members
  // are destroyed in reverse order, so the eraser goes before the database it uses.
  std::optional<AccountsTestDatabase> tdb_;
  std::optional<AccountEraser> eraser_;
  uint32_t owner_ = 0, admin_ = 0;
};

// A second account with the same kinds of rows shows that each statement is limited to the erased
// user.
TEST_P(AccountEraserTest, LeavesNoTraceButWhatIsKept) {
  Owned gone = addAccount("gone", 0, true, true);
  Owned kept = addAccount("kept", 0, true, true);
  std::vector<int64_t> keptBefore = traces(kept);

  // With no guard roles the check for another holder is skipped, and no locks are taken on roles
  // or users for it.
  eraser_->Erase(ctx, user::Erasure{gone.user, {}, gone.avatar});

  for (const auto& [what, query] : std::vector<std::pair<const char*, const char*>>{
           {"user", "SELECT COUNT(*) FROM users WHERE id = ?"},
           {"api keys", "SELECT COUNT(*) FROM api_keys WHERE user_id = ?"},
           {"passkeys", "SELECT COUNT(*) FROM passkeys WHERE user_id = ?"},
           {"challenges", "SELECT COUNT(*) FROM passkey_challenges WHERE user_id = ?"},
           {"author link", "SELECT COUNT(*) FROM authors WHERE user_id = ?"},
           {"named events", "SELECT COUNT(*) FROM audit_events WHERE actor_id = ? AND actor_name <> 'Deleted user'"},
       }) {
    EXPECT_EQ(count(query, {gone.user}), 0) << what;
  }
  // The credited author stays, anonymous, with its credits.
  auto author = db().QueryRow(
      "SELECT name, slug, bio, avatar_id, website, social_links, user_id FROM authors WHERE id = ?", {gone.author});
  // Without the row the reads below would go through an empty result, so the test stops here.
  ASSERT_TRUE(author);
  EXPECT_EQ(author->Get("name").As<std::string>(), "Deleted user");
  // The first attempt has no number at the end; a suffix appears only when that slug is taken.
  EXPECT_EQ(author->Get("slug").As<std::string>(), "deleted-user-" + std::to_string(gone.author));
  EXPECT_EQ(author->Get("bio").As<std::string>(), "");
  EXPECT_TRUE(author->Get("avatar_id").IsNull());
  EXPECT_TRUE(author->Get("website").IsNull());
  EXPECT_EQ(author->Get("social_links").As<std::string>(), "[]");
  EXPECT_TRUE(author->Get("user_id").IsNull());
  EXPECT_EQ(count("SELECT COUNT(*) FROM article_authors WHERE author_id = ?", {gone.author}), 1);
  // The avatar row is marked, not removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id = ? AND deleted_at IS NOT NULL", {gone.avatar}), 1);
  // The events stay, anonymised.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE actor_id = ?", {gone.user}), 2);
  // The events keep actor_id, so they can still be found by it, while the address, agent and
  // details are emptied. Both events of the account must match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE actor_id = ? AND ip IS NULL AND user_agent IS NULL AND "
                  "params = '{}' AND changes = '[]'",
                  {gone.user}),
            2);
  // The author's id reaches the audit step from releaseAuthor, which is why that step can rename
  // events aimed at the profile. The id is compared as text, as target_id is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE target_type = 'author' AND target_id = ? AND "
                  "target_name = 'Deleted user'",
                  {std::to_string(gone.author)}),
            1);

  // The other account is untouched.
  EXPECT_EQ(traces(kept), keptBefore);
  // The counts in traces do not look at params, so the content of the other account's events is
  // checked separately.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE actor_id = ? AND params = '{\"a\":1}'", {kept.user}), 2);

  // On the second run the earlier statements find nothing to change, and the error comes from the
  // final DELETE on users, which affects no row.
  errors::Error again = Caught([&] { eraser_->Erase(ctx, user::Erasure{gone.user, {}, {}}); });
  EXPECT_TRUE(errors::Is(again, user::ErrUserNotFound)) << again.Text();
}

// The profile is created without a credit, so releaseAuthor counts 0 articles and deletes the row
// instead of renaming it.
TEST_P(AccountEraserTest, AnAuthorCreditedNowhereIsDeleted) {
  uint32_t u = addUser("solo", 0, true);
  uint32_t a = addAuthor("solo", u);
  eraser_->Erase(ctx, user::Erasure{u, {}, {}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM authors WHERE id = ?", {a}), 0);

  // An account with nothing else: only the user row goes.
  uint32_t bare = addUser("bare", 0, false);
  // Here releaseAuthor finds no profile and returns nothing, and the audit step has to cope with a
  // missing author id.
  eraser_->Erase(ctx, user::Erasure{bare, {}, {}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

TEST_P(AccountEraserTest, TheDeletedSlugSkipsTakenOnes) {
  uint32_t u = addUser("writer", 0, true);
  uint32_t a = addAuthor("writer", u);
  // The credit is what keeps the author: without it the row would be deleted and there would be no
  // slug to check.
  credit(1, a);
  std::string base = "deleted-user-" + std::to_string(a);
  // Takes the first two candidates. With author id 7 these are "deleted-user-7" and
  // "deleted-user-7-2", so the search must end at "deleted-user-7-3".
  addAuthor(base, std::nullopt);
  addAuthor(base + "-2", std::nullopt);
  eraser_->Erase(ctx, user::Erasure{u, {}, {}});
  EXPECT_EQ(db().QueryRow("SELECT slug FROM authors WHERE id = ?", {a})->Values()[0].As<std::string>(), base + "-3");
}

TEST_P(AccountEraserTest, GuardedRolesNeedAnotherVerifiedHolder) {
  struct Case {
    const char* name;
    // The number is a mark within this table, 1 for Owner and 2 for Admin, and is translated to
    // the real role id when the user is added.
    std::vector<std::pair<uint32_t, bool>> others;  // role, verified
    bool admin;                                     // the account holds Admin (else Owner)
    bool deletable;
  };
  std::vector<Case> cases = {
      {"owner with another verified owner", {{1, true}}, false, true},
      {"owner with only an unverified owner", {{1, false}}, false, false},
      {"owner alone", {}, false, false},
      {"owner with a verified admin only", {{2, true}}, false, false},
      {"admin with a verified owner", {{1, true}}, true, true},
      {"admin with another verified admin", {{2, true}}, true, true},
      {"admin with an unverified admin", {{2, false}}, true, false},
  };
  // Numbers all users across the cases: acct0 and other1 in the first, acct2 and other3 in the
  // second, acct4 alone in the third. Rows left by earlier cases thus never share a name with new
  // ones.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holders from the previous case would otherwise count as the remaining one and make a refusal
    // impossible.
    db().Exec("DELETE FROM users");
    uint32_t role = c.admin ? admin_ : owner_;
    Owned o = addAccount("acct" + std::to_string(n++), role, true, true);
    for (const auto& [which, verified] : c.others) {
      addUser("other" + std::to_string(n++), which == 1 ? owner_ : admin_, verified);
    }
    // An admin may leave if a verified owner or another verified admin remains, but an owner only
    // if another verified owner does. A verified admin therefore does not help the last owner.
    std::vector<uint32_t> guards = c.admin ? std::vector<uint32_t>{owner_, admin_} : std::vector<uint32_t>{owner_};
    std::vector<int64_t> before = traces(o);
    errors::Error got = Caught([&] { eraser_->Erase(ctx, user::Erasure{o.user, guards, o.avatar}); });
    if (c.deletable) {
      // Caught gives an empty error when nothing was thrown, so false means that the erasure went
      // through.
      EXPECT_FALSE(got) << got.Text();
      EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ?", {o.user}), 0);
      continue;
    }
    EXPECT_TRUE(errors::Is(got, user::ErrAccountNotDeletable)) << got.Text();
    // The holder check is the first step in the transaction, so a refusal comes before anything is
    // deleted.
    EXPECT_EQ(traces(o), before);
  }
}

TEST_P(AccountEraserTest, AFailedStepChangesNothing) {
  Owned o = addAccount("acct", 0, true, true);
  std::vector<int64_t> before = traces(o);
  // The activity cannot be anonymised: keys, passkeys, author and avatar
  // deleted before that step come back with the rollback.
  db().Exec("DROP TABLE audit_events");
  // With the table gone the audit step throws after the earlier deletes have run. No guard roles
  // are given, so the error passes through without being turned into a refusal.
  EXPECT_TRUE(Caught([&] { eraser_->Erase(ctx, user::Erasure{o.user, {}, o.avatar}); }));
  // Drops the audit count, which can no longer be queried. For the same reason the later counts
  // are written out here instead of calling traces, in the same order.
  before.pop_back();
  std::vector<int64_t> after = {
      count("SELECT COUNT(*) FROM users WHERE id = ?", {o.user}),
      count("SELECT COUNT(*) FROM api_keys WHERE user_id = ?", {o.user}),
      count("SELECT COUNT(*) FROM passkeys WHERE user_id = ?", {o.user}),
      count("SELECT COUNT(*) FROM passkey_challenges WHERE user_id = ?", {o.user}),
      count("SELECT COUNT(*) FROM authors WHERE user_id = ?", {o.user}),
      count("SELECT COUNT(*) FROM images WHERE id = ? AND deleted_at IS NULL", {o.avatar}),
  };
  EXPECT_EQ(after, before);
  // The credited author had already been renamed when the step failed, so the old name shows that
  // updates are undone too, not only deletes.
  EXPECT_EQ(db().QueryRow("SELECT name FROM authors WHERE id = ?", {o.author})->Values()[0].As<std::string>(),
            "Author acct");
}

// The only two verified administrators delete their accounts at the same
// moment: one goes, the other is refused and keeps everything.
TEST_P(AccountEraserTest, TheLastTwoHoldersCannotBothLeave) {
  // How the threads interleave differs from run to run; several rounds give the race more chances
  // to appear.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Leaves exactly two verified holders per round. No owner exists either, so each account
    // depends on the other alone.
    db().Exec("DELETE FROM users");
    Owned a = addAccount("a" + std::to_string(round), admin_, true, false);
    Owned b = addAccount("b" + std::to_string(round), admin_, true, false);
    std::vector<uint32_t> guards{owner_, admin_};
    errors::Error ea, eb;
    // Each thread writes its own error variable, and both are read only after the joins, so the
    // results need no lock.
    std::thread ta([&] { ea = Caught([&] { eraser_->Erase(ctx, user::Erasure{a.user, guards, {}}); }); });
    std::thread tb([&] { eb = Caught([&] { eraser_->Erase(ctx, user::Erasure{b.user, guards, {}}); }); });
    ta.join();
    tb.join();
    // An empty error counts as one erased account. A sum of 2 would mean that both holders left, 0
    // that both were refused.
    int erased = (ea ? 0 : 1) + (eb ? 0 : 1);
    EXPECT_EQ(erased, 1) << ea.Text() << " / " << eb.Text();
    for (const auto& e : {ea, eb}) {
      if (e) {
        // The loser either finds the other holder gone or fails to get its locks in time. Erase
        // reports both as the same refusal, so the test need not know which one happened.
        EXPECT_TRUE(errors::Is(e, user::ErrAccountNotDeletable)) << e.Text();
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role_id = ? AND is_verified = ?", {admin_, true}), 1);
    // An error in ea means that a was refused and is the account still there; otherwise it is b.
    const Owned& left = ea ? a : b;
    // The survivor must still have both keys and its passkey, so the refused attempt left no
    // partial deletion behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE user_id = ?", {left.user}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM passkeys WHERE user_id = ?", {left.user}), 1);
  }
}

// Runs each test above once per dialect; without it the parameterised tests would have no values
// to run with.
INSTANTIATE_TEST_SUITE_P(Dialects, AccountEraserTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
