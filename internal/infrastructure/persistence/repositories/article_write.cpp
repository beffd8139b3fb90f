// Creating versions, naming unique-index refusals, slug checks and the plain
// column updates.
#include "internal/domain/article/errors.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

// Fails with ErrArticleNotFound when a story is named but does not exist.
void requireStory(const sql::DB& db, uint32_t storyID) {
  // 0 means that no story is named; openStory then creates one.
  if (storyID == 0) return;
  if (queryInt(db, "SELECT COUNT(*) FROM stories WHERE id = ?", {storyID}) == 0) throw article::ErrArticleNotFound;
}

// Opens a new story for a row that names none.
void openStory(const sql::DB& db, models::Article& row) {
  if (row.StoryID != 0) return;
  auto result = db.Insert("INSERT INTO stories (created_at) VALUES (?)", {now()});
  // The new id goes into the row, which the insert that follows stores.
  row.StoryID = static_cast<uint32_t>(result.last_insert_id.value_or(0));
}

// Inserts the row (every column but id), filling the automatic times.
void insertArticle(const sql::DB& db, models::Article& row) {
  timeutil::Time t = now();
  // Times the caller has set are kept. Both defaults come from one reading of the clock, so a new
  // row starts with equal times.
  if (row.CreatedAt.IsZero()) row.CreatedAt = t;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = t;
  row.ID = static_cast<uint32_t>(insertRow(db, "articles", row));
}

}  // namespace

bool articleSlugInLanguage(const sql::DB& db, uint32_t siteID, std::string_view lang, std::string_view slug,
                           uint32_t leaveOut) {
  // Deleted versions do not hold their slug. leaveOut lets a version be checked against the others
  // without meeting itself; creation passes 0, as its row has no id yet.
  return queryInt(db,
                  "SELECT COUNT(*) FROM articles WHERE site_id = ? AND lang = ? AND slug = ? AND id <> ? "
                  "AND deleted_at IS NULL",
                  {siteID, lang, slug, leaveOut}) > 0;
}

bool storyLanguageInUse(const sql::DB& db, uint32_t storyID, std::string_view lang, uint32_t leaveOut) {
  // Goes by retired_id, where the slug check goes by deleted_at.
  return queryInt(db, "SELECT COUNT(*) FROM articles WHERE story_id = ? AND lang = ? AND retired_id = ? AND id <> ?",
                  {storyID, lang, uint32_t{0}, leaveOut}) > 0;
}

// Finds out which rule a unique-index refusal broke by asking the database again. An error of
// another kind comes back unchanged, and so does a violation that neither check explains, such as
// an author credited twice.
errors::Error explainUniqueViolation(const sql::DB& db, uint32_t leaveOut, const errors::Error& err,
                                     const models::Article& row) {
  if (!database::IsUniqueViolation(db, err)) return err;
  try {
    // The order decides the answer when both rules are broken: a second "taken" in "en" within the
    // same story is reported as a taken slug.
    if (articleSlugInLanguage(db, row.SiteID, row.Lang, row.Slug, leaveOut)) return article::ErrSlugTaken;
    if (storyLanguageInUse(db, row.StoryID, row.Lang, leaveOut)) return article::ErrStoryHoldsLanguage;
  } catch (const errors::Error&) {
    // The refusal itself is the better answer than a failed check.
  }
  return err;
}

// Numbers the credits from 0 in the order given, so {7, 3} stores 7 at position 0 and 3 at 1. Call
// it inside a transaction: if an insert is refused, for example for a repeated author, the
// deletion before it must be undone as well.
void replaceCredits(const sql::DB& db, uint32_t articleID, const std::vector<uint32_t>& authorIDs) {
  db.Exec("DELETE FROM article_authors WHERE article_id = ?", {articleID});
  int64_t position = 0;
  for (uint32_t authorID : authorIDs) {
    db.Exec("INSERT INTO article_authors (article_id, author_id, position) VALUES (?, ?, ?)",
            {articleID, authorID, position++});
  }
}

// The version is raised by the database itself, so no earlier read is needed and concurrent resets
// each count.
std::vector<Assignment> seoReset() { return {Set("seo_status", ""), SetExpr("seo_version", "seo_version + 1")}; }

article::Article ArticleRepository::Create(const context::Context& ctx, const article::Article& version) {
  const sql::DB db = db_.WithContext(ctx);
  models::Article row = articleToRow(version.Opened());
  std::vector<uint32_t> authorIDs;
  for (const auto& b : version.Authors) authorIDs.push_back(b.ID);
  try {
    // The steps depend on each other: the insert needs the story's id and the credits need the
    // article's id. Being one transaction, a refused insert also takes back the story that was
    // just opened.
    db.Transaction([&](const sql::DB& tx) {
      if (row.SiteID != 0) lockSite(tx, row.SiteID);
      requireStory(tx, row.StoryID);
      openStory(tx, row);
      insertArticle(tx, row);
      replaceCredits(tx, row.ID, authorIDs);
    });
  } catch (const errors::Error& e) {
    // Asks through db, not tx: the transaction is over by now, and PostgreSQL accepts no further
    // query in one that has failed.
    throw explainUniqueViolation(db, 0, e, row);
  }
  article::Article stored = articleToDomain(row);
  // The input needs only the authors' ids; their names are read here for the answer.
  withAuthorsOne(readBack(db), stored);
  return stored;
}

bool ArticleRepository::SlugTaken(const context::Context& ctx, uint32_t siteID, const std::string& lang,
                                  const std::string& slug, uint32_t ignoreID) {
  const sql::DB db = db_.WithContext(ctx);
  return articleSlugInLanguage(db, siteID, lang, slug, ignoreID);
}

article::Article ArticleRepository::UpdateBody(const context::Context& ctx, uint32_t id, const std::string& body) {
  const sql::DB db = db_.WithContext(ctx);
  // The summary was made from the old body, so it is reset in the same statement. The revisions
  // are left as they are.
  std::vector<Assignment> sets{Set("body", body)};
  for (auto& s : seoReset()) sets.push_back(std::move(s));
  return updateColumnsAt(db, id, sets, now());
}

article::Article ArticleRepository::updateColumnsAt(const sql::DB& db, uint32_t id, const std::vector<Assignment>& sets,
                                                    article::Time at) {
  std::vector<Assignment> all = sets;
  all.push_back(Set("updated_at", at));
  // A deleted article is not matched and stays unwritten; the call then ends with
  // ErrArticleNotFound.
  updateWhere(db, "articles", all, Conditions("id = ?", {id}).Add("deleted_at IS NULL"));
  return liveArticle(readBack(db), id);
}

}  // namespace kestrune::infrastructure::persistence::repositories
