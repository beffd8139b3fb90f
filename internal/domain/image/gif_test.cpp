/*
 * Runs IsAnimatedGIF over GIFs that giflib encodes in memory, and over cut, altered and foreign
 * bytes, checking its answer or the kind of error it throws. encodeGIF builds a file from a
 * gifSpec, and animated keeps the detector's answer apart from a thrown error. Cuts at exact
 * offsets show where reading stops; they count on the file ending in a one-byte trailer.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/domain/image/image.h"

namespace kestrune::domain::image {
namespace {

// What encodeGIF puts into the file. The tests fill it by position, so the field order matters:
// {1, false, true, true} is one frame with no global table, a local table and extensions.
struct gifSpec {
  int frames = 1;
  bool globalColours = true;
  bool localColours = false;
  bool extensions = false;  // a graphic control, a comment and a looping block before each frame
};

// Encodes a small real GIF with the system's GIF library.
std::string encodeGIF(const gifSpec& spec) {
  std::string out;
  int err = 0;
  // giflib passes its output to the callback in pieces. The string travels as UserData, and
  // returning len reports the whole piece as written.
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int len) -> int {
        static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), len);
        return len;
      },
      &err);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  // giflib wants a power of two here. Four colours take 3 * 4 = 12 bytes, which the detector has
  // to step over.
  GifColorType colours[4] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // Selects the GIF89a signature, the version that defines extension blocks.
  EGifSetGifVersion(gif, true);
  // Once ok is false no further block is written, but the file and the map are still released
  // before the throw.
  bool ok = EGifPutScreenDesc(gif, 2, 2, 2, 0, spec.globalColours ? map : nullptr) == GIF_OK;
  for (int f = 0; ok && f < spec.frames; ++f) {
    if (spec.extensions) {
      const unsigned char control[4] = {0x04, 10, 0, 0};
      ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK;
      ok = ok && EGifPutComment(gif, "frame comment") == GIF_OK;
      const unsigned char loop[3] = {1, 0, 0};
      // Written in parts because this extension has two sub-blocks, of 11 and 3 bytes, before the
      // zero that ends it.
      ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK;
      ok = ok && EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK;
      ok = ok && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK;
      ok = ok && EGifPutExtensionTrailer(gif) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, 2, 2, false, spec.localColours ? map : nullptr) == GIF_OK;
    // The remainder keeps the colour index inside the four-entry table for any frame count.
    GifPixelType row[2] = {static_cast<GifPixelType>(f % 4), 1};
    ok = ok && EGifPutLine(gif, row, 2) == GIF_OK && EGifPutLine(gif, row, 2) == GIF_OK;
  }
  // Closing writes the trailer, so out is complete only after this call.
  EGifCloseFile(gif, &err);
  // The descriptor calls copy the map, so this one is still owned here.
  GifFreeMapObject(map);
  if (!ok) throw std::runtime_error("encoding the GIF failed");
  return out;
}

// Returns the thrown error, or nothing on success. After an error, result keeps the value it had
// before.
std::optional<errors::Error> animated(const std::string& bytes, bool& result) {
  std::istringstream in(bytes);
  try {
    result = IsAnimatedGIF(in);
    return std::nullopt;
  } catch (const errors::Error& e) {
    return e;
  }
}

TEST(ImageIsAnimatedGIF, RealFiles) {
  struct Case {
    std::string name;
    gifSpec spec;
    bool animated;
  };
  const std::vector<Case> cases = {
      {"one frame", {1, true, false, false}, false},
      {"one frame with extensions", {1, true, false, true}, false},
      {"one frame with a local colour table only", {1, false, true, true}, false},
      {"two frames", {2, true, false, false}, true},
      {"three frames with extensions and local tables", {3, true, true, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the wrong answer, so a result that was never set cannot pass.
    bool result = !c.animated;
    auto err = animated(encodeGIF(c.spec), result);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(result, c.animated);
  }
}

TEST(ImageIsAnimatedGIF, StopsAtTheSecondDescriptor) {
  const gifSpec one{1, true, true, false};
  const gifSpec two{2, true, true, false};
  std::string single = encodeGIF(one);
  std::string twice = encodeGIF(two);
  // The second frame starts where the single-frame file has its trailer.
  ASSERT_EQ(twice.substr(0, single.size() - 1), single.substr(0, single.size() - 1));
  // The comma is 0x2C, the image separator.
  ASSERT_EQ(twice[single.size() - 1], ',');
  bool result = false;
  // The cut leaves the second separator as the last byte, so a true answer shows that nothing
  // after it is read.
  auto err = animated(twice.substr(0, single.size()), result);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(result);
}

TEST(ImageIsAnimatedGIF, FailuresAreErrors) {
  std::string gif = encodeGIF({1, true, false, true});
  std::string otherVersion = gif;
  otherVersion.replace(3, 3, "XYZ");
  bool result = true;
  ASSERT_FALSE(animated(otherVersion, result));  // the version is not checked
  EXPECT_FALSE(result);

  struct Case {
    std::string name;
    std::string bytes;
    bool notGIF;  // errNotGIF rather than a read error
  };
  // A wrong signature or block byte gives errNotGIF, early ends give read errors. "GIF8" holds 4
  // of the 6 header bytes, and a cut at 9 leaves 3 of the 7 screen descriptor bytes. The PNG bytes
  // need their explicit length of 16 because they contain zeros.
  const std::vector<Case> cases = {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), true},
      {"empty", "", false},
      {"cut inside the header", "GIF8", false},
      {"cut inside the screen descriptor", gif.substr(0, 9), false},
      {"cut before the trailer", gif.substr(0, gif.size() - 1), false},
      {"cut inside the image data", gif.substr(0, gif.size() - 4), false},
      {"unknown block", gif.substr(0, gif.size() - 1) + "X", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool r = true;
    auto err = animated(c.bytes, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err == errNotGIF, c.notGIF) << err->Text();
    EXPECT_FALSE(err->Text().empty());
  }
}

}  // namespace
}  // namespace kestrune::domain::image
