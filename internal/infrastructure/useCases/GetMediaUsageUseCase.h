#pragma once
// Every user of one image, with the places where it uses it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/image/image.h"
#include "internal/infrastructure/useCases/entryMedia.h"
#include "platform/json/json.h"

namespace kestrune::infrastructure::useCases {

struct UsageFirstField {
  std::string Key;
  domain::contenttype::FieldType Type;
  std::optional<platform::json::Value> Value;  // none when the entry has none
};

struct MediaUsage {
  std::string Type;  // "article", "author", "site" or "entry"
  uint32_t ID = 0;
  std::string Title;
  std::optional<bool> Published;
  std::vector<std::string> Fields;
  std::optional<uint32_t> StoryID;
  std::optional<std::string> Lang;
  std::string ContentTypeKey;
  std::string ContentTypeName;
  std::optional<UsageFirstField> FirstField;
};

// Whether the article shows the image in its body (as a whole stored name),
// as its cover or as its social image.
bool articleMentionsImage(const domain::article::Article& a, const domain::image::Image& img);

class GetMediaUsageUseCase {
 public:
  GetMediaUsageUseCase(std::shared_ptr<domain::image::Repository> images,
                       std::shared_ptr<domain::article::Repository> articles,
                       std::shared_ptr<domain::site::Repository> sites,
                       std::shared_ptr<domain::author::Repository> authors, entryMediaScanner entries)
      : imageRepository_(std::move(images)),
        articleRepository_(std::move(articles)),
        sites_(std::move(sites)),
        authors_(std::move(authors)),
        entries_(std::move(entries)) {}

  // Articles by id, then authors, sites and entries; ErrImageNotFound.
  std::vector<MediaUsage> Usage(const platform::context::Context& ctx, uint32_t imageID);

 private:
  std::shared_ptr<domain::image::Repository> imageRepository_;
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
  entryMediaScanner entries_;
};

}  // namespace kestrune::infrastructure::useCases
