#pragma once
// Reading an image upload from its multipart request, and answering the
// upload's failures.
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::upload {

namespace http = platform::http;

// The whole request, the file and the form around it.
inline constexpr int64_t kMaxUploadBodyBytes = 11534336;

// The upload read from a request. It owns the part's content: keep it until
// the use case is done with it; destroying it closes the part.
class ImageInput {
 public:
  infrastructure::useCases::ImageUpload Upload;

  ImageInput(std::string content, infrastructure::useCases::ImageUpload upload);
  ImageInput(const ImageInput&) = delete;
  ImageInput& operator=(const ImageInput&) = delete;

 private:
  std::unique_ptr<std::istringstream> content_;
};

// The first file part of the field "file" under the body cap; on failure
// the answer is already written (413 past the cap, 400 for anything that is
// not such a form) and nothing is returned.
std::unique_ptr<ImageInput> ReadImageInput(http::ResponseWriter& w, http::Request& r, uint32_t uploaderID);

// The answer to a failure of CreateImage: 415, 413 and 400 with the error's
// own text for the three refusals, 500 for anything else.
void WriteCreateError(http::ResponseWriter& w, const platform::errors::Error& err);

}  // namespace kestrune::api::pkg::upload
