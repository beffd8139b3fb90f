/*
 * Reads one uploaded image out of a multipart request and maps the failures of storing it to HTTP
 * answers. ReadImageInput caps the body, parses the form and checks its texts, then moves the
 * content into an ImageInput, whose stream is reached through Upload.File. After a null return the
 * caller must write nothing more, since the answer is already out.
 */
#include "api/pkg/upload/upload.h"

#include "api/pkg/decode/text.h"
#include "api/pkg/response/response.h"
#include "platform/http/multipart.h"

namespace kestrune::api::pkg::upload {

namespace errors = platform::errors;
namespace image = domain::image;

ImageInput::ImageInput(std::string content, infrastructure::useCases::ImageUpload upload)
    : Upload(std::move(upload)), content_(std::make_unique<std::istringstream>(std::move(content))) {
  // Set in the body because Upload is declared, and so initialised, before content_. The stream
  // sits on the heap, so the pointer holds while this object lives.
  Upload.File = content_.get();
}

std::unique_ptr<ImageInput> ReadImageInput(http::ResponseWriter& w, http::Request& r, uint32_t uploaderID) {
  // The cap has to be in place before the form is read.
  r.MaxBytes(kMaxUploadBodyBytes);
  http::FormFile file;
  try {
    file = http::ReadFormFile(r, "file");
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    if (errors::Is(err, http::ErrBodyTooLarge) || r.BodyTooLarge()) {
      http::Error(w, image::ErrFileExceedsMaxSize.Text(), 413);
    } else {
      http::Error(w, response::BadBody, 400);
    }
    return nullptr;
  }
  // The file's bytes are its own, but its name and type are text bound for
  // the database, refused like any text that enters a request.
  const std::string contentType = file.Part.Header.Get("Content-Type");
  for (std::string_view text : {std::string_view(file.Part.FileName), std::string_view(contentType)}) {
    if (!decode::ValidText(text)) {
      http::Error(w, response::BadBody, 400);
      return nullptr;
    }
  }
  infrastructure::useCases::ImageUpload u;
  u.Metadata.Filename = file.Part.FileName;
  // Taken before the content is moved away below.
  u.Metadata.Size = static_cast<int64_t>(file.Content.size());
  u.Metadata.ContentType = contentType;
  u.UploadedByID = uploaderID;
  return std::make_unique<ImageInput>(std::move(file.Content), std::move(u));
}

void WriteCreateError(http::ResponseWriter& w, const errors::Error& err) {
  struct row {
    const errors::Error& cause;
    int status;
  };
  const row rows[] = {
      {image::ErrFileMustBeImage, 415},
      {image::ErrFileExceedsMaxSize, 413},
      {image::ErrImageNotReadable, 400},
  };
  for (const row& r : rows) {
    if (errors::Is(err, r.cause)) {
      http::Error(w, err.Text(), r.status);
      return;
    }
  }
  // Any other error gets a fixed text, so its own stays out of the answer.
  http::Error(w, response::InternalError, 500);
}

}  // namespace kestrune::api::pkg::upload
