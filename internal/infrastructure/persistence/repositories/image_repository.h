/*
 * Declares the SQL store behind the domain's image repository interface. An object holds nothing
 * but a database handle, so its methods share state only through the table, and nothing has to be
 * called in a set order.
 */
#pragma once
// The records of the uploaded originals. Images are never removed from the
// table: deleting one marks its row, and every statement of this store sees
// only unmarked (live) rows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/image/image.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

class ImageRepository final : public domain::image::Repository {
 public:
  explicit ImageRepository(sql::DB db) : db_(std::move(db)) {}

  domain::image::Counts Counts(const platform::context::Context& ctx) override;
  domain::image::Image Create(const platform::context::Context& ctx, const domain::image::Image& img) override;
  // Throws ErrImageNotFound for a missing or already deleted image, as Get and Rename do.
  void Delete(const platform::context::Context& ctx, uint32_t id) override;
  bool ExistsByStoredName(const platform::context::Context& ctx, std::string_view storedName) override;
  std::vector<domain::image::Image> FindByHash(const platform::context::Context& ctx, std::string_view digest) override;
  domain::image::Image Get(const platform::context::Context& ctx, uint32_t id) override;
  std::vector<domain::image::Image> List(const platform::context::Context& ctx,
                                         const domain::image::SearchQuery& query) override;
  // The result is sorted by ID, not by the order of the names, has each image once and leaves out
  // unknown names.
  std::vector<domain::image::Image> ListByStoredNames(const platform::context::Context& ctx,
                                                      const std::vector<std::string>& storedNames) override;
  std::vector<domain::image::Image> ListByUploader(const platform::context::Context& ctx, uint32_t userID) override;
  std::vector<domain::image::Image> ListDuplicates(const platform::context::Context& ctx) override;
  std::vector<domain::image::Image> ListMissingMetadata(const platform::context::Context& ctx) override;
  domain::image::Image Rename(const platform::context::Context& ctx, uint32_t id, std::string_view filename) override;
  // Replaces all the metadata fields together, so the caller must fill in each one, including
  // those that did not change.
  void UpdateMetadata(const platform::context::Context& ctx, uint32_t id,
                      const domain::image::Metadata& metadata) override;
  void UpdateStoredContent(const platform::context::Context& ctx, uint32_t id, int64_t size,
                           std::string_view digest) override;

 private:
  // Taken by value and moved in, so the repository keeps its own handle object.
  sql::DB db_;
};

std::unique_ptr<ImageRepository> NewImageRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
