#include "platform/image/image.h"

#include <algorithm>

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

void premultiply(RGBA& img) {
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    unsigned a = img.Pix[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) img.Pix[i + c] = static_cast<uint8_t>((img.Pix[i + c] * a + 127) / 255);
  }
}

std::vector<uint8_t> unpremultiplied(const RGBA& img) {
  std::vector<uint8_t> out(img.Pix);
  for (size_t i = 0; i < out.size(); i += 4) {
    unsigned a = out[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      out[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
    }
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
