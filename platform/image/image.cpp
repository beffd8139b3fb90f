#include "platform/image/image.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/image/internal.h"

namespace kestrune::platform::image {

RGBA::RGBA(int64_t width, int64_t height)
    : Width(width), Height(height), Pix(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0) {}

bool RGBA::Opaque() const {
  for (size_t i = 3; i < Pix.size(); i += 4) {
    if (Pix[i] != 255) return false;
  }
  return true;
}

void RGBA::Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  for (size_t i = 0; i < Pix.size(); i += 4) {
    Pix[i] = r, Pix[i + 1] = g, Pix[i + 2] = b, Pix[i + 3] = a;
  }
}

void premultiply(uint8_t* pixels, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    // Two channels per 32-bit lane, each (c * a + 127) / 255 computed as
    // (t + (t >> 8)) >> 8 with t = c * a + 128, which is exact for bytes and
    // keeps every intermediate below 2^16 so the lanes never carry into each
    // other. Branch-free, so the loop turns into vector code.
    for (size_t i = 0; i < count; ++i) {
      uint32_t p;
      std::memcpy(&p, pixels + i * 4, 4);
      uint32_t a = p >> 24;
      uint32_t rb = (p & 0x00ff00ffu) * a + 0x00800080u;
      rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
      uint32_t g = ((p >> 8) & 0xffu) * a + 0x80u;
      g = ((g + (g >> 8)) >> 8) & 0xffu;
      p = rb | g << 8 | a << 24;
      std::memcpy(pixels + i * 4, &p, 4);
    }
  } else {
    for (size_t i = 0; i < count * 4; i += 4) {
      unsigned a = pixels[i + 3];
      for (int c = 0; c < 3; ++c) pixels[i + c] = static_cast<uint8_t>((pixels[i + c] * a + 127) / 255);
    }
  }
}

void premultiply(RGBA& img) { premultiply(img.Pix.data(), img.Pix.size() / 4); }

namespace {

// straight[a][c]: the straight colour of premultiplied c at alpha a,
// rounded, at most 255; a division per channel costs more than the look-up.
struct unpremultiplyTable {
  uint8_t straight[256][256];
  unpremultiplyTable() {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned c = 0; c < 256; ++c) {
        straight[a][c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (c * 255u + a / 2) / a));
      }
    }
  }
};

}  // namespace

std::vector<uint8_t> unpremultiplied(const RGBA& img) {
  static const unpremultiplyTable table;
  std::vector<uint8_t> out(img.Pix.size());
  const uint8_t* in = img.Pix.data();
  for (size_t i = 0; i < out.size(); i += 4) {
    const uint8_t* row = table.straight[in[i + 3]];
    out[i] = row[in[i]], out[i + 1] = row[in[i + 1]], out[i + 2] = row[in[i + 2]], out[i + 3] = in[i + 3];
  }
  return out;
}

void Copy(const RGBA& src, Rect sr, RGBA& dst, int64_t x, int64_t y) {
  for (int64_t row = 0; row < sr.Height(); ++row) {
    const uint8_t* s = src.At(sr.MinX, sr.MinY + row);
    uint8_t* d = dst.At(x, y + row);
    for (int64_t col = 0; col < sr.Width(); ++col, s += 4, d += 4) {
      unsigned inverse = 255 - s[3];
      if (inverse == 0) {
        std::copy(s, s + 4, d);
        continue;
      }
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * inverse + 127) / 255);
    }
  }
}

}  // namespace kestrune::platform::image
