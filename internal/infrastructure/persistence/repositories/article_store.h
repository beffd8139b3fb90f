#pragma once
// The pieces of the article store that its files, and the other stores that
// read articles (story listings, authors, sites), share. Every function runs
// on the handle it is given: the main one, or a transaction's.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/author/author.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace article = domain::article;

// "id, created_at, ..." of the articles table (each prefixed with "alias.").
const std::string& articleColumns();
std::string articleColumns(std::string_view alias);

// The article rows of a query whose columns are articleColumns().
std::vector<models::Article> queryArticleRows(const sql::DB& db, std::string_view query,
                                              std::span<const sql::Value> args);
std::optional<models::Article> queryArticleRow(const sql::DB& db, std::string_view query,
                                               std::span<const sql::Value> args);
// The same converted, without bylines or scheduler names.
std::vector<article::Article> queryArticles(const sql::DB& db, std::string_view query,
                                            std::span<const sql::Value> args);

// The live row with that id; ErrArticleNotFound.
models::Article liveArticleRow(const sql::DB& db, uint32_t id);
// The same as a domain version with its bylines.
article::Article liveArticle(const sql::DB& db, uint32_t id);

// A schedule is pending when a publication time is set, it has not run and
// it has not failed. Each column is prefixed with "alias." when an alias is
// given; the condition binds no values.
std::string pendingScheduleSQL(std::string_view alias = {});
// The failed state: a publication time, a reason and a failure time.
std::string failedScheduleSQL(std::string_view alias = {});

// Credited authors of each article, in credit order (position, then credit
// id); credits of authors that no longer exist are skipped.
std::map<uint32_t, std::vector<domain::author::Byline>> loadBylines(const sql::DB& db,
                                                                    const std::vector<uint32_t>& articleIDs);
// Display name (trimmed), else username, of each user who scheduled one of
// the articles.
std::map<uint32_t, std::string> loadSchedulerNames(const sql::DB& db, const std::vector<article::Article>& articles);
// Fills Authors (an empty list when there are none) and the schedulers' names.
void withAuthors(const sql::DB& db, std::vector<article::Article>& articles);
void withAuthorsOne(const sql::DB& db, article::Article& version);
// Fills only the schedulers' names.
void withSchedulerNames(const sql::DB& db, std::vector<article::Article>& articles);

// Names the conflict behind a unique-index refusal of the row being written:
// ErrSlugTaken when another live version of its site and language holds its
// slug, else ErrStoryHoldsLanguage when its story holds a live version of its
// language; otherwise (also when a check fails) the error unchanged.
errors::Error explainUniqueViolation(const sql::DB& db, uint32_t leaveOut, const errors::Error& err,
                                     const models::Article& row);
bool articleSlugInLanguage(const sql::DB& db, uint32_t siteID, std::string_view lang, std::string_view slug,
                           uint32_t leaveOut);
bool storyLanguageInUse(const sql::DB& db, uint32_t storyID, std::string_view lang, uint32_t leaveOut);

// Replaces the credits of the article by the authors in order (positions
// from 0).
void replaceCredits(const sql::DB& db, uint32_t articleID, const std::vector<uint32_t>& authorIDs);

// The assignments that reset the stored SEO summary in the same statement.
std::vector<Assignment> seoReset();

// ---- conversion between rows and domain records (the shared mappers) ----

article::Article articleToDomain(const models::Article& row);
models::Article articleToRow(const article::Article& version);
std::optional<article::Schedule> scheduleToDomain(const models::Article& row);
// The seven schedule columns that set the schedule, or clear it for none.
std::vector<Assignment> scheduleColumns(const std::optional<article::Schedule>& schedule);
// The JSON list of dismissed SEO checks as stored ("[]" for none); reading
// anything but a JSON list of texts gives an empty list.
std::string encodeDismissed(const std::vector<std::string>& codes);
std::vector<std::string> decodeDismissed(std::string_view text);
domain::author::Byline bylineOf(const models::Author& row);

}  // namespace kestrune::infrastructure::persistence::repositories
