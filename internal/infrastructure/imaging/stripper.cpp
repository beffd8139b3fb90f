/*
 * Removes metadata from JPEG, PNG and WebP bytes by walking the container's segments or chunks and
 * copying the kept ones, without decoding pixels. Strip picks the walker by content type. Each
 * walker passes the Exif data it drops to exifOrientation and remembers the result, so that a
 * rotated or mirrored picture can get a minimal Exif block holding nothing but that value. Broken
 * structure ends in the error from malformed(), never in partial output.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "internal/infrastructure/imaging/imaging.h"
#include "platform/crypto/crypto.h"

namespace kestrune::infrastructure::imaging {

namespace errors = platform::errors;
namespace image = domain::image;

const errors::Error errMalformedContainer = errors::New("malformed image container");

namespace {

// The explicit lengths keep the embedded zero bytes, at which a plain C string would end.
constexpr std::string_view exifHeader("Exif\0\0", 6);
constexpr std::string_view iccProfileMarker("ICC_PROFILE\0", 12);
constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::array<std::string_view, 5> droppedPNGChunks = {"eXIf", "tEXt", "zTXt", "iTXt", "tIME"};

// One error that is both "the image could not be read" and the container
// fault, its text the two joined by a line break.
errors::Error malformed() { return errors::Join({image::ErrImageNotReadable, errMalformedContainer}); }

// Callers check that at + 1 is in range. The unsigned char casts stop bytes from 0x80 up from
// being sign-extended into the higher bits.
uint32_t be16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 8) | static_cast<unsigned char>(d[at + 1]);
}
uint32_t le16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8) | static_cast<unsigned char>(d[at]);
}
uint32_t be32(std::string_view d, size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
uint32_t le32(std::string_view d, size_t at) { return (le16(d, at + 2) << 16) | le16(d, at); }

void putBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void putLE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 24));
}

// The 26-byte big-endian TIFF structure with the one Orientation entry.
std::string orientationBlock(int orientation) {
  std::string b("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 26);
  // The entry starts at byte 10 and its value at byte 18, so the low byte of the big-endian 16-bit
  // value is byte 19.
  b[19] = static_cast<char>(orientation);
  return b;
}

// Orientation 1 is upright, the same as having no tag, so nothing is inserted below 2.
std::string withOrientationSegment(std::string out, size_t insertAt, int orientation) {
  if (orientation < 2) return out;
  // The segment length counts itself but not the marker: 2 + 6 header bytes + 26 block bytes = 34,
  // or 0x22.
  std::string segment("\xFF\xE1\x00\x22", 4);
  segment.append(exifHeader);
  segment.append(orientationBlock(orientation));
  out.insert(insertAt, segment);
  return out;
}

std::string withPNGOrientation(std::string out, size_t insertAt, bool sawIHDR, int orientation) {
  if (orientation < 2) return out;
  if (!sawIHDR) throw malformed();
  std::string typeAndData = "eXIf" + orientationBlock(orientation);
  std::string chunk;
  // The length field covers the data alone, while the CRC below covers type and data but not the
  // length.
  putBE32(chunk, 26);
  chunk.append(typeAndData);
  putBE32(chunk, platform::crypto::CRC32(typeAndData));
  out.insert(insertAt, chunk);
  return out;
}

}  // namespace

// Returns the orientation 1 to 8, or 0 when there is none or the data is unusable; bad Exif never
// fails the image. The Exif header is optional because JPEG payloads carry it while PNG chunks
// normally begin at the TIFF byte order mark.
int exifOrientation(std::string_view p) {
  if (p.starts_with(exifHeader)) p.remove_prefix(exifHeader.size());
  if (p.size() < 8) return 0;
  bool little;
  if (p.substr(0, 2) == "II") {
    little = true;
  } else if (p.substr(0, 2) == "MM") {
    little = false;
  } else {
    return 0;
  }
  auto u16 = [&](size_t at) { return little ? le16(p, at) : be16(p, at); };
  auto u32 = [&](size_t at) { return little ? le32(p, at) : be32(p, at); };
  if (u16(2) != 42) return 0;
  // Held in 64 bits so that a huge offset from the file can't wrap round in the bounds checks
  // below.
  uint64_t dir = u32(4);
  if (dir < 8 || dir + 2 > p.size()) return 0;
  uint32_t count = u16(static_cast<size_t>(dir));
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each after the 2-byte count: with dir = 8, entry 0 is at 10 and entry 1
    // at 22.
    uint64_t entry = dir + 2 + uint64_t{12} * i;
    if (entry + 12 > p.size()) return 0;
    size_t e = static_cast<size_t>(entry);
    // Tag 0x0112 is Orientation and type 3 a 16-bit value, stored in the entry itself at offset 8.
    if (u16(e) != 0x0112 || u16(e + 2) != 3) continue;
    uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
  }
  return 0;
}

std::string stripJPEG(std::string_view d) {
  if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF || static_cast<unsigned char>(d[1]) != 0xD8) {
    throw malformed();
  }
  std::string out(d.substr(0, 2));
  out.reserve(d.size());
  int orientation = 1;
  // Right after the start marker, unless a leading APP0 segment moves it behind itself, since JFIF
  // wants APP0 first.
  size_t insertAt = 2;
  bool firstSegment = true;
  size_t pos = 2;
  for (;;) {
    // The marker: FF, any fill bytes, the code.
    if (pos >= d.size() || static_cast<unsigned char>(d[pos]) != 0xFF) throw malformed();
    while (pos < d.size() && static_cast<unsigned char>(d[pos]) == 0xFF) ++pos;
    if (pos >= d.size()) throw malformed();
    const unsigned char code = static_cast<unsigned char>(d[pos++]);
    // These markers stand alone: no length field follows, so reading one would misplace the walk.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      out.push_back('\xFF');
      out.push_back(static_cast<char>(code));
      continue;
    }
    // Returning here also leaves out whatever follows the end marker.
    if (code == 0xD9) {
      out.append("\xFF\xD9", 2);
      return withOrientationSegment(std::move(out), insertAt, orientation);
    }
    if (pos + 2 > d.size()) throw malformed();
    // The length includes its own two bytes, so a value below 2 is invalid and would make length -
    // 2 wrap.
    const uint32_t length = be16(d, pos);
    if (length < 2 || pos + length > d.size()) throw malformed();
    const std::string_view payload = d.substr(pos + 2, length - 2);
    const std::string_view segment = d.substr(pos - 2, length + 2);
    pos += length;
    bool copy;
    if (code == 0xE1) {
      copy = false;
      if (payload.starts_with(exifHeader)) {
        // A result of 0 keeps an orientation found in an earlier segment.
        if (int o = exifOrientation(payload); o != 0) orientation = o;
      }
    } else if (code == 0xE2) {
      // APP2 is kept just for colour profiles, without which the colours could change.
      copy = payload.size() >= 12 && payload.starts_with(iccProfileMarker);
    } else if ((code >= 0xE3 && code <= 0xED) || code == 0xEF || code == 0xFE) {
      // 0xEE is outside the range and so is copied: decoders read APP14 for the colour transform.
      copy = false;
    } else {
      copy = true;
    }
    if (copy) {
      out.push_back('\xFF');
      out.push_back(static_cast<char>(code));
      // Skips the two bytes before the length field; the marker was written anew above, which also
      // drops fill bytes.
      out.append(segment.substr(2));
    }
    if (firstSegment && code == 0xE0) insertAt = out.size();
    firstSegment = false;
    if (code == 0xDA) {
      // The scan data runs to the next marker that is neither a stuffed
      // byte nor a restart marker.
      size_t end = pos;
      while (end < d.size()) {
        if (static_cast<unsigned char>(d[end]) == 0xFF && end + 1 < d.size()) {
          unsigned char next = static_cast<unsigned char>(d[end + 1]);
          if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
        }
        ++end;
      }
      out.append(d.substr(pos, end - pos));
      pos = end;
      // Scan data that runs to the end of input without an end marker is accepted as it is.
      if (pos >= d.size()) return withOrientationSegment(std::move(out), insertAt, orientation);
    }
  }
}

std::string stripPNG(std::string_view d) {
  if (!d.starts_with(pngSignature)) throw malformed();
  std::string out(pngSignature);
  out.reserve(d.size());
  int orientation = 1;
  size_t insertAt = 0;
  bool sawIHDR = false;
  size_t pos = pngSignature.size();
  for (;;) {
    // Length, type and CRC take 12 bytes even in an empty chunk. Input that ends before IEND fails
    // here too.
    if (d.size() - pos < 12) throw malformed();
    const uint64_t length = be32(d, pos);
    // Compared by subtraction, which can't wrap because 12 bytes are known to remain.
    if (length > d.size() - pos - 12) throw malformed();
    const std::string_view type = d.substr(pos + 4, 4);
    const std::string_view chunk = d.substr(pos, static_cast<size_t>(length) + 12);
    pos += chunk.size();
    if (std::find(droppedPNGChunks.begin(), droppedPNGChunks.end(), type) != droppedPNGChunks.end()) {
      if (type == "eXIf") {
        if (int o = exifOrientation(chunk.substr(8, static_cast<size_t>(length))); o != 0) orientation = o;
      }
      continue;
    }
    // Kept chunks are copied whole, so their CRCs stay valid.
    out.append(chunk);
    if (type == "IHDR") {
      // The new eXIf chunk goes directly behind IHDR, ahead of the image data.
      insertAt = out.size();
      sawIHDR = true;
    }
    if (type == "IEND") return withPNGOrientation(std::move(out), insertAt, sawIHDR, orientation);
  }
}

std::string stripWebP(std::string_view d) {
  if (d.size() < 12 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") throw malformed();
  // The RIFF size leaves out the first 8 bytes; anything past that end is ignored.
  const uint64_t riffSize = le32(d, 4);
  if (riffSize < 4 || riffSize + 8 > d.size()) throw malformed();
  const uint64_t end = riffSize + 8;
  std::string chunks;
  chunks.reserve(static_cast<size_t>(end));
  std::string_view firstType;
  int orientation = 1;
  uint64_t pos = 12;
  while (pos < end) {
    if (pos + 8 > end) throw malformed();
    const std::string_view type = d.substr(static_cast<size_t>(pos), 4);
    const uint64_t n = le32(d, static_cast<size_t>(pos) + 4);
    // Chunks are padded to an even size, though the size field holds the unpadded one: n = 5 takes
    // 6 bytes.
    const uint64_t padded = n + (n & 1);
    if (pos + 8 + padded > end) throw malformed();
    const std::string_view payload = d.substr(static_cast<size_t>(pos) + 8, static_cast<size_t>(n));
    const std::string_view whole = d.substr(static_cast<size_t>(pos), static_cast<size_t>(8 + padded));
    pos += 8 + padded;
    if (type == "EXIF") {
      if (int o = exifOrientation(payload); o != 0) orientation = o;
      continue;
    }
    if (type == "XMP ") continue;
    if (firstType.empty()) firstType = type;
    chunks.append(whole);
  }
  if (chunks.empty()) throw malformed();
  // Only the extended layout has flags announcing metadata, so only there are they corrected and
  // an EXIF chunk added.
  if (firstType == "VP8X") {
    // The flags byte is the first byte of the first payload.
    if (le32(chunks, 4) < 1) throw malformed();
    unsigned char flags = static_cast<unsigned char>(chunks[8]);
    // Clears the Exif (0x08) and XMP (0x04) bits, as both chunks were dropped; the Exif bit
    // returns with the new block.
    flags &= static_cast<unsigned char>(~0x0C);
    if (orientation >= 2) {
      flags |= 0x08;
      // The size 26 is little-endian here and even, so no padding byte is needed.
      chunks.append("EXIF\x1a\0\0\0", 8);
      chunks.append(orientationBlock(orientation));
    }
    chunks[8] = static_cast<char>(flags);
  }
  std::string out = "RIFF";
  // The size is computed afresh because chunks were dropped or added; the 4 is for "WEBP".
  putLE32(out, static_cast<uint32_t>(4 + chunks.size()));
  out.append("WEBP");
  out.append(chunks);
  return out;
}

// The content type must match exactly; content of another type comes back as an unchanged copy.
std::string MetadataStripper::Strip(std::string_view contentType, std::string_view content) {
  if (contentType == "image/jpeg") return stripJPEG(content);
  if (contentType == "image/png") return stripPNG(content);
  if (contentType == "image/webp") return stripWebP(content);
  return std::string(content);
}

}  // namespace kestrune::infrastructure::imaging
