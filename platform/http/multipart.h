#pragma once
// multipart/form-data request bodies, read as they arrive: parts are found
// one after another and only the part a caller keeps is held in memory.
// Reading stays under the request's body cap (Request::MaxBytes): passing
// it fails with the request's MaxBytesError.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace kestrune::platform::http {

extern const errors::Error ErrNotMultipart;        // "request Content-Type isn't multipart/form-data"
extern const errors::Error ErrMissingFile;         // "http: no such file"
extern const errors::Error ErrMalformedMultipart;  // "multipart: malformed body"; the node's text says where

// Limits against bodies built to waste work; a browser form never comes
// near them.
struct MultipartLimits {
  size_t MaxHeaderBytes = 16 << 10;  // of one part's header block
  int MaxParts = 1000;
};

struct PartHeader {
  http::Header Header;   // the part's own header fields
  std::string FormName;  // the name parameter of its Content-Disposition
  std::string FileName;  // the last element of its filename parameter; empty when none
};

class MultipartReader {
 public:
  // Throws ErrNotMultipart unless the request's Content-Type is
  // multipart/form-data with a boundary.
  explicit MultipartReader(Request& r, MultipartLimits limits = {});
  // Moves to the next part (skipping what is left of the current one);
  // nullopt after the closing delimiter.
  std::optional<PartHeader> NextPart();
  // The current part's content; 0 at its end.
  size_t Read(char* p, size_t n);

 private:
  bool fill();
  size_t findDelimiter() const;
  void readDelimiterLine();

  Request& r_;
  MultipartLimits limits_;
  std::string delimiter_;  // "\r\n--" boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool inPart_ = false;
  bool done_ = false;
  int parts_ = 0;
};

// The first file part (one with a file name) of the field, its content in
// memory; the rest of the body is read and discarded, so a body over the cap
// is found whatever its order. Throws ErrNotMultipart, ErrMissingFile,
// ErrMalformedMultipart or the body's own failure.
struct FormFile {
  PartHeader Part;
  std::string Content;
};
FormFile ReadFormFile(Request& r, std::string_view field, MultipartLimits limits = {});

// The boundary parameter of a multipart/form-data media type, or nullopt.
std::optional<std::string> multipartBoundary(std::string_view contentType);

}  // namespace kestrune::platform::http
