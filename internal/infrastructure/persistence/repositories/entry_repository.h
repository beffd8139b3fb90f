#pragma once
// The entries of the content types, their data a JSON object in text, on
// entries: single reads by type and id, pages with a coarse search over the
// stored JSON, and the lookup of a field value for the uniqueness checks.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/entry/entry.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class EntryRepository final : public domain::entry::Repository {
 public:
  explicit EntryRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  int CountByContentType(const platform::context::Context& ctx, uint32_t contentTypeID) override;
  domain::entry::Entry Create(const platform::context::Context& ctx, const domain::entry::Entry& e) override;
  void Delete(const platform::context::Context& ctx, uint32_t contentTypeID, uint32_t entryID) override;
  void DeleteByContentType(const platform::context::Context& ctx, uint32_t contentTypeID) override;
  std::vector<domain::entry::Entry> FindByFieldValue(const platform::context::Context& ctx, uint32_t contentTypeID,
                                                     std::string_view key, const platform::json::Value& value,
                                                     uint32_t excludedEntryID) override;
  domain::entry::Entry Get(const platform::context::Context& ctx, uint32_t contentTypeID, uint32_t entryID) override;
  std::vector<domain::entry::Entry> ListByCreator(const platform::context::Context& ctx, uint32_t userID) override;
  domain::entry::PageResult ListPage(const platform::context::Context& ctx,
                                     const domain::entry::Filters& filters) override;
  domain::entry::Entry Update(const platform::context::Context& ctx, const domain::entry::Entry& e) override;

 private:
  sql::DB db_;
};

std::unique_ptr<EntryRepository> NewEntryRepository(const sql::DB& db);

// The LIKE pattern (escape "!") that pre-filters the stored JSON text for a
// search: the trimmed, lower-cased text as it stands inside a JSON string;
// none for an empty text or one that reads as a number.
std::optional<std::string> storedDataPattern(std::string_view search);

// Whether the whole text reads as a finite or infinite 64-bit floating-point
// number: an optional sign, then decimal digits with an optional point and
// exponent, or "0x" hexadecimal digits with an optional point and a required
// binary exponent ("p"), digits optionally grouped by single underscores; or
// "inf", "infinity" (optionally signed) or "nan" in any case. A decimal or
// hexadecimal number beyond the range of the type does not read.
bool parsesAsFloat64(std::string_view text);

}  // namespace kestrune::infrastructure::persistence::repositories
