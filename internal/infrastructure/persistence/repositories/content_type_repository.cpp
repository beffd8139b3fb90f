/*
 * Reads and writes content type records in the content_types table. Each operation binds the
 * stored handle to the caller's context before it touches the database, and rows are turned into
 * domain values by the mappers. Both kinds of read share one SELECT helper and differ only in the
 * clause they append. A unique violation on a write surfaces as ErrContentTypeKeyExists and a
 * missing row as ErrContentTypeNotFound, while other database errors pass through unchanged.
 */
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"

#include <string>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace contenttype = domain::contenttype;
using platform::context::Context;

std::unique_ptr<ContentTypeRepository> NewContentTypeRepository(const sql::DB& db) {
  return std::make_unique<ContentTypeRepository>(db);
}

namespace {

// The tail is pasted directly after the table name, so it must begin with a space. It is SQL text,
// so values belong in args, one for each "?" in the tail.
std::vector<contenttype::ContentType> selectTypes(const sql::DB& db, const std::string& tail,
                                                  std::initializer_list<sql::Value> args) {
  std::vector<contenttype::ContentType> out;
  for (const auto& row : queryRows<models::ContentType>(
           db, "SELECT " + selectColumns<models::ContentType>() + " FROM content_types" + tail, args)) {
    out.push_back(mappers::ContentTypeToDomain(row));
  }
  return out;
}

}  // namespace

contenttype::ContentType ContentTypeRepository::Create(const Context& ctx, const contenttype::ContentType& ct) {
  const sql::DB db = db_.WithContext(ctx);
  models::ContentType row = mappers::ContentTypeToModel(ct);
  // An ID set by the caller is dropped here; the row gets the one insertRow returns.
  row.ID = 0;
  const auto current = now();
  // Times the caller supplied are kept. Both gaps are filled from one clock reading, so a row that
  // came without times starts with equal ones.
  if (row.CreatedAt.IsZero()) row.CreatedAt = current;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = current;
  try {
    row.ID = static_cast<uint32_t>(insertRow(db, "content_types", row));
  } catch (const platform::errors::Error& e) {
    if (isUniqueViolation(e)) throw contenttype::ErrContentTypeKeyExists;
    throw;
  }
  return mappers::ContentTypeToDomain(row);
}

contenttype::ContentType ContentTypeRepository::GetByKey(const Context& ctx, std::string_view key) {
  const sql::DB db = db_.WithContext(ctx);
  auto found = selectTypes(db, " WHERE type_key = ? ORDER BY id LIMIT 1", {key});
  if (found.empty()) throw contenttype::ErrContentTypeNotFound;
  return found.front();
}

std::vector<contenttype::ContentType> ContentTypeRepository::List(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  // Names that differ only in case, such as "Post" and "post", tie on LOWER(name); the id then
  // settles their order.
  return selectTypes(db, " ORDER BY LOWER(name) ASC, id ASC", {});
}

contenttype::ContentType ContentTypeRepository::Update(const Context& ctx, const contenttype::ContentType& ct) {
  const sql::DB db = db_.WithContext(ctx);
  models::ContentType row = mappers::ContentTypeToModel(ct);
  int64_t matched = 0;
  try {
    // The key and the creation time are not among the assignments, so an update leaves both as
    // stored.
    matched = updateWhere(db, "content_types",
                          {Set("name", row.Name), Set("icon", row.Icon), Set("fields", row.Fields),
                           Set("single", row.Single), Set("updated_at", now())},
                          Conditions("id = ?", {ct.ID}));
  } catch (const platform::errors::Error& e) {
    if (isUniqueViolation(e)) throw contenttype::ErrContentTypeKeyExists;
    throw;
  }
  if (matched == 0) throw contenttype::ErrContentTypeNotFound;
  return ct;
}

void ContentTypeRepository::Delete(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  // The affected-row count shows whether the id existed, without a read beforehand.
  if (db.Exec("DELETE FROM content_types WHERE id = ?", {id}).rows_affected == 0) {
    throw contenttype::ErrContentTypeNotFound;
  }
}

}  // namespace kestrune::infrastructure::persistence::repositories
