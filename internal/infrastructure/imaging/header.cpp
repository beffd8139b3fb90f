/*
 * Finds the format and pixel size of a PNG, JPEG, GIF or WebP image from its headers, without
 * decoding pixels, and separately checks the root element of an SVG. DecodeHeader picks a parser
 * by signature; the parser checks lengths before it reads, because the byte readers check nothing,
 * and returns a Header or throws ErrImageNotReadable. Truncated, malformed and unsupported input
 * all end in that one error.
 */
#include <algorithm>

#include "internal/infrastructure/imaging/imaging.h"
#include "platform/crypto/crypto.h"
#include "platform/xml/xml.h"

namespace kestrune::infrastructure::imaging {

namespace errors = platform::errors;
namespace image = domain::image;

namespace {

// Without the cast, a signed char of 0xFF would widen to 0xFFFFFFFF and swamp the other bytes in
// the readers built on this one.
uint32_t u8(std::string_view d, size_t at) { return static_cast<unsigned char>(d[at]); }
uint32_t be16(std::string_view d, size_t at) { return (u8(d, at) << 8) | u8(d, at + 1); }
uint32_t le16(std::string_view d, size_t at) { return (u8(d, at + 1) << 8) | u8(d, at); }
uint32_t be32(std::string_view d, size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
uint32_t le24(std::string_view d, size_t at) { return (u8(d, at + 2) << 16) | le16(d, at); }
uint32_t le32(std::string_view d, size_t at) { return (le16(d, at + 2) << 16) | le16(d, at); }

[[noreturn]] void unreadable() { throw image::ErrImageNotReadable; }

// end is one past the last byte wanted, so end == d.size() passes. It is 64 bits wide so that 20
// plus a 32-bit chunk size cannot wrap.
void need(std::string_view d, uint64_t end) {
  if (end > d.size()) unreadable();
}

Header png(std::string_view d) {
  // The signature, then IHDR: length 13, type, width, height, depth, colour
  // type, compression, filter, interlace, CRC.
  need(d, 33);
  if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") unreadable();
  // The CRC covers the 4 type bytes and the 13 data bytes, offsets 12 to 28, and is stored right
  // after them at 29.
  if (platform::crypto::CRC32(d.substr(12, 17)) != be32(d, 29)) unreadable();
  const uint32_t width = be32(d, 16), height = be32(d, 20);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) unreadable();
  const uint32_t depth = u8(d, 24), colour = u8(d, 25);
  auto depthOK = [depth](std::initializer_list<uint32_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
  };
  // The permitted depths depend on the colour type: depth 16 passes with colour 0 but not with the
  // palette type 3.
  bool ok = (colour == 0 && depthOK({1, 2, 4, 8, 16})) || (colour == 3 && depthOK({1, 2, 4, 8})) ||
            ((colour == 2 || colour == 4 || colour == 6) && depthOK({8, 16}));
  if (!ok || u8(d, 26) != 0 || u8(d, 27) != 0 || u8(d, 28) > 1) unreadable();
  return {"png", width, height};
}

// Walks the marker segments until a frame header gives the size. Every turn moves pos forward, so
// need ends the walk when the data runs out.
Header jpeg(std::string_view d) {
  size_t pos = 2;
  for (;;) {
    need(d, pos + 2);
    if (u8(d, pos) != 0xFF) unreadable();
    while (pos < d.size() && u8(d, pos) == 0xFF) ++pos;
    need(d, pos + 1);
    const uint32_t code = u8(d, pos++);
    // These markers stand alone with no length field, so the next marker follows at once.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (code == 0xD8 || code == 0xD9) unreadable();
    need(d, pos + 2);
    const uint32_t length = be16(d, pos);
    // The length counts its own two bytes. With the field at offset 4 and a length of 16, the next
    // marker is at 20.
    if (length < 2) unreadable();
    need(d, pos + length);
    // Baseline, extended sequential and progressive frames: the formats
    // the decoders read.
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
      // The component count is the eighth byte of the segment, so a shorter one would have it read
      // from beyond its end.
      if (length < 8) unreadable();
      const uint32_t height = be16(d, pos + 3), width = be16(d, pos + 5), components = u8(d, pos + 7);
      if (width == 0 || height == 0) unreadable();
      if (components != 1 && components != 3 && components != 4) unreadable();
      return {"jpeg", width, height};
    }
    // Other frame types (lossless, arithmetic coding) are not read.
    if ((code >= 0xC3 && code <= 0xCF) && code != 0xC4 && code != 0xC8 && code != 0xCC) unreadable();
    // Scan data begins here, and no frame header has given a size yet.
    if (code == 0xDA) unreadable();
    pos += length;
  }
}

Header gif(std::string_view d) {
  need(d, 13);
  const uint32_t width = le16(d, 6), height = le16(d, 8), flags = u8(d, 10);
  size_t pos = 13;
  // The global colour table holds 3 bytes for each of 2^(n+1) entries: n = 7 gives 768 bytes, so
  // pos becomes 781. It may now lie past the end, which the need in the loop catches.
  if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
  // The first frame must lie inside the logical screen, so that no decoder
  // is led to draw outside the canvas it allocates.
  for (;;) {
    need(d, pos + 1);
    const uint32_t introducer = u8(d, pos);
    if (introducer == 0x2C) {
      need(d, pos + 10);
      const uint64_t left = le16(d, pos + 1), top = le16(d, pos + 3), w = le16(d, pos + 5), h = le16(d, pos + 7);
      if (w == 0 || h == 0 || left + w > width || top + h > height) unreadable();
      return {"gif", width, height};
    }
    // The trailer is refused here too, so a file without a frame has no readable size.
    if (introducer != 0x21) unreadable();
    pos += 2;
    // Extension data: sub-blocks until an empty one.
    for (;;) {
      need(d, pos + 1);
      const uint32_t n = u8(d, pos);
      // Steps over the length byte and its n data bytes; the empty block moves pos by 1, onto the
      // next introducer.
      pos += 1 + n;
      if (n == 0) break;
    }
  }
}

Header webp(std::string_view d) {
  need(d, 20);
  const std::string_view type = d.substr(12, 4);
  const uint64_t size = le32(d, 16);
  need(d, 20 + size);
  const std::string_view p = d.substr(20, static_cast<size_t>(size));
  if (type == "VP8 ") {
    if (p.size() < 10 || p.substr(3, 3) != "\x9d\x01\x2a") unreadable();
    // Only the low 14 bits are the size; the top two hold a scaling hint.
    const uint32_t width = le16(p, 6) & 0x3FFF, height = le16(p, 8) & 0x3FFF;
    if (width == 0 || height == 0) unreadable();
    return {"webp", width, height};
  }
  if (type == "VP8L") {
    if (p.size() < 5 || u8(p, 0) != 0x2F) unreadable();
    const uint32_t bits = le32(p, 1);
    // Both sides are stored less one in 14 bits, so zero cannot occur and 16384 is the largest.
    return {"webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (type == "VP8X") {
    if (p.size() < 10) unreadable();
    // Stored less one in 24 bits: the bytes 7F 02 00 read as 639 and mean 640.
    return {"webp", static_cast<int64_t>(le24(p, 4)) + 1, static_cast<int64_t>(le24(p, 7)) + 1};
  }
  unreadable();
}

}  // namespace

Header DecodeHeader(std::string_view d) {
  if (d.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return png(d);
  if (d.starts_with("\xFF\xD8")) return jpeg(d);
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return gif(d);
  // The size test must come first, as substr(8, 4) throws std::out_of_range on data shorter than 8
  // bytes.
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return webp(d);
  unreadable();
}

// Returning normally means acceptance. Only the root's name is compared, with case: "SVG" is
// refused.
void CheckSvgRoot(std::string_view data) {
  std::string root;
  try {
    root = platform::xml::RootName(data);
  } catch (const std::exception&) {
    // The parser's own reason never reaches the client.
    throw image::ErrImageNotReadable;
  }
  if (root != "svg") throw image::ErrImageNotReadable;
}

}  // namespace kestrune::infrastructure::imaging
