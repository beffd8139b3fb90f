#pragma once
// The stored bytes of an uploaded image, straight from the storage, for the
// static image route.
#include <memory>
#include <string_view>

#include "internal/domain/image/image.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

class OpenMediaUseCase {
 public:
  explicit OpenMediaUseCase(std::shared_ptr<domain::image::Storage> storage) : storage_(std::move(storage)) {}
  // ErrStoredContentNotFound when nothing is stored under the name.
  domain::image::Blob Open(const platform::context::Context& ctx, std::string_view storedName) const {
    return storage_->Open(ctx, storedName);
  }

 private:
  std::shared_ptr<domain::image::Storage> storage_;
};

}  // namespace kestrune::infrastructure::useCases
