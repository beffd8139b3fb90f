/*
 * Declares three SQL implementations of domain interfaces, each with a factory that builds it from
 * a database handle. The objects share nothing in memory and meet only in the tables: recorded
 * usage updates the rows from which the cached-file repository works out what is unused. Cached
 * files refer to a preset by its name, and the preset repository does not touch them.
 */
#pragma once
// The named image variants: the presets, the cached renderings with their
// statistics and keyset pages, and the usage the in-memory tracker gathers
// (last request times and refused requests per day).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/image/variant.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

// Presets are identified by name. Get, Update and Delete throw ErrVariantNotFound for an unknown
// name, and Create throws ErrVariantExists for a taken one.
class VariantRepository final : public domain::image::VariantRepository {
 public:
  explicit VariantRepository(sql::DB db) : db_(std::move(db)) {}

  domain::image::Variant Create(const platform::context::Context& ctx, const domain::image::Variant& v) override;
  void Delete(const platform::context::Context& ctx, std::string_view name) override;
  domain::image::Variant Get(const platform::context::Context& ctx, std::string_view name) override;
  std::vector<domain::image::Variant> List(const platform::context::Context& ctx) override;
  domain::image::Variant Update(const platform::context::Context& ctx, const domain::image::Variant& v) override;

 private:
  // Holds the handle without a context; each method derives its own bound handle from it and
  // leaves this one unchanged.
  sql::DB db_;
};

std::unique_ptr<VariantRepository> NewVariantRepository(const sql::DB& db);

// One object serves two domain interfaces, so saving and looking up files and the statistics and
// paging work on the same table. A file that is not there is no error: Find returns an empty
// optional and Delete does nothing.
class VariantFileRepository final : public domain::image::VariantFileRepository,
                                    public domain::image::VariantCacheRepository {
 public:
  explicit VariantFileRepository(sql::DB db) : db_(std::move(db)) {}

  void Delete(const platform::context::Context& ctx, uint32_t id) override;
  std::optional<domain::image::VariantFile> Find(const platform::context::Context& ctx, std::string_view variantName,
                                                 std::string_view sourceName) override;
  std::vector<domain::image::VariantFile> ListBySource(const platform::context::Context& ctx,
                                                       std::string_view sourceName) override;
  std::vector<domain::image::VariantFile> ListByVariant(const platform::context::Context& ctx,
                                                        std::string_view variantName) override;
  // The pair of variant and source name decides which row is written. Use the returned value for
  // the id, not the argument.
  domain::image::VariantFile Save(const platform::context::Context& ctx, const domain::image::VariantFile& f) override;
  std::map<std::string, domain::image::VariantFileTotals> Totals(const platform::context::Context& ctx) override;
  std::map<std::string, domain::image::VariantFileTotals> TotalsBySource(
      const platform::context::Context& ctx) override;

  // Results ascend by id and start after afterID, which is excluded.
  std::vector<domain::image::VariantFile> ListPage(const platform::context::Context& ctx,
                                                   const domain::image::VariantFileFilter& filter, uint32_t afterID,
                                                   int limit) override;
  std::vector<domain::image::SourceTotals> TopSources(const platform::context::Context& ctx, int limit) override;
  domain::image::VariantFileTotals UnusedTotals(const platform::context::Context& ctx,
                                                const domain::image::UnusedFilter& filter) override;

 private:
  sql::DB db_;
};

std::unique_ptr<VariantFileRepository> NewVariantFileRepository(const sql::DB& db);

// Writes request times to existing cached-file rows without creating any, and keeps refusals as
// one count per UTC day.
class VariantUsageRepository final : public domain::image::VariantUsageRepository {
 public:
  explicit VariantUsageRepository(sql::DB db) : db_(std::move(db)) {}

  // Takes effect as a whole or not at all.
  void Record(const platform::context::Context& ctx, const domain::image::VariantUsageBatch& batch) override;
  int RejectedSince(const platform::context::Context& ctx, platform::timeutil::Time t) override;

 private:
  sql::DB db_;
};

std::unique_ptr<VariantUsageRepository> NewVariantUsageRepository(const sql::DB& db);

// The UTC calendar date of t as the rejection rows hold it: "2024-03-09".
std::string rejectionDay(platform::timeutil::Time t);

}  // namespace kestrune::infrastructure::persistence::repositories
