#pragma once
// Small images for tests: a GIF written with giflib's encoder (there is no
// production GIF encoder), solid and patterned canvases, and a PNG header
// declaring any size.
#include <gif_lib.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace kestrune::platform::image::testing {

struct GIFFrame {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  // Width * Height palette indices.
  std::vector<uint8_t> Indices;
  // -1 for none.
  int Transparent = -1;
};

namespace detail {

inline int gifWrite(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

inline void check(int rc, const char* what) {
  if (rc == GIF_ERROR) throw std::runtime_error(what);
}

inline void putBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

}  // namespace detail

// A GIF89a with a global palette of RGB triples (padded to a power of two).
inline std::string GIF(int screenWidth, int screenHeight, const std::vector<uint8_t>& paletteRGB,
                       const std::vector<GIFFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, detail::gifWrite, &err);
  if (gif == nullptr) throw std::runtime_error("EGifOpen");
  int colours = static_cast<int>(paletteRGB.size() / 3);
  int size = 2;
  while (size < colours) size *= 2;
  std::vector<GifColorType> table(size);
  for (int i = 0; i < colours; ++i) {
    table[i] = {paletteRGB[i * 3], paletteRGB[i * 3 + 1], paletteRGB[i * 3 + 2]};
  }
  ColorMapObject* map = GifMakeMapObject(size, table.data());
  EGifSetGifVersion(gif, true);
  detail::check(EGifPutScreenDesc(gif, screenWidth, screenHeight, 8, 0, map), "screen");
  for (const auto& f : frames) {
    if (f.Transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.TransparentColor = f.Transparent;
      GifByteType ext[4];
      size_t n = EGifGCBToExtension(&gcb, ext);
      detail::check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), "gcb");
    }
    detail::check(EGifPutImageDesc(gif, f.Left, f.Top, f.Width, f.Height, false, nullptr), "image");
    std::vector<GifPixelType> row(f.Width);
    for (int y = 0; y < f.Height; ++y) {
      for (int x = 0; x < f.Width; ++x) row[x] = f.Indices[y * f.Width + x];
      detail::check(EGifPutLine(gif, row.data(), f.Width), "line");
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Every pixel the same straight-alpha colour.
inline RGBA Solid(int64_t width, int64_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RGBA img(width, height);
  auto pre = [a](uint8_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
  img.Fill(pre(r), pre(g), pre(b), a);
  return img;
}

// The signature and an IHDR chunk (with its CRC) declaring the size, then
// nothing: enough for the header check, too little to decode.
inline std::string PNGHeader(uint32_t width, uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string chunk = "IHDR";
  detail::putBig32(chunk, width);
  detail::putBig32(chunk, height);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  detail::putBig32(out, 13);
  out += chunk;
  detail::putBig32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  return out;
}

}  // namespace kestrune::platform::image::testing
