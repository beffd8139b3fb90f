#include "internal/infrastructure/imaging/renderer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/image/testsupport/images.h"

namespace kestrune::infrastructure::imaging {
namespace {

namespace pimage = platform::image;
using pimage::Rect;
using pimage::testing::Solid;

image::VariantSettings box(std::optional<int64_t> w, std::optional<int64_t> h, std::string fit = "cover",
                           std::string format = "original", std::optional<int64_t> quality = std::nullopt) {
  return image::VariantSettings{w, h, fit, format, quality};
}

image::RenderedVariant render(const std::string& data, const image::VariantSettings& s) {
  std::istringstream in(data);
  VariantRenderer r;
  return r.Render(in, s);
}

pimage::Decoded decode(const image::RenderedVariant& v) { return pimage::Decode(v.Content); }

std::vector<uint8_t> pixel(const pimage::RGBA& img, int64_t x, int64_t y) { return {img.At(x, y), img.At(x, y) + 4}; }

TEST(VariantLayout, WorkedExamples) {
  struct Row {
    int64_t srcW, srcH;
    image::VariantSettings settings;
    layout want;
  } rows[] = {
      {1000, 500, box(300, 300), {300, 300, {250, 0, 750, 500}, {0, 0, 300, 300}}},
      {333, 1000, box(200, 100), {200, 100, {0, 416, 333, 583}, {0, 0, 200, 100}}},
      {100, 50, box(200, 200), {50, 50, {25, 0, 75, 50}, {0, 0, 50, 50}}},
      {1000, 500, box(200, 200, "contain"), {200, 200, {0, 0, 1000, 500}, {0, 50, 200, 150}}},
      {100, 50, box(200, 200, "contain"), {200, 200, {0, 0, 100, 50}, {50, 75, 150, 125}}},
      {1000, 500, box(200, 200, "inside"), {200, 100, {0, 0, 1000, 500}, {0, 0, 200, 100}}},
      {1200, 800, box(300, std::nullopt), {300, 200, {0, 0, 1200, 800}, {0, 0, 300, 200}}},
      {1, 1000, box(1, std::nullopt), {1, 1000, {0, 0, 1, 1000}, {0, 0, 1, 1000}}},
      {1, 1000, box(10, 10, "inside"), {1, 10, {0, 0, 1, 1000}, {0, 0, 1, 10}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.srcW << "x" << row.srcH << " " << row.settings.Fit);
    EXPECT_EQ(layoutFor(row.srcW, row.srcH, row.settings), row.want);
  }
}

TEST(VariantRender, TransparencyIsFlattenedOnlyForJPEG) {
  std::string png = pimage::EncodePNG(Solid(40, 20, 0, 0, 0, 0));
  auto jpeg = render(png, box(20, std::nullopt, "cover", "jpeg"));
  EXPECT_EQ(jpeg.ContentType, "image/jpeg");
  auto white = pixel(decode(jpeg).Image, 10, 5);
  for (int c = 0; c < 3; ++c) EXPECT_GE(white[c], 250);
  for (std::string format : {"png", "webp"}) {
    auto out = render(png, box(20, std::nullopt, "cover", format));
    EXPECT_EQ(pixel(decode(out).Image, 10, 5)[3], 0) << format;
  }
}

TEST(VariantRender, ContainCentresTheUnscaledSourceWithBorders) {
  std::string png = pimage::EncodePNG(Solid(100, 50, 255, 0, 0));
  auto out = decode(render(png, box(200, 200, "contain", "png")));
  ASSERT_EQ(out.Image.Width, 200);
  ASSERT_EQ(out.Image.Height, 200);
  EXPECT_EQ(pixel(out.Image, 100, 100), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(out.Image, 10, 10)[3], 0);
  EXPECT_EQ(pixel(out.Image, 49, 100)[3], 0);
  EXPECT_EQ(pixel(out.Image, 50, 75), (std::vector<uint8_t>{255, 0, 0, 255}));

  auto jpeg = decode(render(png, box(200, 200, "contain", "jpeg")));
  auto border = pixel(jpeg.Image, 10, 10);
  for (int c = 0; c < 3; ++c) EXPECT_GE(border[c], 250);
}

TEST(VariantRender, OriginalFollowsTheSourceFormat) {
  pimage::RGBA img = Solid(30, 20, 10, 200, 10);
  std::string gif = pimage::testing::GIF(4, 4, {1, 2, 3}, {{0, 0, 4, 4, std::vector<uint8_t>(16, 0)}});
  struct Row {
    std::string source;
    std::string want;
  } rows[] = {
      {pimage::EncodeJPEG(img, 90), "image/jpeg"},
      {pimage::EncodeWebP(img, 90), "image/webp"},
      {pimage::EncodePNG(img), "image/png"},
      {gif, "image/png"},
  };
  for (const auto& row : rows) {
    auto out = render(row.source, box(2, std::nullopt));
    EXPECT_EQ(out.ContentType, row.want);
    EXPECT_EQ(pimage::Sniff(out.Content), row.want.substr(6));
  }
}

TEST(VariantRender, QualityDefaultsTo82AndPNGIgnoresIt) {
  std::string src = pimage::EncodePNG(Solid(64, 64, 90, 140, 190));
  EXPECT_EQ(render(src, box(64, std::nullopt, "cover", "jpeg")).Content,
            render(src, box(64, std::nullopt, "cover", "jpeg", 82)).Content);
  EXPECT_NE(render(src, box(64, std::nullopt, "cover", "jpeg")).Content,
            render(src, box(64, std::nullopt, "cover", "jpeg", 30)).Content);
  EXPECT_EQ(render(src, box(32, std::nullopt, "cover", "png")).Content,
            render(src, box(32, std::nullopt, "cover", "png", 5)).Content);
}

TEST(VariantRender, JPEGShrunkInTheDecoderKeepsTheLayout) {
  // A 1600×800 photo whose left quarter is black: a 100-wide cover crop of
  // the centre square must show no black even though the decoder reads it
  // at a reduced scale.
  pimage::RGBA img = Solid(1600, 800, 240, 240, 240);
  for (int64_t y = 0; y < 800; ++y) {
    for (int64_t x = 0; x < 400; ++x) std::fill(img.At(x, y), img.At(x, y) + 3, 0);
  }
  auto out = decode(render(pimage::EncodeJPEG(img, 95), box(100, 100, "cover", "png")));
  ASSERT_EQ(out.Image.Width, 100);
  for (int64_t x = 0; x < 100; x += 9) EXPECT_GT(pixel(out.Image, x, 50)[0], 200) << x;
}

TEST(VariantRender, FailsWithTheDecoderError) {
  std::string jpeg = pimage::EncodeJPEG(Solid(64, 64, 1, 2, 3), 80);
  for (std::string bad : {std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), jpeg.substr(0, 300)}) {
    EXPECT_THROW(render(bad, box(10, std::nullopt)), platform::errors::Error);
  }
}

TEST(VariantRenderer, EncodableFormatsInOrder) {
  VariantRenderer r;
  EXPECT_EQ(r.EncodableFormats(), (std::vector<image::VariantFormat>{"original", "jpeg", "png", "webp"}));
}

TEST(VariantRenderer, DeclaredSizeReadsOnlyTheHeader) {
  VariantRenderer r;
  std::istringstream in(pimage::testing::PNGHeader(30000, 30000));
  EXPECT_EQ(r.DeclaredSize(in), (std::pair<int64_t, int64_t>{30000, 30000}));
}

}  // namespace
}  // namespace kestrune::infrastructure::imaging
