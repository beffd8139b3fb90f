// Animated GIF detection: walks the block structure without decoding any
// pixels and stops at the second image descriptor.
#include <array>

#include "internal/domain/image/image.h"

namespace kestrune::domain::image {

namespace {

const errors::Error errEOF = errors::New("EOF");
const errors::Error errUnexpectedEOF = errors::New("unexpected EOF");
const errors::Error errReadFailed = errors::New("read failed");

constexpr unsigned char kExtensionIntroducer = 0x21;
constexpr unsigned char kImageSeparator = 0x2C;
constexpr unsigned char kTrailer = 0x3B;

class blockReader {
 public:
  explicit blockReader(std::istream& in) : in_(in) {}

  // Reads exactly n bytes: EOF when none could be read, unexpected EOF when
  // only some.
  void readFull(unsigned char* buf, size_t n) {
    in_.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    size_t got = static_cast<size_t>(in_.gcount());
    if (got == n) return;
    if (in_.bad()) throw errReadFailed;
    throw got == 0 ? errEOF : errUnexpectedEOF;
  }

  unsigned char readByte() {
    int c = in_.get();
    if (c == std::char_traits<char>::eof()) {
      if (in_.bad()) throw errReadFailed;
      throw errEOF;
    }
    return static_cast<unsigned char>(c);
  }

  void discard(size_t n) {
    if (n == 0) return;
    in_.ignore(static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in_.gcount()) == n) return;
    if (in_.bad()) throw errReadFailed;
    throw errEOF;
  }

  // A colour table follows when bit 7 of the packed byte is set.
  void skipColourTable(unsigned char packed) {
    if (packed & 0x80) discard(3u << ((packed & 0x07) + 1));
  }

  void skipSubBlocks() {
    for (unsigned char size = readByte(); size != 0; size = readByte()) discard(size);
  }

 private:
  std::istream& in_;
};

}  // namespace

bool IsAnimatedGIF(std::istream& in) {
  blockReader r(in);
  std::array<unsigned char, 6> header{};
  r.readFull(header.data(), header.size());
  if (header[0] != 'G' || header[1] != 'I' || header[2] != 'F') throw errNotGIF;

  std::array<unsigned char, 7> screen{};
  r.readFull(screen.data(), screen.size());
  r.skipColourTable(screen[4]);

  int images = 0;
  for (;;) {
    switch (r.readByte()) {
      case kExtensionIntroducer:
        r.readByte();  // label
        r.skipSubBlocks();
        break;
      case kImageSeparator: {
        if (++images == 2) return true;
        std::array<unsigned char, 9> descriptor{};
        r.readFull(descriptor.data(), descriptor.size());
        r.skipColourTable(descriptor[8]);
        r.readByte();  // LZW minimum code size
        r.skipSubBlocks();
        break;
      }
      case kTrailer:
        return false;
      default:
        throw errNotGIF;
    }
  }
}

}  // namespace kestrune::domain::image
