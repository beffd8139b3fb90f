// Reading article rows, and their conversion (through the shared row
// mappers) to the domain records the store hands out.
#include "internal/infrastructure/persistence/mappers/json_columns.h"
#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"

namespace kestrune::infrastructure::persistence::repositories {

std::string encodeDismissed(const std::vector<std::string>& codes) { return mappers::jsoncol::EncodeStrings(codes); }

std::vector<std::string> decodeDismissed(std::string_view text) { return mappers::jsoncol::DecodeStringsOrEmpty(text); }

std::optional<article::Schedule> scheduleToDomain(const models::Article& row) { return mappers::ScheduleToDomain(row); }

// Turns the mapper's column and value pairs into assignments for updateWhere. Passing no schedule
// gives the assignments that clear one, which is how retirement and the clearing operations use
// it.
std::vector<Assignment> scheduleColumns(const std::optional<article::Schedule>& schedule) {
  std::vector<Assignment> sets;
  for (auto& [column, value] : mappers::ScheduleColumns(schedule)) sets.push_back(Set(column, std::move(value)));
  return sets;
}

article::Article articleToDomain(const models::Article& row) { return mappers::ArticleToDomain(row); }

models::Article articleToRow(const article::Article& version) { return mappers::ArticleToModel(version); }

// Goes through the domain author so that stored columns are converted in one place, then copies
// only the fields a byline shows.
domain::author::Byline bylineOf(const models::Author& row) {
  domain::author::Author a = mappers::AuthorToDomain(row, 0);
  domain::author::Byline b;
  b.ID = a.ID;
  b.Name = a.Name;
  b.Slug = a.Slug;
  b.Bio = a.Bio;
  b.AvatarID = a.AvatarID;
  b.Website = a.Website;
  b.SocialLinks = a.SocialLinks;
  return b;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& articleColumns() {
  static const std::string columns = models::Codec<models::Article>().SelectList();
  return columns;
}

// Depends on the alias, so it is built anew on each call and returned by value.
std::string articleColumns(std::string_view alias) { return models::Codec<models::Article>().SelectList(alias); }

// Scan receives values without column names, so a query must select articleColumns() and nothing
// else, in that order.
std::vector<models::Article> queryArticleRows(const sql::DB& db, std::string_view query,
                                              std::span<const sql::Value> args) {
  const auto& codec = models::Codec<models::Article>();
  std::vector<models::Article> out;
  for (auto rows = db.Query(query, args); rows.Next();) out.push_back(codec.Scan(rows.Values()));
  return out;
}

std::optional<models::Article> queryArticleRow(const sql::DB& db, std::string_view query,
                                               std::span<const sql::Value> args) {
  auto row = db.QueryRow(query, args);
  // No matching row is an ordinary result here, not an error; the caller decides what it means.
  if (!row) return std::nullopt;
  return models::Codec<models::Article>().Scan(row->Values());
}

std::vector<article::Article> queryArticles(const sql::DB& db, std::string_view query,
                                            std::span<const sql::Value> args) {
  std::vector<article::Article> out;
  // The rows are temporary, so each is moved into its conversion.
  for (auto& row : queryArticleRows(db, query, args)) out.push_back(mappers::ArticleToDomain(std::move(row)));
  return out;
}

}  // namespace kestrune::infrastructure::persistence::repositories
