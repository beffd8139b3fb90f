/*
 * Declares the content type store as an implementation of the domain's repository interface over a
 * SQL handle. The handle is the only state it holds; the operations derive a context-bound handle
 * from it for each call, so nothing carries over from one call to the next.
 */
#pragma once
// The content types editors define, with their field definitions as JSON
// text, on content_types.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/contenttype/contenttype.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class ContentTypeRepository final : public domain::contenttype::Repository {
 public:
  explicit ContentTypeRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  domain::contenttype::ContentType Create(const platform::context::Context& ctx,
                                          const domain::contenttype::ContentType& ct) override;
  void Delete(const platform::context::Context& ctx, uint32_t id) override;
  domain::contenttype::ContentType GetByKey(const platform::context::Context& ctx, std::string_view key) override;
  std::vector<domain::contenttype::ContentType> List(const platform::context::Context& ctx) override;
  domain::contenttype::ContentType Update(const platform::context::Context& ctx,
                                          const domain::contenttype::ContentType& ct) override;

 private:
  sql::DB db_;
};

// The caller owns the returned store. It comes back as the concrete type, which also offers db(),
// rather than as the domain interface.
std::unique_ptr<ContentTypeRepository> NewContentTypeRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
