#pragma once
// Raster images in memory, the four decoders (PNG, JPEG, GIF, WebP), the
// three encoders (JPEG, PNG, WebP) and Catmull-Rom scaling.
//
// Pixels are 8-bit RGBA with premultiplied alpha, rows top to bottom without
// padding. Decoders check the size an image declares against the caller's
// pixel limit before they allocate any pixel buffer, and never grow a buffer
// past what the declared size allows: a file that lies about its size fails.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::image {

namespace errors = platform::errors;

// "image: unknown format": no decoder recognises the leading bytes.
extern const errors::Error ErrFormat;
// The declared size passes the caller's pixel limit.
extern const errors::Error ErrTooManyPixels;

struct Rect {
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int64_t Width() const { return MaxX - MinX; }
  int64_t Height() const { return MaxY - MinY; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct RGBA {
  int64_t Width = 0;
  int64_t Height = 0;
  // Width * Height * 4 bytes, premultiplied.
  std::vector<uint8_t> Pix;

  RGBA() = default;
  // Fully transparent.
  RGBA(int64_t width, int64_t height);
  uint8_t* At(int64_t x, int64_t y) { return Pix.data() + (y * Width + x) * 4; }
  const uint8_t* At(int64_t x, int64_t y) const { return Pix.data() + (y * Width + x) * 4; }
  // Whether every alpha value is 255.
  bool Opaque() const;
  // Every pixel replaced by c (premultiplied).
  void Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
};

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
};

struct Decoded {
  RGBA Image;
  // "png", "jpeg", "gif" or "webp".
  std::string Format;
};

struct DecodeOptions {
  // The most pixels (width times height) an image may declare; 0 for no
  // limit. Checked from the header, before decoding.
  int64_t MaxPixels = 0;
  // A JPEG may be decoded smaller through the decoder's DCT scaling (1/8,
  // 1/4 or 1/2), but never below this size on either side (0 decodes at full
  // size).
  Size MinJPEGSize;
};

// The format name of the data's leading signature, or empty.
std::string_view Sniff(std::string_view data);
// The size the header declares; no pixel buffer is allocated. Throws
// ErrFormat or the decoder's error for a damaged header.
Size DeclaredSize(std::string_view data);
// The first frame of a GIF, the image of the other formats.
Decoded Decode(std::string_view data, const DecodeOptions& options = {});

// Baseline JPEG at quality 1-100. Alpha is ignored (flatten first).
std::string EncodeJPEG(const RGBA& img, int quality);
// Default compression; 8-bit RGB when every pixel is opaque, RGBA otherwise.
std::string EncodePNG(const RGBA& img);
// Lossy at quality 1-100, method 0, transparent colours not kept. Fails with
// "webp: encode failed".
std::string EncodeWebP(const RGBA& img, int quality);

// Composites src's rectangle sr onto dst with its top-left corner at (x, y),
// "source over", without scaling.
void Copy(const RGBA& src, Rect sr, RGBA& dst, int64_t x, int64_t y);
// Scales src's rectangle sr into dst's rectangle dr with the Catmull-Rom
// cubic (support 2 pixels in source space, widened by the reduction factor
// when shrinking) and composites the result "source over".
void ScaleCatmullRom(const RGBA& src, Rect sr, RGBA& dst, Rect dr);

}  // namespace kestrune::platform::image
