#pragma once
// Work on image files as bytes, never on their pixels: reading the format
// and size a file declares, checking that an SVG is one, and removing the
// metadata of JPEG, PNG and WebP files (camera and location data, XMP,
// comments, text and timestamps) while keeping their colour profiles and
// their orientation.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/image/image.h"

namespace kestrune::infrastructure::imaging {

// "malformed image container"; the stripper's failures match it and
// image::ErrImageNotReadable.
extern const platform::errors::Error errMalformedContainer;

// What a file's header declares.
struct Header {
  std::string Format;  // "png", "jpeg", "gif" or "webp"
  int64_t Width = 0;
  int64_t Height = 0;
};

// The header of a PNG, JPEG, GIF or WebP file, chosen by its signature.
// Throws image::ErrImageNotReadable for anything else or a damaged header;
// a GIF whose first frame lies outside its logical screen is refused too.
Header DecodeHeader(std::string_view data);

// Whether the first element of the document is an "svg" element (any
// prefix). Throws image::ErrImageNotReadable when it is not, when the XML
// is broken before it, declares another encoding than UTF-8, or declares
// an external entity.
void CheckSvgRoot(std::string_view data);

class MetadataStripper final : public domain::image::MetadataStripper {
 public:
  // "image/jpeg", "image/png" and "image/webp" lose their metadata; any
  // other type comes back unchanged.
  std::string Strip(std::string_view contentType, std::string_view content) override;
};

// The three formats, for tests and the benchmark.
std::string stripJPEG(std::string_view data);
std::string stripPNG(std::string_view data);
std::string stripWebP(std::string_view data);
// The orientation (1 to 8) an EXIF payload holds, or 0 for none.
int exifOrientation(std::string_view payload);

}  // namespace kestrune::infrastructure::imaging
