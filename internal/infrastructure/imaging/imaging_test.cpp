/*
 * Builds small JPEG, PNG, WebP and GIF files as byte strings and checks the header reader, the
 * metadata stripper and the SVG root check against exact results. Big-endian and little-endian
 * number helpers feed the segment and chunk builders, and one 26-byte TIFF block serves as the
 * EXIF content of the three strippable formats, both in inputs and in expected outputs. Damaged
 * input to the three strip functions goes through a shared helper that demands both error kinds at
 * once. Files from the testdata directory then cover real images, first whole, then cut short or
 * with one byte changed.
 */
#include "internal/infrastructure/imaging/imaging.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/fsutil/fsutil.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::imaging {
namespace {

namespace errors = platform::errors;
namespace image = domain::image;
using namespace std::string_literals;

std::string fixture(const std::string& name) {
  return platform::fsutil::ReadFile(testsupport::SourceDir() + "/internal/infrastructure/imaging/testdata/" + name);
}

// The search goes by length and does not stop at a zero byte, so a needle such as a TIFF block
// full of zeros is compared whole.
bool has(std::string_view data, std::string_view part) { return data.find(part) != std::string_view::npos; }

// The failure has to match both errors and carry their two texts joined by a newline. An exception
// of another type is not caught here and fails the calling test.
void expectMalformed(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, image::ErrImageNotReadable));
    EXPECT_TRUE(errors::Is(e, errMalformedContainer));
    EXPECT_EQ(e.Text(), "the image could not be read\nmalformed image container");
  }
}

// The braces make a string of exactly two chars, so zero bytes count: be16(8) is 00 08. Bits above
// the low 16 are dropped.
std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A TIFF block with one entry of the given type and value.
std::string tiff(uint32_t tag, uint32_t type, uint32_t value, bool little = false) {
  // Both byte orders give 26 bytes: 8 of header, 2 for the entry count, 12 for the entry and 4 for
  // the offset of the next directory, here 0 for none. The 16-bit value sits at the front of its
  // 4-byte field in either order, with the padding after it.
  if (little) {
    std::string t = "II\x2a\0"s + le32(8) + "\x01\0"s;
    t += std::string{static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(type), 0} + le32(1);
    t += std::string{static_cast<char>(value), static_cast<char>(value >> 8), 0, 0} + le32(0);
    return t;
  }
  return "MM\0\x2a"s + be32(8) + be16(1) + be16(tag) + be16(type) + be32(1) + be16(value) + be16(0) + be32(0);
}
// Tag 0x0112 is the orientation and type 3 a 16-bit SHORT. Values outside 1 to 8 can be passed
// too, to test that they are refused.
std::string orientationTIFF(uint32_t v) { return tiff(0x0112, 3, v); }

// A JPEG segment's length counts its own two bytes but not the marker, hence the + 2. Payloads
// must stay within 65533 bytes or the length wraps.
std::string seg(unsigned char code, const std::string& payload) {
  return "\xFF"s + static_cast<char>(code) + be16(static_cast<uint32_t>(payload.size() + 2)) + payload;
}
std::string exifSeg(uint32_t orientation) { return seg(0xE1, "Exif\0\0"s + orientationTIFF(orientation)); }
const std::string kSOI = "\xFF\xD8"s, kEOI = "\xFF\xD9"s;
const std::string kApp0 = seg(0xE0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s);
// The bytes after the scan header hold FF 00, an escaped data byte, and FF D3, a restart marker.
// Neither ends the scan, so the stripper must copy past both and not take them for the next
// segment.
const std::string kScan = seg(0xDA, "\x01\x01\0\0\x3f\0"s) + "\x12\xFF\x00\x34\xFF\xD3\x56"s;
// Declares 8 bits a sample, height 16, width 32 and one component.
const std::string kSOF = seg(0xC0, "\x08\0\x10\0\x20\x01\x01\x11\0"s);
// What the stripper writes ahead of the 26-byte TIFF block. The length 0x22 is 34: 2 for itself, 6
// for the Exif header and 26 for the block.
const std::string kNewApp1 = "\xFF\xE1\x00\x22"s + "Exif\0\0"s;

TEST(ExifOrientation, ReadsTheFirstDirectoryOnly) {
  struct row {
    const char* name;
    std::string payload;
    int want;
  };
  // The value 1 is reported as 1, distinct from 0 for none, while 0 and 9 lie outside the range.
  // The cut entry keeps 20 bytes: the entry starts at 10 and needs 12, so it is refused although
  // its value, at 18 and 19, is still there. A directory offset of 4 would point into the 8-byte
  // header.
  const row rows[] = {
      {"big-endian", orientationTIFF(6), 6},
      {"little-endian with header", "Exif\0\0"s + tiff(0x0112, 3, 8, true), 8},
      {"one is a value", orientationTIFF(1), 1},
      {"zero", orientationTIFF(0), 0},
      {"nine", orientationTIFF(9), 0},
      {"stored as LONG", tiff(0x0112, 4, 6), 0},
      {"other tag", tiff(0x0110, 3, 6), 0},
      {"cut entry", orientationTIFF(6).substr(0, 20), 0},
      {"bad magic", "MM\0\x2b"s + orientationTIFF(6).substr(4), 0},
      {"directory before 8", "MM\0\x2a"s + be32(4) + orientationTIFF(6).substr(8), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(exifOrientation(r.payload), r.want);
  }
}

TEST(StripJPEG, DropsMetadataAndWritesTheOrientationBack) {
  // APP2 is shared by several uses, so the identifier at the start of the payload decides: this
  // one is kept, and the FPXR segment with the same marker below is dropped.
  const std::string icc = seg(0xE2, "ICC_PROFILE\0\x01\x01profile"s);
  struct row {
    const char* name;
    std::string in;
    std::string want;
  };
  // Orientation 1 means upright, so no EXIF is written back for it. With two EXIF blocks the later
  // one counts, 8 over 3. Extra FF bytes before a marker shrink to one, and whatever follows EOI
  // is dropped. A file that ends inside its scan is still accepted, without an EOI being added.
  const row rows[] = {
      {"nothing but SOI and EOI", kSOI + kEOI, kSOI + kEOI},
      {"orientation after APP0", kSOI + kApp0 + exifSeg(6) + kSOF + kScan + kEOI,
       kSOI + kApp0 + kNewApp1 + orientationTIFF(6) + kSOF + kScan + kEOI},
      {"EXIF first", kSOI + exifSeg(6) + kApp0 + kSOF + kEOI,
       kSOI + kNewApp1 + orientationTIFF(6) + kApp0 + kSOF + kEOI},
      {"orientation one", kSOI + exifSeg(1) + kSOF + kEOI, kSOI + kSOF + kEOI},
      {"last block wins", kSOI + exifSeg(3) + exifSeg(8) + kEOI, kSOI + kNewApp1 + orientationTIFF(8) + kEOI},
      {"profiles and APP14 stay, others go",
       kSOI + icc + seg(0xE2, "FPXR\0stuff"s) + seg(0xEE, "Adobe\0\x64"s) + seg(0xFE, "comment") + seg(0xED, "IPTC") +
           seg(0xEF, "x") + seg(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"s) + kSOF + kEOI,
       kSOI + icc + seg(0xEE, "Adobe\0\x64"s) + kSOF + kEOI},
      {"fill bytes and bytes after EOI", kSOI + "\xFF\xFF"s + kSOF.substr(1) + kEOI + "trailing", kSOI + kSOF + kEOI},
      {"cut inside the scan", kSOI + kApp0 + exifSeg(6) + kSOF + kScan,
       kSOI + kApp0 + kNewApp1 + orientationTIFF(6) + kSOF + kScan},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(stripJPEG(r.in), r.want);
  }
  // In order: a marker without its code, another format's signature, a frame header with one of
  // its nine payload bytes, a byte other than FF where a marker is due, and a segment length of 1,
  // less than the two bytes of the length field itself.
  for (const std::string& bad : {"\xFF\xD8\xFF"s, "\x89PNG\r\n\x1a\n"s, kSOI + kApp0 + kSOF.substr(0, 5),
                                 kSOI + kApp0 + "\x00"s, kSOI + "\xFF\xE1\x00\x01"s + kEOI}) {
    expectMalformed([&] { stripJPEG(bad); });
  }
}

// The length counts the data alone, while the CRC covers type and data. A chunk is therefore 12
// bytes longer than its data.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(platform::crypto::CRC32(type + data));
}
const std::string kPNG = "\x89PNG\r\n\x1a\n"s;
// One pixel by one, 8 bits a channel, colour type 2 (RGB without alpha).
const std::string kIHDR = chunk("IHDR", be32(1) + be32(1) + "\x08\x02\0\0\0"s);
const std::string kIDAT = chunk("IDAT", "\x78\x9c\x63\x60\x60\x60\0\0\0\x04\0\x01"s);
const std::string kIEND = chunk("IEND", "");

TEST(StripPNG, DropsTextAndTimeAndWritesTheOrientationBack) {
  const std::string icc = chunk("iCCP", "p\0\0compressed"s);
  EXPECT_EQ(stripPNG(kPNG + kIHDR + icc + chunk("tEXt", "k\0v"s) + chunk("zTXt", "z") + chunk("iTXt", "i") +
                     chunk("tIME", "1234567") + kIDAT + kIEND),
            kPNG + kIHDR + icc + kIDAT + kIEND);
  // Bytes after IEND are dropped, and the EXIF chunk that returns holds just the orientation
  // entry.
  std::string out = stripPNG(kPNG + kIHDR + chunk("eXIf", orientationTIFF(8)) + kIDAT + kIEND + "after");
  EXPECT_EQ(out, kPNG + kIHDR + chunk("eXIf", orientationTIFF(8)) + kIDAT + kIEND);
  // The 38 bytes are the new eXIf chunk: 4 of length, 4 of type, 26 of TIFF block and 4 of CRC.
  EXPECT_EQ(out.size(), kPNG.size() + kIHDR.size() + 38 + kIDAT.size() + kIEND.size());
  // A chunk's CRC is copied, not checked.
  std::string badCRC = kIDAT;
  badCRC.back() ^= 1;
  EXPECT_EQ(stripPNG(kPNG + kIHDR + badCRC + kIEND), kPNG + kIHDR + badCRC + kIEND);

  // These lack an IEND, lack an IHDR, announce 1000 bytes where 5 follow, or start with another
  // signature.
  for (const std::string& bad : {kPNG + kIHDR + kIDAT, kPNG + chunk("eXIf", orientationTIFF(6)) + kIDAT + kIEND,
                                 kPNG + kIHDR + be32(1000) + "IDAT" + "short", "GIF89a"s}) {
    expectMalformed([&] { stripPNG(bad); });
  }
}

// RIFF chunks start at even offsets, so odd data gets a zero byte that the size does not count:
// "frame" is stored with size 5 and takes 14 bytes in all.
std::string rchunk(const std::string& type, const std::string& data) {
  return type + le32(static_cast<uint32_t>(data.size())) + data + (data.size() % 2 ? "\0"s : ""s);
}
// The RIFF size leaves out the first 8 bytes but includes the "WEBP" tag, hence 4 plus the body.
std::string riff(const std::string& body) {
  return "RIFF" + le32(static_cast<uint32_t>(4 + body.size())) + "WEBP" + body;
}

TEST(StripWebP, DropsEXIFAndXMPAndMendsTheFlags) {
  // The flags 0x2C are 0x20 for the profile, 0x08 for EXIF and 0x04 for XMP. They stand at index
  // 8, after the chunk's type and size. The six zero bytes are width and height less one, so a 1
  // by 1 canvas.
  const std::string vp8x = rchunk("VP8X", "\x2C\0\0\0"s + "\x00\x00\x00\x00\x00\x00"s);
  const std::string image = rchunk("VP8 ", "frame");
  const std::string icc = rchunk("ICCP", "profile");
  std::string out = stripWebP(riff(vp8x + icc + rchunk("EXIF", orientationTIFF(3)) + image + rchunk("XMP ", "<x/>")));
  std::string wantVP8X = vp8x;
  wantVP8X[8] = '\x28';  // XMP cleared, EXIF set again
  // The new EXIF chunk goes to the end, wherever the old one stood, and has no "Exif" header
  // before its 26 bytes. The RIFF size is computed anew.
  EXPECT_EQ(out, riff(wantVP8X + icc + image + "EXIF" + le32(26) + orientationTIFF(3)));

  // An upright orientation leaves nothing to write back, so the EXIF flag goes as well and 0x20
  // alone remains.
  out = stripWebP(riff(vp8x + image + rchunk("EXIF", orientationTIFF(1))) + "after the RIFF");
  wantVP8X[8] = '\x20';
  EXPECT_EQ(out, riff(wantVP8X + image));

  // The simple format has nowhere to keep an orientation.
  EXPECT_EQ(stripWebP(riff(image + rchunk("EXIF", orientationTIFF(6)))), riff(image));

  // Refused are a file with metadata but no picture, one cut after the 12-byte file header and the
  // 8-byte chunk header, one whose RIFF size reaches past its end, and a VP8X chunk too short to
  // hold flags.
  for (const std::string& bad : {riff(rchunk("EXIF", "e") + rchunk("XMP ", "x")), riff(image).substr(0, 20),
                                 "RIFF"s + le32(100) + "WEBP" + image, riff(rchunk("VP8X", ""))}) {
    expectMalformed([&] { stripWebP(bad); });
  }
}

TEST(MetadataStripper, CleansRealFilesAndKeepsProfilesAndOrientation) {
  MetadataStripper s;
  struct row {
    const char* file;
    const char* type;
    int orientation;
  };
  for (const row& r :
       {row{"photo.jpeg", "image/jpeg", 6}, row{"photo.png", "image/png", 8}, row{"photo.webp", "image/webp", 3}}) {
    SCOPED_TRACE(r.file);
    const std::string in = fixture(r.file);
    // Shows that the fixture holds what the checks below expect to be gone; without it they could
    // pass on a file that never had any metadata.
    ASSERT_TRUE(has(in, "MAKERNOTE SECRET"));
    const std::string out = s.Strip(r.type, in);
    EXPECT_FALSE(has(out, "MAKERNOTE SECRET"));
    EXPECT_FALSE(has(out, "GPS"));
    EXPECT_FALSE(has(out, "xmpmeta"));
    EXPECT_EQ(DecodeHeader(out).Format, DecodeHeader(in).Format);
    EXPECT_EQ(DecodeHeader(out).Width, DecodeHeader(in).Width);
    // The colour profile survives (the PNG keeps it compressed in iCCP).
    EXPECT_TRUE(has(out, r.type == std::string_view("image/png") ? "iCCP" : "KESTRUNE-TEST-ICC-PROFILE"));
    // The one orientation entry written back.
    EXPECT_TRUE(has(out, orientationTIFF(static_cast<uint32_t>(r.orientation))));
    // Stripping twice changes nothing more.
    EXPECT_EQ(s.Strip(r.type, out), out);
  }
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  EXPECT_EQ(s.Strip("image/svg+xml", svg), svg);
  // The content type is matched with its case, so this one counts as another type and the content
  // is never parsed. Parsed as JPEG, it would throw.
  EXPECT_EQ(s.Strip("image/JPEG", "not parsed"), "not parsed");
}

TEST(DecodeHeader, ReadsFormatAndSize) {
  struct row {
    const char* name;
    std::string data;
    const char* format;
    int64_t width, height;
  };
  // The screen is 2 by 3. The flag byte 0x80 announces a colour table of two entries, the six zero
  // bytes. With 13 bytes before the table and an 8-byte extension after it, the image descriptor
  // starts at offset 27.
  const std::string gif = "GIF89a\x02\0\x03\0\x80\0\0"s + std::string(6, '\0') + "\x21\xF9\x04\0\0\0\0\0"s +
                          "\x2C\0\0\0\0\x02\0\x03\0\0"s + "\x02\x02\x44\x01\0\x3B"s;
  // The lossless WebP packs width and height less one into 14 bits each, so 9 and 4 read as 10 by
  // 5.
  const row rows[] = {
      {"jpeg", fixture("photo.jpeg"), "jpeg", 64, 48},
      {"png", fixture("photo.png"), "png", 32, 24},
      {"webp extended", fixture("photo.webp"), "webp", 40, 30},
      {"webp lossless", riff(rchunk("VP8L", "\x2F"s + le32((9u) | (4u << 14)))), "webp", 10, 5},
      {"gif", gif, "gif", 2, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Header h = DecodeHeader(r.data);
    EXPECT_EQ(h.Format, r.format);
    EXPECT_EQ(h.Width, r.width);
    EXPECT_EQ(h.Height, r.height);
  }
  std::string frameOutside = gif;
  frameOutside[28] = '\x05';  // the frame's width, 5 on a screen 2 wide
  std::string badCRC = fixture("photo.png");
  // The IHDR checksum takes offsets 29 to 32: 8 of signature, 8 of length and type, 13 of data.
  // Reading the header verifies it, whereas stripping copies checksums as they are.
  badCRC[30] ^= 1;
  // The last input differs from a readable frame header only in its marker, C3 for lossless JPEG,
  // which is refused.
  for (const std::string& bad : {""s, "text"s, fixture("photo.jpeg").substr(0, 100), badCRC, frameOutside,
                                 kSOI + seg(0xC3, "\x08\0\x10\0\x20\x01\x01\x11\0"s) + kEOI}) {
    // The inner handler checks the kind of error and throws it on, since the macro needs to see an
    // exception leave the block.
    EXPECT_THROW(
        {
          try {
            DecodeHeader(bad);
          } catch (const errors::Error& e) {
            EXPECT_TRUE(errors::Is(e, image::ErrImageNotReadable));
            throw;
          }
        },
        errors::Error);
  }
}

TEST(CheckSvgRoot, AcceptsOnlyAnSvgFirstElement) {
  struct row {
    const char* name;
    std::string doc;
    bool ok;
  };
  // Entities are judged by their kind: internal ones pass, external ones are refused even when
  // declared as parameter entities. In the last row each entity repeats the one before ten times,
  // so ten characters in a become 100 million in h, and the document is refused although its root
  // is svg.
  const row rows[] = {
      {"plain", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\"/>", true},
      {"prefixed", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"></s:svg>", true},
      {"declaration, comment, doctype, text",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- made by hand -->\n"
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
       "<svg/>",
       true},
      {"internal entity as drawing tools write it",
       "<!DOCTYPE svg [<!ENTITY ns_svg \"http://www.w3.org/2000/svg\">]><svg xmlns=\"&ns_svg;\"/>", true},
      {"empty", "", false},
      {"only a comment", "<!-- nothing -->", false},
      {"other root", "<html><svg/></html>", false},
      {"other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><svg/>", false},
      {"broken before the root", "<!-- open <svg/>", false},
      {"external entity", "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg>&x;</svg>", false},
      {"parameter entity", "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"http://example.com/x.dtd\"> %p;]><svg/>", false},
      {"expanding entities",
       "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
       "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
       "<svg a=\"&h;\"/>",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.ok) {
      EXPECT_NO_THROW(CheckSvgRoot(r.doc));
      continue;
    }
    try {
      CheckSvgRoot(r.doc);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, image::ErrImageNotReadable)) << e.Text();
    }
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::imaging

namespace kestrune::infrastructure::imaging {
namespace {

// Every cut and every single flipped byte of the real files either works or
// fails with the image error: nothing is read outside the input (the
// sanitizers watch) and nothing else is thrown.
TEST(DamagedFiles, FailCleanly) {
  MetadataStripper s;
  struct row {
    const char* file;
    const char* type;
  };
  for (const row& r :
       {row{"photo.jpeg", "image/jpeg"}, row{"photo.png", "image/png"}, row{"photo.webp", "image/webp"}}) {
    SCOPED_TRACE(r.file);
    const std::string whole = fixture(r.file);
    auto attempt = [&](std::string_view data) {
      // Each call has its own try block, so a refusal by the stripper does not keep the header
      // reader from seeing the same bytes. Succeeding is fine too; an exception of another type
      // escapes and fails the test.
      for (const std::function<void()>& f : {std::function<void()>([&] { s.Strip(r.type, data); }),
                                             std::function<void()>([&] { DecodeHeader(data); })}) {
        try {
          f();
        } catch (const errors::Error& e) {
          EXPECT_TRUE(errors::Is(e, image::ErrImageNotReadable)) << e.Text();
        }
      }
    };
    for (size_t n = 0; n < whole.size(); ++n) attempt(std::string_view(whole).substr(0, n));
    // XOR with a nonzero constant changes the byte whatever it was. Each position copies and
    // parses the whole file, so the time grows with the square of its size and the fixtures need
    // to stay small.
    for (size_t i = 0; i < whole.size(); ++i) {
      std::string flipped = whole;
      flipped[i] = static_cast<char>(flipped[i] ^ 0xA5);
      attempt(flipped);
    }
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::imaging
