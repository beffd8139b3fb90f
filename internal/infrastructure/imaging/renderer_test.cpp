/*
 * Encodes source images in memory, renders them for given settings, decodes the result and
 * examines its size, format and pixels. The layout arithmetic is checked apart from that, on
 * numbers alone. A slower reference renderer further down makes its own choice of decoding size
 * and its own resampling, but calls the same layoutFor as the real one, so comparing the two
 * judges the scaling and not the layout. The remaining tests cover the ways of reading a stream,
 * the list of formats and the size taken from a header.
 */
#include "internal/infrastructure/imaging/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "platform/image/testsupport/images.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::imaging {
namespace {

namespace pimage = platform::image;
using pimage::Rect;
using pimage::testing::Solid;

// An empty width or height leaves that side to follow from the source's proportions, and the fit
// then plays no part in the layout. An empty quality means the renderer's default.
image::VariantSettings box(std::optional<int64_t> w, std::optional<int64_t> h, std::string fit = "cover",
                           std::string format = "original", std::optional<int64_t> quality = std::nullopt) {
  return image::VariantSettings{w, h, fit, format, quality};
}

// The string stream takes the path in which the renderer reads the bytes where they lie; other
// streams have their own test below.
image::RenderedVariant render(const std::string& data, const image::VariantSettings& s) {
  std::istringstream in(data);
  VariantRenderer r;
  return r.Render(in, s);
}

pimage::Decoded decode(const image::RenderedVariant& v) { return pimage::Decode(v.Content); }

// Copies the four channels, red, green, blue and alpha, so the result stays valid after the image
// is gone.
std::vector<uint8_t> pixel(const pimage::RGBA& img, int64_t x, int64_t y) { return {img.At(x, y), img.At(x, y) + 4}; }

// For 333 by 1000 covering 200 by 100, 333 · 100 is less than 1000 · 200, so the height is
// cropped: 33300 / 200 is 166.5, rounded up to 167, and (1000 - 167) / 2 gives 416 as the top and
// 583 as the bottom. An odd remainder puts the extra row below.
TEST(VariantLayout, WorkedExamples) {
  struct Row {
    int64_t srcW, srcH;
    image::VariantSettings settings;
    // No fit enlarges: 100 by 50 covering 200 by 200 shrinks the canvas to 50 by 50, while
    // "contain" keeps the full canvas and places the source at its own size in the middle. A side
    // never falls below one pixel, as with 1 by 1000 inside 10 by 10.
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
  // Fully transparent black: if the transparency were just dropped, the JPEG would come out black,
  // so a white result proves that the canvas was filled first.
  std::string png = pimage::EncodePNG(Solid(40, 20, 0, 0, 0, 0));
  auto jpeg = render(png, box(20, std::nullopt, "cover", "jpeg"));
  EXPECT_EQ(jpeg.ContentType, "image/jpeg");
  auto white = pixel(decode(jpeg).Image, 10, 5);
  // JPEG is lossy, so the white is tested with a margin and not for equality.
  for (int c = 0; c < 3; ++c) EXPECT_GE(white[c], 250);
  for (std::string format : {"png", "webp"}) {
    auto out = render(png, box(20, std::nullopt, "cover", format));
    EXPECT_EQ(pixel(decode(out).Image, 10, 5)[3], 0) << format;
  }
}

TEST(VariantRender, ContainCentresTheUnscaledSourceWithBorders) {
  // The source lands unscaled at x 50 to 150 and y 75 to 125, both ends half-open. Since it is
  // copied and not resampled, the edge is sharp: column 49 is still transparent and pixel (50, 75)
  // is already the full red.
  std::string png = pimage::EncodePNG(Solid(100, 50, 255, 0, 0));
  auto out = decode(render(png, box(200, 200, "contain", "png")));
  ASSERT_EQ(out.Image.Width, 200);
  ASSERT_EQ(out.Image.Height, 200);
  EXPECT_EQ(pixel(out.Image, 100, 100), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(out.Image, 10, 10)[3], 0);
  EXPECT_EQ(pixel(out.Image, 49, 100)[3], 0);
  EXPECT_EQ(pixel(out.Image, 50, 75), (std::vector<uint8_t>{255, 0, 0, 255}));

  // The same borders turn white in a JPEG, which has no alpha to keep them transparent.
  auto jpeg = decode(render(png, box(200, 200, "contain", "jpeg")));
  auto border = pixel(jpeg.Image, 10, 10);
  for (int c = 0; c < 3; ++c) EXPECT_GE(border[c], 250);
}

TEST(VariantRender, OriginalFollowsTheSourceFormat) {
  pimage::RGBA img = Solid(30, 20, 10, 200, 10);
  // A GIF source has no encoder of its own and comes out as PNG, the one row whose output format
  // differs from its input.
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
    // Cutting the six characters of "image/" leaves the name that Sniff reports, so the bytes are
    // checked against the type and not the label alone.
    EXPECT_EQ(pimage::Sniff(out.Content), row.want.substr(6));
  }
}

TEST(VariantRender, QualityDefaultsTo82AndPNGIgnoresIt) {
  // Comparing encoded bytes for equality relies on an encoder giving the same output for the same
  // canvas. The run at quality 30 shows that the setting reaches the JPEG encoder; without it, an
  // encoder that ignored quality would pass as well.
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
    // Three of the four bytes are set, so alpha stays 255.
    for (int64_t x = 0; x < 400; ++x) std::fill(img.At(x, y), img.At(x, y) + 3, 0);
  }
  // The crop is x 400 to 1200 and starts right at the black edge. The renderer asks the decoder
  // for at least 300 by 150 pixels; in an image decoded at 400 by 200 the crop has to become x 100
  // to 300. Left unmapped, it would miss the square.
  auto out = decode(render(pimage::EncodeJPEG(img, 95), box(100, 100, "cover", "png")));
  ASSERT_EQ(out.Image.Width, 100);
  // Column 0 lies nearest the black part. The limit of 200 against a grey of 240 allows for some
  // darkening there from compression and from the resampling kernel.
  for (int64_t x = 0; x < 100; x += 9) EXPECT_GT(pixel(out.Image, x, 50)[0], 200) << x;
}

// Neither an SVG, which is not a raster image, nor a JPEG cut after 300 bytes may yield a partial
// picture: the error passes through Render.
TEST(VariantRender, FailsWithTheDecoderError) {
  std::string jpeg = pimage::EncodeJPEG(Solid(64, 64, 1, 2, 3), 80);
  for (std::string bad : {std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), jpeg.substr(0, 300)}) {
    EXPECT_THROW(render(bad, box(10, std::nullopt)), platform::errors::Error);
  }
}

// The rendering as it was before the decoder chose its scale by speed and
// the resampler was restructured, kept as the reference the faster path
// must stay close to: a JPEG decoded at the smallest n/8 that keeps twice
// the drawn size, the source rectangle mapped onto what was decoded, and
// the Catmull-Rom kernel summed directly in double precision.
namespace reference {

// The weight is 1 at distance 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2 on. The
// negative part sharpens edges but can push sums outside 0 to 255, which is why scale clamps them.
double catmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For each output index, the first source index and the normalised
// weights from there on.
struct kernel {
  std::vector<int64_t> first;
  std::vector<std::vector<double>> weights;
};

// When shrinking, the kernel is stretched by the scale so that every source pixel counts; when
// enlarging it keeps its reach of 2. From 400 to 100 the scale is 4, so output 10 has its centre
// at 42 and takes source pixels 34 to 50.
kernel weights(int64_t sourceLength, int64_t targetLength) {
  double scale = static_cast<double>(sourceLength) / static_cast<double>(targetLength);
  double widen = std::max(1.0, scale);
  kernel out;
  for (int64_t i = 0; i < targetLength; ++i) {
    double center = (static_cast<double>(i) + 0.5) * scale, total = 0;
    int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - 2 * widen)));
    int64_t hi = std::min<int64_t>(sourceLength - 1, static_cast<int64_t>(std::ceil(center + 2 * widen)));
    std::vector<double> w;
    for (int64_t k = lo; k <= hi; ++k) {
      w.push_back(catmullRom((static_cast<double>(k) + 0.5 - center) / widen));
      total += w.back();
    }
    // The window is cut off at the image's borders and the samples seldom add up to exactly 1.
    // Dividing by the total keeps a flat colour unchanged.
    for (double& v : w) v /= total;
    out.first.push_back(lo);
    out.weights.push_back(std::move(w));
  }
  return out;
}

void scale(const pimage::RGBA& src, Rect sr, pimage::RGBA& dst, Rect dr) {
  kernel kx = weights(sr.Width(), dr.Width()), ky = weights(sr.Height(), dr.Height());
  // Along the rows first, every source row, into doubles.
  std::vector<double> rows(static_cast<size_t>(sr.Height() * dr.Width() * 4));
  // Positions from the kernels are relative to the source rectangle, so its corner is added here.
  // Nothing outside the rectangle is read, even where the image goes on beyond it.
  for (int64_t y = 0; y < sr.Height(); ++y) {
    for (int64_t x = 0; x < dr.Width(); ++x) {
      for (size_t k = 0; k < kx.weights[x].size(); ++k) {
        const uint8_t* p = src.At(sr.MinX + kx.first[x] + static_cast<int64_t>(k), sr.MinY + y);
        for (int c = 0; c < 4; ++c) rows[(y * dr.Width() + x) * 4 + c] += kx.weights[x][k] * p[c];
      }
    }
  }
  for (int64_t y = 0; y < dr.Height(); ++y) {
    for (int64_t x = 0; x < dr.Width(); ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < ky.weights[y].size(); ++k) {
        const double* p = &rows[((ky.first[y] + static_cast<int64_t>(k)) * dr.Width() + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += ky.weights[y][k] * p[c];
      }
      // Adding 0.5 before the cast rounds to the nearest value; the clamp comes first because the
      // cast alone is undefined for negative or too large results.
      auto byte = [](double v, double hi) { return static_cast<uint8_t>(std::clamp(v, 0.0, hi) + 0.5); };
      // Alpha is settled first since it is the upper limit for the colours: they are
      // premultiplied, and a colour above its alpha would overflow the sum below.
      uint8_t a = byte(acc[3], 255);
      uint8_t* d = dst.At(dr.MinX + x, dr.MinY + y);
      uint8_t s[4] = {byte(acc[0], a), byte(acc[1], a), byte(acc[2], a), a};
      // Draws over what the canvas holds, with 127 added for rounding. On white with alpha 128,
      // (255 · 127 + 127) / 255 is 127, and a white source pixel of 128 brings it back to 255.
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * (255u - a) + 127) / 255);
    }
  }
}

// The canvas before encoding.
pimage::RGBA render(const std::string& data, const image::VariantSettings& settings) {
  pimage::Size declared = pimage::DeclaredSize(data);
  layout l = layoutFor(declared.Width, declared.Height, settings);
  pimage::DecodeOptions options;
  if (pimage::Sniff(data) == "jpeg") {
    // Twice the drawn size, scaled up from the cropped part to the whole image and rounded up. For
    // a 200-pixel square from 3000 by 2000 the part is 2000 wide, so 2 · 200 · 3000 / 2000 asks
    // for 600 pixels of width. The real renderer asks for one and a half times.
    auto needed = [](int64_t target, int64_t part, int64_t whole) { return (2 * target * whole + part - 1) / part; };
    options.MinJPEGSize = {needed(l.target.Width(), l.source.Width(), declared.Width),
                           needed(l.target.Height(), l.source.Height(), declared.Height)};
  }
  pimage::RGBA src = pimage::Decode(data, options).Image;
  // For sources other than JPEG the decoded size equals the declared one, and the mapping changes
  // nothing.
  auto map = [](int64_t v, int64_t to, int64_t from) {
    return std::min(to, static_cast<int64_t>(
                            std::round(static_cast<double>(v) * static_cast<double>(to) / static_cast<double>(from))));
  };
  Rect sr{map(l.source.MinX, src.Width, declared.Width), map(l.source.MinY, src.Height, declared.Height),
          map(l.source.MaxX, src.Width, declared.Width), map(l.source.MaxY, src.Height, declared.Height)};
  pimage::RGBA canvas(l.width, l.height);
  // Looks at the setting itself and does not resolve "original", so a comparison that needs white
  // behind it must name "jpeg".
  if (settings.Format == "jpeg") canvas.Fill(255, 255, 255, 255);
  scale(src, sr, canvas, l.target);
  return canvas;
}

}  // namespace reference

// Counts all four channels, alpha included. The loop runs over a, so b must have the same size.
// Identical images give infinity, as the division would otherwise be by zero.
double psnr(const pimage::RGBA& a, const pimage::RGBA& b) {
  double squares = 0;
  for (size_t i = 0; i < a.Pix.size(); ++i) squares += std::pow(static_cast<double>(a.Pix[i]) - b.Pix[i], 2);
  double mean = squares / static_cast<double>(a.Pix.size());
  return mean == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mean);
}

// Gradients with noise, hard-edged squares and fine stripes: the detail a
// photo has and a shortcut in the decoder or the resampler would blur or
// shift. With alpha, a soft ramp, an opaque disc with a hard edge and
// fully transparent corners.
pimage::RGBA scene(int64_t w, int64_t h, bool alpha) {
  pimage::RGBA img(w, h);
  // The fixed seed repeats the same noise on each run, so the measured distances do not vary from
  // run to run.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-16, 16);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      double fx = static_cast<double>(x) / static_cast<double>(w), fy = static_cast<double>(y) / static_cast<double>(h);
      double v = 0.5 + 0.3 * std::sin(fx * 7 + fy * 5) + ((x / 40 + y / 40) % 2 ? 0.12 : 0);
      // The stripes repeat about every 7 pixels. Scaled from 3000 to 720 a period is under 2
      // pixels, so poor smoothing would show as false patterns.
      if (fy > 0.5) v += 0.08 * std::sin(static_cast<double>(x) * 0.9);
      // Each call draws new noise, which makes the three channels differ from one another and not
      // just in brightness.
      auto ch = [&](double t) { return static_cast<uint8_t>(std::clamp(t * 255 + noise(rng), 0.0, 255.0)); };
      uint8_t a = 255;
      if (alpha) {
        double dx = fx - 0.5, dy = fy - 0.5;
        bool disc = dx * dx + dy * dy < 0.06;
        bool corner = (fx < 0.15 || fx > 0.85) && (fy < 0.15 || fy > 0.85);
        // Corners win over the disc, and elsewhere alpha rises from 40 at the left to almost 240
        // at the right.
        a = corner ? 0 : disc ? 255 : static_cast<uint8_t>(40 + 200 * fx);
      }
      uint8_t* p = img.At(x, y);
      // Colours are stored multiplied by alpha, as the image type expects for drawing, so none
      // exceeds its alpha and the transparent corners are all zero.
      p[0] = static_cast<uint8_t>(ch(v) * a / 255);
      p[1] = static_cast<uint8_t>(ch(1 - 0.8 * v) * a / 255);
      p[2] = static_cast<uint8_t>(ch(v * fy) * a / 255);
      p[3] = a;
    }
  }
  return img;
}

// An EXIF block saying "rotate 90° clockwise to view", put right after the
// start of the image.
std::string withOrientation6(const std::string& jpeg) {
  using namespace std::string_literals;
  std::string tiff = "MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0"s;
  std::string payload = "Exif\0\0"s + tiff;
  // The block is 26 bytes and its header 6, so with the two bytes of the field itself the length
  // is 34. The segment goes in after the two bytes that start the file.
  size_t length = payload.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1"s + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + payload +
         jpeg.substr(2);
}

TEST(VariantRender, StaysCloseToTheReferenceRendering) {
  std::string photo = pimage::EncodeJPEG(scene(3000, 2000, false), 90);
  std::string rotated = withOrientation6(pimage::EncodeJPEG(scene(600, 400, false), 90));
  std::string alpha = pimage::EncodePNG(scene(640, 480, true));
  struct Row {
    std::string name;
    // Rows refer to the three sources above without copying them, so those must outlive the table.
    const std::string& source;
    image::VariantSettings settings;
    int64_t width, height;
  } rows[] = {
      // At 1/4, just covering the 720 pixels, this photo would come out below
      // 39 dB; the decoder keeps half again the drawn size, so 1/2.
      {"photo, width 720", photo, box(720, std::nullopt, "cover", "png"), 720, 480},
      {"photo, width 500", photo, box(500, std::nullopt, "cover", "png"), 500, 333},
      {"photo, width 300", photo, box(300, std::nullopt, "cover", "png"), 300, 200},
      {"photo, cover 200x200", photo, box(200, 200, "cover", "png"), 200, 200},
      {"photo, inside 250x250", photo, box(250, 250, "inside", "png"), 250, 167},
      {"photo, webp", photo, box(720, std::nullopt, "cover", "webp", 82), 720, 480},
      {"photo, jpeg", photo, box(500, std::nullopt, "cover", "jpeg", 82), 500, 333},
      // The orientation is not applied: the variant keeps the stored 3:2.
      {"rotated, width 150", rotated, box(150, std::nullopt, "cover", "png"), 150, 100},
      {"alpha, width 200", alpha, box(200, std::nullopt, "cover", "png"), 200, 150},
      {"alpha, cover 150x150", alpha, box(150, 150, "cover", "png"), 150, 150},
      {"alpha, contain 300x300", alpha, box(300, 300, "contain", "png"), 300, 300},
      {"alpha, webp", alpha, box(200, std::nullopt, "cover", "webp", 82), 200, 150},
      {"alpha, jpeg on white", alpha, box(200, std::nullopt, "cover", "jpeg", 82), 200, 150},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pimage::RGBA got = decode(render(row.source, row.settings)).Image;
    // Stops at a wrong size, since the comparison below walks both pixel buffers together.
    ASSERT_EQ(got.Width, row.width);
    ASSERT_EQ(got.Height, row.height);
    pimage::RGBA want = reference::render(row.source, row.settings);
    // A lossy output is set against the reference put through the same
    // encoder, so that only the rendering differs, not the codec's loss.
    if (row.settings.Format == "webp") want = pimage::Decode(pimage::EncodeWebP(want, 82)).Image;
    if (row.settings.Format == "jpeg") want = pimage::Decode(pimage::EncodeJPEG(want, 82)).Image;
    // At 40 dB the mean squared error is about 6.5, a typical difference of some 2.5 levels out of
    // 255.
    EXPECT_GE(psnr(got, want), 40.0);
  }
}

TEST(VariantRender, ReadsTheSourceFromAnyStream) {
  // Large enough to take many reads, small enough to stay quick.
  std::string png = pimage::EncodePNG(scene(300, 200, true));
  image::VariantSettings settings = box(100, std::nullopt, "cover", "png");
  std::string want = render(png, settings).Content;
  VariantRenderer r;
  testsupport::TrickleBuf buffer(png, 1000);
  // Not a string stream, so the renderer has to copy the bytes into its own buffer; the result
  // must still match the direct path byte for byte.
  std::istream stream(&buffer);
  EXPECT_EQ(r.Render(stream, settings).Content, want);
  // A string stream partly read already: only the rest is the image.
  std::istringstream prefixed("skip" + png);
  // Moves the read position to 4, and the renderer starts from there and not from the beginning of
  // the string.
  prefixed.ignore(4);
  EXPECT_EQ(r.Render(prefixed, settings).Content, want);
  testsupport::TrickleBuf header(png, 1000);
  std::istream headerStream(&header);
  EXPECT_EQ(r.DeclaredSize(headerStream), (std::pair<int64_t, int64_t>{300, 200}));
}

TEST(VariantRenderer, EncodableFormatsInOrder) {
  VariantRenderer r;
  // The order counts: "original" comes first, then the formats that have an encoder, in the order
  // the domain lists them.
  EXPECT_EQ(r.EncodableFormats(), (std::vector<image::VariantFormat>{"original", "jpeg", "png", "webp"}));
}

TEST(VariantRenderer, DeclaredSizeReadsOnlyTheHeader) {
  VariantRenderer r;
  // At four bytes a pixel this image would take 3.6 GB once decoded, so the size has to come from
  // the header without decoding. Callers use it to turn away such sources before rendering.
  std::istringstream in(pimage::testing::PNGHeader(30000, 30000));
  EXPECT_EQ(r.DeclaredSize(in), (std::pair<int64_t, int64_t>{30000, 30000}));
}

}  // namespace
}  // namespace kestrune::infrastructure::imaging
