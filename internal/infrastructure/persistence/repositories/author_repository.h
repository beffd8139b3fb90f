#pragma once
// The authors named in article bylines (authors), and the authors' side of
// the article credits (article_authors): lookups with a fresh count of live
// credited articles, the folded search, uniqueness of slugs and linked users,
// deletion with or without moving the credits, and the avatar references.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/domain/author/author.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class AuthorRepository final : public domain::author::Repository {
 public:
  explicit AuthorRepository(sql::DB db) : db_(std::move(db)) {}

  const sql::DB& db() const { return db_; }

  std::vector<uint32_t> AssignAvatar(const platform::context::Context& ctx, const std::vector<uint32_t>& authorIDs,
                                     uint32_t imageID) override;
  std::map<uint32_t, int64_t> AvatarUsage(const platform::context::Context& ctx) override;
  std::vector<uint32_t> ClearAvatar(const platform::context::Context& ctx, uint32_t imageID) override;
  domain::author::Author Create(const platform::context::Context& ctx, const domain::author::Author& author) override;
  void DeleteMovingCredits(const platform::context::Context& ctx, uint32_t authorID,
                           std::optional<uint32_t> destinationID) override;
  void DeleteUncrediting(const platform::context::Context& ctx, uint32_t authorID) override;
  std::vector<domain::author::Author> FindByAvatar(const platform::context::Context& ctx, uint32_t imageID) override;
  domain::author::Author Get(const platform::context::Context& ctx, uint32_t authorID) override;
  domain::author::Author GetBySlug(const platform::context::Context& ctx, const std::string& slug) override;
  domain::author::Author GetByUserID(const platform::context::Context& ctx, uint32_t userID) override;
  domain::author::Page List(const platform::context::Context& ctx, const domain::author::ListQuery& query) override;
  int64_t RepointAvatar(const platform::context::Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                        uint32_t newImageID) override;
  domain::author::Author Update(const platform::context::Context& ctx, const domain::author::Author& author) override;

 private:
  sql::DB db_;
};

std::unique_ptr<AuthorRepository> NewAuthorRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
