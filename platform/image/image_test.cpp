#include "platform/image/image.h"

#include <gtest/gtest.h>

#include "platform/image/testsupport/images.h"

namespace kestrune::platform::image {
namespace {

using testing::GIF;
using testing::GIFFrame;
using testing::PNGHeader;
using testing::Solid;

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.what();
  }
  return "no error";
}

// A 4×2 image: left half opaque red, right half half-transparent blue.
RGBA twoColours() {
  RGBA img(4, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = img.At(x, y);
      if (x < 2) {
        p[0] = 255, p[3] = 255;
      } else {
        p[2] = 64, p[3] = 128;  // premultiplied: straight blue 127.5
      }
    }
  }
  return img;
}

TEST(Decode, EachFormatReportsItsNameAndSize) {
  RGBA img = twoColours();
  std::string gif = GIF(4, 2, {255, 0, 0, 0, 0, 255}, {{0, 0, 4, 2, {0, 0, 1, 1, 0, 0, 1, 1}}});
  struct Row {
    std::string name;
    std::string data;
  } rows[] = {
      {"png", EncodePNG(img)},
      {"jpeg", EncodeJPEG(Solid(4, 2, 10, 20, 30), 90)},
      {"webp", EncodeWebP(img, 82)},
      {"gif", gif},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Sniff(row.data), row.name);
    Size declared = DeclaredSize(row.data);
    EXPECT_EQ(declared.Width, 4);
    EXPECT_EQ(declared.Height, 2);
    Decoded d = Decode(row.data);
    EXPECT_EQ(d.Format, row.name);
    EXPECT_EQ(d.Image.Width, 4);
    EXPECT_EQ(d.Image.Height, 2);
  }
}

TEST(Decode, PNGKeepsStraightAlphaThroughTheRoundTrip) {
  RGBA img = twoColours();
  Decoded d = Decode(EncodePNG(img));
  // Premultiplied 64 at alpha 128 is straight 127 (rounded), which
  // premultiplies back to 64.
  EXPECT_EQ(d.Image.Pix, img.Pix);
  EXPECT_FALSE(d.Image.Opaque());
}

TEST(Decode, PNGPremultipliesEveryColourAtEveryAlpha) {
  // Every alpha (one per row) with colours across the whole range below it.
  // The encoder writes each straight colour rounded, and premultiplying
  // that back (a band of rows at a time, two channels per lane) must give
  // the very byte again; opaque rows have nothing to premultiply.
  RGBA img(256, 256);
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned x = 0; x < 256; ++x) {
      uint8_t* p = img.At(x, a);
      p[0] = static_cast<uint8_t>((x * a + 127) / 255);
      p[1] = static_cast<uint8_t>(((255 - x) * a + 127) / 255);
      p[2] = static_cast<uint8_t>((x / 2 * a + 127) / 255);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  Decoded d = Decode(EncodePNG(img));
  ASSERT_EQ(d.Image.Pix.size(), img.Pix.size());
  size_t wrong = 0;
  for (size_t i = 0; i < img.Pix.size(); ++i) wrong += d.Image.Pix[i] != img.Pix[i];
  EXPECT_EQ(wrong, 0u);
}

TEST(Decode, GIFFirstFrameWithTransparencyOnItsOwnSize) {
  // A 3×1 frame at (1,1) of a 4×3 screen; index 2 is transparent.
  std::string gif = GIF(4, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255},
                        {{1, 1, 3, 1, {0, 1, 2}, 2}, {0, 0, 4, 3, std::vector<uint8_t>(12, 1)}});
  Decoded d = Decode(gif);
  ASSERT_EQ(d.Image.Width, 3);
  ASSERT_EQ(d.Image.Height, 1);
  EXPECT_EQ(std::vector<uint8_t>(d.Image.Pix.begin(), d.Image.Pix.end()),
            (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0}));
  // The header declares the logical screen.
  EXPECT_EQ(DeclaredSize(gif).Width, 4);
}

TEST(Decode, RefusesWhatWouldCostMoreThanDeclared) {
  DecodeOptions limit{.MaxPixels = 50'000'000, .MinJPEGSize = {}};
  std::string bomb = PNGHeader(30000, 30000);
  EXPECT_EQ(DeclaredSize(bomb).Width, 30000);
  EXPECT_EQ(errorText([&] { Decode(bomb, limit); }), ErrTooManyPixels.what());

  std::string screen = GIF(10000, 10000, {0, 0, 0}, {{0, 0, 1, 1, {0}}});
  EXPECT_EQ(errorText([&] { Decode(screen, limit); }), ErrTooManyPixels.what());

  std::string outside = GIF(4, 4, {0, 0, 0}, {{3, 3, 2, 2, {0, 0, 0, 0}}});
  EXPECT_EQ(errorText([&] { Decode(outside); }), "gif: frame bounds larger than image bounds");

  std::string jpeg = EncodeJPEG(Solid(100, 100, 1, 2, 3), 80);
  EXPECT_EQ(errorText([&] { Decode(jpeg, {.MaxPixels = 9999, .MinJPEGSize = {}}); }), ErrTooManyPixels.what());
  std::string webp = EncodeWebP(Solid(100, 100, 1, 2, 3), 80);
  EXPECT_EQ(errorText([&] { Decode(webp, {.MaxPixels = 9999, .MinJPEGSize = {}}); }), ErrTooManyPixels.what());
}

TEST(Decode, TruncatedAndForeignDataFail) {
  std::string jpeg = EncodeJPEG(Solid(64, 64, 200, 10, 10), 80);
  std::string png = EncodePNG(Solid(64, 64, 200, 10, 10, 100));
  std::string gif = GIF(4, 2, {255, 0, 0, 0, 0, 255}, {{0, 0, 4, 2, {0, 0, 1, 1, 0, 0, 1, 1}}});
  std::string webp = EncodeWebP(Solid(64, 64, 200, 10, 10), 80);
  struct Row {
    std::string name;
    std::string data;
    std::string error;
  } rows[] = {
      {"jpeg cut", jpeg.substr(0, jpeg.size() / 2), "unexpected EOF"},
      {"png cut", png.substr(0, png.size() - 20), "png: unexpected EOF"},
      {"gif cut", gif.substr(0, gif.size() - 8), "gif: decode failed"},
      {"webp cut", webp.substr(0, webp.size() / 2), "webp: invalid format"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image: unknown format"},
      {"empty", "", "image: unknown format"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errorText([&] { Decode(row.data); }), row.error);
  }
}

TEST(Decode, JPEGScalesInTheDecoderButNotBelowTheMinimum) {
  std::string jpeg = EncodeJPEG(Solid(800, 600, 90, 90, 90), 80);
  // 800×600 at 1/8, 1/4 or 1/2; 3/8 would keep 210×100 too but decodes
  // slower than 1/2, and so do 5/8 to 7/8 against the full size.
  struct Row {
    Size minimum;
    int64_t width, height;
  } rows[] = {
      {{100, 75}, 100, 75}, {{101, 1}, 200, 150}, {{210, 100}, 400, 300}, {{400, 301}, 800, 600}, {{0, 0}, 800, 600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.minimum.Width << "x" << row.minimum.Height);
    Decoded d = Decode(jpeg, {.MaxPixels = 0, .MinJPEGSize = row.minimum});
    EXPECT_EQ(d.Image.Width, row.width);
    EXPECT_EQ(d.Image.Height, row.height);
  }
}

TEST(Encode, PNGIsRGBWhenOpaqueAndRGBAOtherwise) {
  // The IHDR colour type byte: 2 for RGB, 6 for RGBA.
  EXPECT_EQ(EncodePNG(Solid(3, 3, 1, 2, 3))[25], 2);
  EXPECT_EQ(EncodePNG(Solid(3, 3, 1, 2, 3, 7))[25], 6);
}

TEST(Scale, UniformColourStaysUniformAtEverySize) {
  RGBA src = Solid(37, 23, 200, 100, 50);
  for (auto [w, h] : {std::pair<int64_t, int64_t>{10, 7}, {37, 23}, {80, 3}, {1, 1}}) {
    RGBA dst(w, h);
    ScaleCatmullRom(src, {0, 0, 37, 23}, dst, {0, 0, w, h});
    for (size_t i = 0; i < dst.Pix.size(); i += 4) {
      ASSERT_EQ(std::vector<uint8_t>(dst.Pix.begin() + i, dst.Pix.begin() + i + 4),
                (std::vector<uint8_t>{200, 100, 50, 255}))
          << w << "x" << h << " at " << i / 4;
    }
  }
}

TEST(Scale, OvershootNeverMakesColourExceedAlpha) {
  // A hard edge between opaque white and transparent rings with the
  // kernel's negative lobes.
  RGBA src(8, 1);
  for (int x = 0; x < 4; ++x) std::fill(src.At(x, 0), src.At(x, 0) + 4, 255);
  RGBA dst(23, 1);
  ScaleCatmullRom(src, {0, 0, 8, 1}, dst, {0, 0, 23, 1});
  for (size_t i = 0; i < dst.Pix.size(); i += 4) {
    EXPECT_LE(dst.Pix[i], dst.Pix[i + 3]);
  }
  EXPECT_EQ(dst.Pix[3], 255);
  EXPECT_EQ(dst.Pix[dst.Pix.size() - 1], 0);
}

TEST(Scale, OnlyTheSourceRectangleContributes) {
  // Red on the left half, green on the right: scaling only the right half
  // gives pure green.
  RGBA src(10, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 10; ++x) {
      uint8_t* p = src.At(x, y);
      p[x < 5 ? 0 : 1] = 255, p[3] = 255;
    }
  }
  RGBA dst(3, 3);
  ScaleCatmullRom(src, {5, 0, 10, 4}, dst, {0, 0, 3, 3});
  for (size_t i = 0; i < dst.Pix.size(); i += 4) EXPECT_EQ(dst.Pix[i], 0) << i / 4;
}

TEST(Copy, SourceOverBlendsOntoWhite) {
  RGBA dst = Solid(1, 1, 255, 255, 255);
  RGBA src = Solid(1, 1, 0, 0, 0, 128);
  Copy(src, {0, 0, 1, 1}, dst, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(dst.Pix.begin(), dst.Pix.end()), (std::vector<uint8_t>{127, 127, 127, 255}));
}

}  // namespace
}  // namespace kestrune::platform::image
