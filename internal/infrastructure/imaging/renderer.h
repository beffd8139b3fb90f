#pragma once
// The variant renderer: decodes one stored raster image, lays out and scales
// it for a variant's settings and encodes the result. Stateless apart from
// its read-only encoder table, so one instance serves every request; it
// touches neither storage nor the database and has no size limits of its
// own (callers bound the source with DeclaredSize first).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/image/variant.h"
#include "platform/image/image.h"

namespace kestrune::infrastructure::imaging {

namespace image = domain::image;

class encoder {
 public:
  virtual ~encoder() = default;
  virtual std::string contentType() const = 0;
  // quality is 1-100; an encoder may ignore it.
  virtual std::string encode(const platform::image::RGBA& canvas, int quality) const = 0;
  // Whether the canvas is made opaque white before drawing.
  virtual bool flattensTransparency() const = 0;
};

// "jpeg", "png" and "webp".
const std::map<image::VariantFormat, std::shared_ptr<const encoder>, std::less<>>& EncodersByFormat();

// Where the picture goes: the canvas size, the part of the source drawn and
// where it lands. Rectangles are half-open.
struct layout {
  int64_t width = 0, height = 0;
  platform::image::Rect source;
  platform::image::Rect target;
  friend bool operator==(const layout&, const layout&) = default;
};
layout layoutFor(int64_t sourceWidth, int64_t sourceHeight, const image::VariantSettings& settings);

class VariantRenderer final : public image::VariantRenderer {
 public:
  VariantRenderer();

  std::pair<int64_t, int64_t> DeclaredSize(std::istream& in) override;
  std::vector<image::VariantFormat> EncodableFormats() override;
  image::RenderedVariant Render(std::istream& in, const image::VariantSettings& settings) override;

 private:
  std::map<image::VariantFormat, std::shared_ptr<const encoder>, std::less<>> encoders_;
};

}  // namespace kestrune::infrastructure::imaging
