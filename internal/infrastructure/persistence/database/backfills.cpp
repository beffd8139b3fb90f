/*
 * Brings rows written by older builds up to what the current schema expects, then builds the two
 * unique indexes on articles. Some steps check a marker, change rows and write the marker in one
 * transaction; others select just the rows that still need a value and can run again. Order
 * matters: user roles must be set before creators are filled in, because the creator is found
 * through the Owner role. Stories and retirement ids must precede the story index, and slugs the
 * slug index. Slugs are planned in memory first and then written in batches.
 */
#include "internal/infrastructure/persistence/database/backfills.h"

#include <set>
#include <tuple>

#include "internal/domain/role/role.h"
#include "internal/domain/slug/slug.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "internal/infrastructure/persistence/database/seeds.h"
#include "internal/infrastructure/persistence/models/schema.h"
#include "platform/compiler/warnings.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;

namespace {

constexpr size_t kSlugBatch = 500;
constexpr size_t kSlugMax = 100;

// An empty result becomes nullopt, so callers can tell "no such row" from an id. The ORDER BY in
// the query decides which id wins.
std::optional<uint32_t> FirstID(const sql::DB& db, std::string_view query, std::initializer_list<sql::Value> args) {
  auto row = db.QueryRow(query, args);
  if (!row) return std::nullopt;
  return (*row)[0].As<uint32_t>();
}

// Moves two indexes inwards and copies what lies between. For a string of hyphens alone, start
// reaches the end and the result is empty.
std::string TrimHyphens(std::string s) {
  size_t start = 0;
  while (start < s.size() && s[start] == '-') ++start;
  size_t end = s.size();
  while (end > start && s[end - 1] == '-') --end;
  return s.substr(start, end - start);
}

std::string TrimTrailingHyphens(std::string s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// MySQL index names belong to a table, so the statement must name it; the other dialects find the
// index by its name alone.
void DropIndex(const sql::DB& db, std::string_view index) {
  if (db.dialect() == sql::Dialect::kMySQL) {
    db.Exec("DROP INDEX " + db.QuoteIdent(index) + " ON articles");
  } else {
    db.Exec("DROP INDEX " + db.QuoteIdent(index));
  }
}

}  // namespace

void BackfillNullSourceRevisions(const sql::DB& db) {
  if (!ColumnExists(db, "articles", "source_revision")) return;
  db.Exec("UPDATE articles SET source_revision = 0 WHERE source_revision IS NULL");
}

bool legacyRoleColumnExists(const sql::DB& db) { return ColumnExists(db, "users", "role"); }

void BackfillLegacyUserRoles(const sql::DB& db, const timeutil::Clock& clock) {
  if (!legacyRoleColumnExists(db)) return;
  // Marker check, updates and marker share one transaction: if a step throws, the marker is not
  // kept and the next start tries again.
  db.Transaction([&](const sql::DB& tx) {
    if (markerApplied(tx, kMarkerLegacyUserRoles)) return;
    // The three roles are looked up before the first update, so a missing one throws while the
    // users are still untouched.
    const uint32_t owner = requireBuiltInRoleID(tx, "Owner");
    const uint32_t admin = requireBuiltInRoleID(tx, "Admin");
    const uint32_t writer = requireBuiltInRoleID(tx, "Writer");
    const std::string legacy = tx.QuoteIdent("role");
    // A user once given a role keeps it through the later assignments.
    const std::string assign = "UPDATE users SET role_id = ? WHERE (role_id IS NULL OR role_id = 0) AND ";

    const auto formerOwner = FirstID(
        tx, "SELECT id FROM users WHERE (role_id IS NULL OR role_id = 0) AND " + legacy + " = ? ORDER BY id ASC",
        {"owner"});
    // Must run before the next statement, which makes the remaining former owners Admin. With
    // users 1 "admin", 2 "owner" and 3 "owner", user 2 becomes Owner and users 1 and 3 become
    // Admin.
    if (formerOwner) tx.Exec(assign + "id = ?", {owner, *formerOwner});
    tx.Exec(assign + legacy + " = ?", {admin, "owner"});
    tx.Exec(assign + legacy + " = ?", {admin, "admin"});
    if (!formerOwner) {
      // Without a former owner the first account becomes Owner, but only when
      // it had no legacy role at all.
      if (auto first = FirstID(tx, "SELECT id FROM users ORDER BY id ASC LIMIT 1", {})) {
        // Must come before the statement below, which gives Admin to accounts with the same legacy
        // value.
        tx.Exec(assign + "id = ? AND " + legacy + " = ?", {owner, *first, ""});
      }
    }
    tx.Exec(assign + legacy + " = ?", {admin, ""});
    // Has no test on the legacy name, so it has to be last: it catches names not handled above,
    // such as "editor".
    tx.Exec("UPDATE users SET role_id = ? WHERE (role_id IS NULL OR role_id = 0)", {writer});
    applyMarker(tx, kMarkerLegacyUserRoles, clock);
  });
}

void BackfillInviteRoles(const sql::DB& db, const timeutil::Clock& clock) {
  // Without the legacy column no marker is written either, so the step stays open for a later
  // call.
  if (!legacyRoleColumnExists(db)) return;
  db.Transaction([&](const sql::DB& tx) {
    if (markerApplied(tx, kMarkerInviteRoles)) return;
    const uint32_t admin = requireBuiltInRoleID(tx, "Admin");
    tx.Exec("UPDATE invites SET role_id = ? WHERE role_id IS NULL OR role_id = 0", {admin});
    applyMarker(tx, kMarkerInviteRoles, clock);
  });
}

// Needs no marker, since a filled row no longer matches created_by = 0. Without an Owner role or a
// member holding it, nothing changes and a later call can still do the work. With owners 3 and 5,
// user 3 is taken.
void BackfillCreatedBy(const sql::DB& db) {
  db.Transaction([&](const sql::DB& tx) {
    const auto owner = builtInRoleID(tx, "Owner");
    if (!owner) return;
    const auto member = FirstID(tx, "SELECT id FROM users WHERE role_id = ? ORDER BY id ASC LIMIT 1", {*owner});
    if (!member) return;
    tx.Exec("UPDATE articles SET created_by = ? WHERE created_by = 0", {*member});
    tx.Exec("UPDATE entries SET created_by = ? WHERE created_by = 0", {*member});
  });
}

void BackfillSiteTitleTemplates(const sql::DB& db) {
  db.Exec("UPDATE sites SET title_template = ? WHERE title_template IS NULL OR title_template = ''",
          {kDefaultTitleTemplate});
}

// "Ça marche à Paris!" becomes "ca-marche-a-paris": the spaces turn into hyphens, while the final
// "!" only sets gap and adds nothing.
std::string snapshotSlug(std::string_view title) {
  const std::string folded = domain::slug::Transliterate(platform::text::ToLower(title));
  std::string out;
  // A hyphen is held back until the next kept character arrives, which joins runs and leaves none
  // at either end.
  bool gap = false;
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  // Only a to z, 0 to 9 and single hyphens are left, so bytes are characters.
  if (out.size() > kSlugMax) out = TrimTrailingHyphens(out.substr(0, kSlugMax));
  out = TrimHyphens(out);
  return out.empty() ? "article" : out;
}

// For a base of 100 characters and n = 12, the suffix "-12" takes 3, so the base is cut to 97.
// Hyphens left at the cut are dropped to avoid a double hyphen before the number.
std::string snapshotSlugWithSuffix(std::string_view base, int64_t n) {
  if (n < 2) return std::string(base);
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  const std::string suffix = "-" + std::to_string(n);
  KESTRUNE_GCC12_STRING_RESTRICT_END
  std::string cut(base);
  const size_t room = kSlugMax - suffix.size();
  // Counts characters rather than bytes, because base may be a stored slug with characters outside
  // ASCII.
  if (platform::text::RuneCount(cut) > room) cut = TrimTrailingHyphens(platform::text::TruncateRunes(cut, room));
  return cut + suffix;
}

// Works in two passes so that slugs already in use are claimed before new ones are made up. For
// live articles 1 "news", 2 "news" and 3 "news-2" of one site and language, the first pass keeps 1
// and 3; the second finds "news-2" taken and gives article 2 "news-3".
std::vector<slugAssignment> planSlugAssignments(const std::vector<slugArticle>& articles) {
  using Key = std::tuple<uint32_t, std::string, std::string>;
  std::set<Key> claimed;
  std::vector<slugAssignment> plan;
  std::vector<const slugArticle*> setAside;
  for (const auto& a : articles) {
    if (a.deleted) {
      // Removed versions give their slug up for the live ones.
      const std::string want = "#deleted-" + std::to_string(a.id);
      // A row that already has this form adds nothing to the plan, so repeated runs leave it
      // alone.
      if (a.slug != want) plan.push_back({a.id, want});
      continue;
    }
    // The first article with a key keeps its slug. Empty slugs are not claimed, and like
    // duplicates they wait for the second pass.
    if (!a.slug.empty() && claimed.insert(Key{a.siteID, a.lang, a.slug}).second) continue;
    setAside.push_back(&a);
  }
  for (const auto* a : setAside) {
    const bool hadSlug = !a->slug.empty();
    const std::string base = hadSlug ? a->slug : snapshotSlug(a->title);
    // A duplicate starts at 2 because its plain slug is already taken; a slug made from the title
    // is first tried without a number.
    for (int64_t n = hadSlug ? 2 : 1;; ++n) {
      std::string candidate = snapshotSlugWithSuffix(base, n);
      if (claimed.insert(Key{a->siteID, a->lang, candidate}).second) {
        plan.push_back({a->id, std::move(candidate)});
        break;
      }
    }
  }
  return plan;
}

// Reading in id order lets the lowest id keep a contested slug.
void BackfillArticleSlugs(const sql::DB& db) {
  std::vector<slugArticle> articles;
  for (auto rows = db.Query("SELECT id, site_id, lang, title, slug, deleted_at FROM articles ORDER BY id ASC");
       rows.Next();) {
    slugArticle a;
    a.id = rows[0].As<uint32_t>();
    a.siteID = rows[1].As<std::optional<uint32_t>>().value_or(0);
    a.lang = rows[2].As<std::optional<std::string>>().value_or("");
    a.title = rows[3].As<std::optional<std::string>>().value_or("");
    a.slug = rows[4].As<std::optional<std::string>>().value_or("");
    a.deleted = !rows[5].IsNull();
    articles.push_back(std::move(a));
  }
  const auto plan = planSlugAssignments(articles);
  // Each batch commits by itself: 1203 changes run as 500, 500 and 203. After a failure the
  // earlier batches stay, and the next run plans afresh from the stored slugs.
  for (size_t start = 0; start < plan.size(); start += kSlugBatch) {
    const size_t end = std::min(plan.size(), start + kSlugBatch);
    db.Transaction([&](const sql::DB& tx) {
      for (size_t i = start; i < end; ++i) {
        tx.Exec("UPDATE articles SET slug = ? WHERE id = ?", {plan[i].slug, plan[i].id});
      }
    });
  }
}

void BackfillArticleStories(const sql::DB& db, const timeutil::Clock& clock) {
  db.Transaction([&](const sql::DB& tx) {
    if (markerApplied(tx, kMarkerArticleStories)) return;
    std::vector<uint32_t> ids;
    // The ids are collected first so that the result set is finished before other statements run
    // on the same transaction.
    for (auto rows = tx.Query("SELECT id FROM articles WHERE story_id = 0 ORDER BY id ASC"); rows.Next();) {
      ids.push_back(rows[0].As<uint32_t>());
    }
    for (uint32_t id : ids) {
      const sql::Result story = tx.Insert("INSERT INTO stories (created_at) VALUES (?)", {clock.Now()});
      tx.Exec("UPDATE articles SET story_id = ? WHERE id = ?", {story.last_insert_id.value_or(0), id});
    }
    applyMarker(tx, kMarkerArticleStories, clock);
  });
}

void BackfillRetiredArticles(const sql::DB& db, const timeutil::Clock& clock) {
  db.Transaction([&](const sql::DB& tx) {
    if (markerApplied(tx, kMarkerArticleRetiredIDs)) return;
    // Its own id makes each removed row distinct in the story index, so several removed versions
    // can stand beside a live one, whose retired_id is 0.
    tx.Exec("UPDATE articles SET retired_id = id WHERE deleted_at IS NOT NULL AND retired_id = ?", {0});
    applyMarker(tx, kMarkerArticleRetiredIDs, clock);
  });
}

namespace {

// Looks for two versions of one story in one language (and retirement id).
void checkStoryLanguagesUnique(const sql::DB& db) {
  auto row = db.QueryRow(
      "SELECT story_id, lang, retired_id, COUNT(*) FROM articles GROUP BY story_id, lang, retired_id "
      "HAVING COUNT(*) > 1 ORDER BY story_id ASC, lang ASC LIMIT 1");
  if (!row) return;
  const auto story = (*row)[0].As<uint32_t>();
  const auto lang = (*row)[1].As<std::string>();
  const auto versions = (*row)[3].As<int64_t>();
  throw errors::New("cannot create the unique index " + std::string(models::kArticleStoryLanguageIndex) + ": story " +
                    std::to_string(story) + " holds " + std::to_string(versions) + " versions in language " +
                    platform::text::Quote(lang) + "; merge or delete the extra versions, then start again");
}

// Marker and index together mean nothing to do. An index without the marker is dropped and
// rebuilt, a marker without the index leads to creation alone, and with neither the index is
// created and marked.
void EnsureArticleIndex(const sql::DB& db, const timeutil::Clock& clock, std::string_view marker,
                        std::string_view index, bool checkStories, const std::string& create) {
  const bool applied = markerApplied(db, marker);
  const bool exists = IndexExists(db, "articles", index);
  if (applied && exists) return;
  // An index of that name from an older build may cover other columns.
  if (!applied && exists) DropIndex(db, index);
  // Runs ahead of the creation so that the error names the story and language to clean up.
  if (checkStories) checkStoryLanguagesUnique(db);
  db.Exec(create);
  // Written last, so a failed creation leaves no marker behind.
  if (!applied) applyMarker(db, marker, clock);
}

}  // namespace

void ensureArticleStoryLanguageIndex(const sql::DB& db, const timeutil::Clock& clock) {
  EnsureArticleIndex(db, clock, kMarkerArticleStoryLanguageRetired, models::kArticleStoryLanguageIndex, true,
                     "CREATE UNIQUE INDEX idx_articles_story_lang ON articles (story_id, lang, retired_id)");
}

// No check runs first: BackfillArticleSlugs must already have made the slugs unique, removed rows
// included, since the index covers them too.
void ensureArticleSlugIndex(const sql::DB& db, const timeutil::Clock& clock) {
  EnsureArticleIndex(db, clock, kMarkerArticleSlugIndexPerLanguage, models::kArticleSiteSlugIndex, false,
                     "CREATE UNIQUE INDEX idx_articles_site_slug ON articles (site_id, lang, slug)");
}

}  // namespace kestrune::infrastructure::persistence::database
