/*
 * Stores and reads the entries of content types, and decides how a search text may narrow a page
 * of them. Reads share one SELECT helper that takes the text after WHERE, and rows pass through
 * the mappers on the way out. ListPage checks the sort against fixed tables, builds one set of
 * conditions and uses it for both the total and the page. Searching by text goes through
 * storedDataPattern, which depends on the number grammar in parsesAsFloat64. FindByFieldValue
 * instead compares values in the program, after loading the candidates.
 */
#include "internal/infrastructure/persistence/repositories/entry_repository.h"

#include <cmath>
#include <cstdlib>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace entry = domain::entry;
namespace json = platform::json;
using platform::context::Context;

std::unique_ptr<EntryRepository> NewEntryRepository(const sql::DB& db) { return std::make_unique<EntryRepository>(db); }

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between the base prefix and
// a digit.
bool underscoresAllowed(std::string_view s) {
  // Holds the kind of the previous character: "^" at the start, "0" for a digit or base prefix,
  // "_" for an underscore and "!" for anything else. "1_000" passes; "1__0" fails at the second
  // underscore and "1_" fails at the end.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1" through.
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::vector<entry::Entry> entriesToDomain(const std::vector<models::Entry>& rows) {
  std::vector<entry::Entry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(mappers::EntryToDomain(row));
  return out;
}

std::vector<entry::Entry> selectEntries(const sql::DB& db, const std::string& tail, std::span<const sql::Value> args) {
  return entriesToDomain(
      queryRows<models::Entry>(db, "SELECT " + selectColumns<models::Entry>() + " FROM entries WHERE " + tail, args));
}

std::vector<entry::Entry> selectEntries(const sql::DB& db, const std::string& tail,
                                        std::initializer_list<sql::Value> args) {
  return selectEntries(db, tail, std::span<const sql::Value>(args.begin(), args.size()));
}

}  // namespace

// True when the whole text is one number: decimal, hexadecimal with a "p" exponent, an infinity or
// an unsigned "nan". Digits may be grouped with underscores. A finite spelling too large for a
// double gives false.
bool parsesAsFloat64(std::string_view text) {
  std::string s;
  for (char c : text) s += lowerASCII(c);
  std::string_view t = s;
  bool signed_ = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    t.remove_prefix(1);
    signed_ = true;
  }
  if (t == "inf" || t == "infinity") return true;
  // A sign is accepted before an infinity but not before "nan".
  if (!signed_ && t == "nan") return true;

  size_t i = 0;
  bool hex = false;
  // A bare "0x" is too short to count as hexadecimal. It is then scanned as decimal, stops at the
  // "x" and fails the full-length check below.
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    hex = true;
    i = 2;
  }
  bool sawDot = false, sawDigits = false, underscores = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the scan, so "1.2.3" stops with text left over and is refused below.
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && isHexDigit(c))) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  // In hexadecimal "e" is a digit, so "p" marks the exponent, and it is required: "0x1p4" is a
  // number and "0x1" is not. In decimal the exponent is optional, but "1e" without digits is
  // refused.
  if (i < t.size() && t[i] == (hex ? 'p' : 'e')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    for (; i < t.size() && (isDigit(t[i]) || t[i] == '_'); ++i) {
      if (t[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != t.size()) return false;
  if (underscores && !underscoresAllowed(s)) return false;

  std::string digits;
  // strtod does not understand underscores, so they are removed once their positions have been
  // checked.
  for (char c : s) {
    if (c != '_') digits += c;
  }
  const double value = std::strtod(digits.c_str(), nullptr);
  // "1e999" has valid syntax but overflows to infinity, so it is not accepted as a number.
  return !std::isinf(value);
}

// No pattern means the search puts no condition on the stored text; that is the answer for blank
// text and for numbers.
std::optional<std::string> storedDataPattern(std::string_view search) {
  const std::string text = platform::text::ToLower(platform::text::TrimSpace(search));
  if (text.empty() || parsesAsFloat64(text)) return std::nullopt;
  // The search is escaped the way a JSON string is, then loses its outer quotes so that it can
  // match inside a longer one. For example, say "hi" is looked for as say \"hi\".
  const std::string quoted = json::QuoteString(text);
  return containsPattern(std::string_view(quoted).substr(1, quoted.size() - 2));
}

entry::Entry EntryRepository::Create(const Context& ctx, const entry::Entry& e) {
  const sql::DB db = db_.WithContext(ctx);
  models::Entry row = mappers::EntryToModel(e);
  // The caller's ID is discarded; the row takes the one insertRow returns.
  row.ID = 0;
  const auto current = now();
  if (row.CreatedAt.IsZero()) row.CreatedAt = current;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = current;
  row.ID = static_cast<uint32_t>(insertRow(db, "entries", row));
  return mappers::EntryToDomain(row);
}

entry::Entry EntryRepository::Get(const Context& ctx, uint32_t contentTypeID, uint32_t entryID) {
  const sql::DB db = db_.WithContext(ctx);
  // Both ids must match, so an entry that belongs to another content type is reported as not
  // found.
  auto found = selectEntries(db, "content_type_id = ? AND id = ? ORDER BY id LIMIT 1", {contentTypeID, entryID});
  if (found.empty()) throw entry::ErrEntryNotFound;
  return found.front();
}

entry::PageResult EntryRepository::ListPage(const Context& ctx, const entry::Filters& filters) {
  const sql::DB db = db_.WithContext(ctx);
  auto column = lookup(entrySortColumns, filters.Sort.Field);
  auto direction = lookup(entrySortDirections, filters.Sort.Direction);
  // Column and direction become SQL text, so a sort missing from the tables is refused before any
  // statement is built.
  if (!filters.Sort.Valid() || !column || !direction) throw entry::ErrInvalidSort;
  std::string order = std::string(*column) + " " + std::string(*direction);
  // Entries with equal times would otherwise have no fixed order and could repeat or vanish
  // between pages. Sorting by id needs no tie-breaker.
  if (filters.Sort.Field != "id") order += ", id DESC";
  entry::ValidatePage(filters.Page, filters.Size);
  const int64_t page = filters.Page <= 0 ? 1 : filters.Page;
  const int64_t size = filters.Size < 0 ? 0 : filters.Size;

  Conditions where("content_type_id = ?", {filters.ContentTypeID});
  if (filters.CreatedBy) where.Add("created_by = ?", {*filters.CreatedBy});
  if (auto pattern = storedDataPattern(filters.MayContain)) where.Add("LOWER(data) LIKE ? ESCAPE '!'", {*pattern});

  entry::PageResult result;
  // The total uses the conditions without the limit, so it counts all matches and not just this
  // page.
  result.Total = static_cast<int>(queryInt(db, "SELECT COUNT(*) FROM entries WHERE " + where.Joined(), where.Args()));
  std::string tail = where.Joined() + " ORDER BY " + order;
  std::vector<sql::Value> args = where.Args();
  if (!filters.Unpaged) {
    tail += " LIMIT ? OFFSET ?";
    args.emplace_back(size);
    // Pages count from 1: page 3 with size 20 skips 40 rows. The factors are 64-bit, so the
    // product is not computed in a narrower type.
    args.emplace_back((page - 1) * size);
  }
  result.Items = selectEntries(db, tail, args);
  return result;
}

entry::Entry EntryRepository::Update(const Context& ctx, const entry::Entry& e) {
  const sql::DB db = db_.WithContext(ctx);
  models::Entry row = mappers::EntryToModel(e);
  // Content type, creator and creation time are not assigned, so they stay as stored whatever the
  // given entry holds.
  if (updateWhere(db, "entries", {Set("data", row.Data), Set("updated_by", row.UpdatedBy), Set("updated_at", now())},
                  Conditions("id = ?", {e.ID})) == 0) {
    throw entry::ErrEntryNotFound;
  }
  return e;
}

void EntryRepository::Delete(const Context& ctx, uint32_t contentTypeID, uint32_t entryID) {
  const sql::DB db = db_.WithContext(ctx);
  if (db.Exec("DELETE FROM entries WHERE content_type_id = ? AND id = ?", {contentTypeID, entryID}).rows_affected ==
      0) {
    throw entry::ErrEntryNotFound;
  }
}

void EntryRepository::DeleteByContentType(const Context& ctx, uint32_t contentTypeID) {
  const sql::DB db = db_.WithContext(ctx);
  // Removing nothing is not an error here, unlike Delete: a content type may have no entries.
  db.Exec("DELETE FROM entries WHERE content_type_id = ?", {contentTypeID});
}

int EntryRepository::CountByContentType(const Context& ctx, uint32_t contentTypeID) {
  const sql::DB db = db_.WithContext(ctx);
  return static_cast<int>(queryInt(db, "SELECT COUNT(*) FROM entries WHERE content_type_id = ?", {contentTypeID}));
}

std::vector<entry::Entry> EntryRepository::FindByFieldValue(const Context& ctx, uint32_t contentTypeID,
                                                            std::string_view key, const json::Value& value,
                                                            uint32_t excludedEntryID) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<entry::Entry> out;
  // Stands in for the field in entries that lack the key, so they are compared as well instead of
  // being skipped.
  const json::Value absent;
  // Every other entry of the content type is loaded and compared in the program, so the cost grows
  // with their number. The query sets no order, so the result has none to rely on.
  for (auto& e : selectEntries(db, "content_type_id = ? AND id <> ?", {contentTypeID, excludedEntryID})) {
    auto it = e.Data.find(key);
    const json::Value& held = it == e.Data.end() ? absent : it->second;
    // The held value may refer into the entry's own data, so the entry is moved out only after the
    // comparison.
    if (entry::SameValue(held, value)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<entry::Entry> EntryRepository::ListByCreator(const Context& ctx, uint32_t userID) {
  const sql::DB db = db_.WithContext(ctx);
  return selectEntries(db, "created_by = ? ORDER BY id ASC", {userID});
}

}  // namespace kestrune::infrastructure::persistence::repositories
