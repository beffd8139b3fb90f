#include "internal/infrastructure/imaging/renderer.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <optional>
#include <sstream>
#include <string_view>

namespace kestrune::infrastructure::imaging {

namespace pimage = platform::image;
namespace errors = platform::errors;

namespace {

constexpr int kDefaultQuality = 82;

class jpegEncoder final : public encoder {
 public:
  std::string contentType() const override { return "image/jpeg"; }
  std::string encode(const pimage::RGBA& canvas, int quality) const override {
    return pimage::EncodeJPEG(canvas, quality);
  }
  bool flattensTransparency() const override { return true; }
};

class pngEncoder final : public encoder {
 public:
  std::string contentType() const override { return "image/png"; }
  std::string encode(const pimage::RGBA& canvas, int) const override { return pimage::EncodePNG(canvas); }
  bool flattensTransparency() const override { return false; }
};

class webpEncoder final : public encoder {
 public:
  std::string contentType() const override { return "image/webp"; }
  std::string encode(const pimage::RGBA& canvas, int quality) const override {
    return pimage::EncodeWebP(canvas, quality);
  }
  bool flattensTransparency() const override { return false; }
};

// The format "original" becomes, by the name the decoder reports.
std::string_view outputFormatByDecoded(std::string_view decoded) {
  if (decoded == "gif") return image::FormatPNG;
  return decoded;
}

// Rounds half away from zero, as the output sizes do.
int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

pimage::Rect containTarget(int64_t srcW, int64_t srcH, int64_t outW, int64_t outH) {
  double s = std::min({1.0, static_cast<double>(outW) / static_cast<double>(srcW),
                       static_cast<double>(outH) / static_cast<double>(srcH)});
  int64_t w = std::min(outW, std::max<int64_t>(1, roundAway(static_cast<double>(srcW) * s)));
  int64_t h = std::min(outH, std::max<int64_t>(1, roundAway(static_cast<double>(srcH) * s)));
  int64_t x0 = (outW - w) / 2, y0 = (outH - h) / 2;
  return {x0, y0, x0 + w, y0 + h};
}

pimage::Rect centeredCrop(int64_t srcW, int64_t srcH, int64_t outW, int64_t outH) {
  int64_t cropW = srcW, cropH = srcH;
  if (srcW * outH < srcH * outW) {
    cropH = std::min(roundAway(static_cast<double>(srcW * outH) / static_cast<double>(outW)), srcH);
  } else {
    cropW = std::min(roundAway(static_cast<double>(srcH * outW) / static_cast<double>(outH)), srcW);
  }
  int64_t x0 = (srcW - cropW) / 2, y0 = (srcH - cropH) / 2;
  return {x0, y0, x0 + cropW, y0 + cropH};
}

// The rest of the stream's bytes. A string stream (the variant server hands
// the source over in one) is read where its bytes already are; any other
// stream is read into owned, in one allocation when it can tell its size,
// in large blocks otherwise: reading a source of several megabytes a
// character at a time cost more than resampling it.
std::string_view bytesOf(std::istream& in, std::string& owned) {
  if (auto* memory = dynamic_cast<std::istringstream*>(&in)) {
    std::string_view all = memory->view();
    std::istream::pos_type at = memory->tellg();
    if (at != std::istream::pos_type(-1) && static_cast<size_t>(at) <= all.size()) {
      memory->seekg(0, std::ios::end);
      return all.substr(static_cast<size_t>(at));
    }
  }
  std::istream::pos_type start = in.tellg();
  if (start != std::istream::pos_type(-1) && in.seekg(0, std::ios::end)) {
    std::istream::pos_type end = in.tellg();
    in.seekg(start);
    if (end != std::istream::pos_type(-1) && end > start) {
      owned.resize(static_cast<size_t>(end - start));
      in.read(owned.data(), static_cast<std::streamsize>(owned.size()));
      owned.resize(static_cast<size_t>(in.gcount()));
    }
  }
  in.clear(in.rdstate() & std::ios::badbit);
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) owned.append(block, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw errors::New("read failed");
  return owned;
}

}  // namespace

const std::map<image::VariantFormat, std::shared_ptr<const encoder>, std::less<>>& EncodersByFormat() {
  static const std::map<image::VariantFormat, std::shared_ptr<const encoder>, std::less<>> table = {
      {std::string(image::FormatJPEG), std::make_shared<jpegEncoder>()},
      {std::string(image::FormatPNG), std::make_shared<pngEncoder>()},
      {std::string(image::FormatWebP), std::make_shared<webpEncoder>()},
  };
  return table;
}

layout layoutFor(int64_t srcW, int64_t srcH, const image::VariantSettings& settings) {
  auto [outW, outH] = image::OutputSize(srcW, srcH, settings);
  layout l{outW, outH, {0, 0, srcW, srcH}, {0, 0, outW, outH}};
  if (!settings.Width || !settings.Height || settings.Fit == image::FitInside) return l;
  if (settings.Fit == image::FitContain) {
    l.target = containTarget(srcW, srcH, outW, outH);
  } else {
    l.source = centeredCrop(srcW, srcH, outW, outH);
  }
  return l;
}

VariantRenderer::VariantRenderer() {
  for (const auto& format : image::VariantFormats()) {
    auto it = EncodersByFormat().find(format);
    if (it != EncodersByFormat().end()) encoders_.emplace(it->first, it->second);
  }
}

std::pair<int64_t, int64_t> VariantRenderer::DeclaredSize(std::istream& in) {
  std::string owned;
  pimage::Size s = pimage::DeclaredSize(bytesOf(in, owned));
  return {s.Width, s.Height};
}

std::vector<image::VariantFormat> VariantRenderer::EncodableFormats() {
  std::vector<image::VariantFormat> formats{std::string(image::FormatOriginal)};
  for (const auto& format : image::VariantFormats()) {
    if (format != image::FormatOriginal && encoders_.contains(format)) formats.push_back(format);
  }
  return formats;
}

image::RenderedVariant VariantRenderer::Render(std::istream& in, const image::VariantSettings& settings) {
  std::string owned;
  std::string_view data = bytesOf(in, owned);
  pimage::DecodeOptions options;
  std::optional<layout> planned;
  pimage::Size declared;
  if (pimage::Sniff(data) == "jpeg") {
    // The layout depends only on the size, which the header gives; knowing it
    // first lets the decoder skip detail the scaling would throw away. Its
    // shrink works block by block: drawn from barely more pixels than the
    // target, the block edges and the lost detail show (38.6 dB against the
    // rendering from twice the size, for a detailed 3000-pixel photo at
    // 720). Half again the drawn size leaves the resampler enough to smooth
    // them at nearly the same cost, since most of a decode is reading the
    // entropy-coded data, whatever the scale.
    declared = pimage::DeclaredSize(data);
    planned = layoutFor(declared.Width, declared.Height, settings);
    if (planned->source.Width() != planned->target.Width() || planned->source.Height() != planned->target.Height()) {
      auto needed = [](int64_t target, int64_t part, int64_t whole) {
        return (3 * target * whole + 2 * part - 1) / (2 * part);
      };
      options.MinJPEGSize = {needed(planned->target.Width(), planned->source.Width(), declared.Width),
                             needed(planned->target.Height(), planned->source.Height(), declared.Height)};
    } else {
      options.MinJPEGSize = declared;
    }
  }
  pimage::Decoded decoded = pimage::Decode(data, options);
  owned.clear();
  owned.shrink_to_fit();

  std::string format =
      settings.Format == image::FormatOriginal ? std::string(outputFormatByDecoded(decoded.Format)) : settings.Format;
  auto it = encoders_.find(format);
  std::shared_ptr<const encoder> enc = it != encoders_.end() ? it->second : EncodersByFormat().at("png");

  const pimage::RGBA& src = decoded.Image;
  layout l = planned ? *planned : layoutFor(src.Width, src.Height, settings);
  if (planned && (src.Width != declared.Width || src.Height != declared.Height)) {
    // Decoded smaller than declared: the canvas and target stay as planned,
    // the source rectangle is mapped onto the decoded pixels.
    auto map = [](int64_t v, int64_t to, int64_t from) {
      return std::min(to, roundAway(static_cast<double>(v) * static_cast<double>(to) / static_cast<double>(from)));
    };
    pimage::Rect r{map(l.source.MinX, src.Width, declared.Width), map(l.source.MinY, src.Height, declared.Height),
                   map(l.source.MaxX, src.Width, declared.Width), map(l.source.MaxY, src.Height, declared.Height)};
    r.MaxX = std::max(r.MaxX, std::min(src.Width, r.MinX + 1));
    r.MaxY = std::max(r.MaxY, std::min(src.Height, r.MinY + 1));
    l.source = r;
  }
  pimage::RGBA canvas(l.width, l.height);
  if (enc->flattensTransparency()) canvas.Fill(255, 255, 255, 255);
  if (l.source.Width() == l.target.Width() && l.source.Height() == l.target.Height()) {
    pimage::Copy(src, l.source, canvas, l.target.MinX, l.target.MinY);
  } else {
    pimage::ScaleCatmullRom(src, l.source, canvas, l.target);
  }
  int quality = settings.Quality ? static_cast<int>(*settings.Quality) : kDefaultQuality;
  return {enc->encode(canvas, quality), enc->contentType()};
}

}  // namespace kestrune::infrastructure::imaging
