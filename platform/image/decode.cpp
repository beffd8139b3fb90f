// The four decoders. Each reads its header first and checks the declared
// size against the caller's pixel limit before it allocates pixels; the
// pixel buffer is sized from the header once and never grows, so a file that
// lies about its size fails instead of costing memory.
//
// libpng and libjpeg report errors through longjmp: each decoder keeps its
// state in one heap object that outlives the jump and has no C++ object
// constructed between setjmp and the library calls.
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/image/image.h"
#include "platform/image/internal.h"

namespace kestrune::platform::image {

const errors::Error ErrFormat = errors::New("image: unknown format");
const errors::Error ErrTooManyPixels = errors::New("image: declared size exceeds the pixel limit");

namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void checkPixels(int64_t width, int64_t height, const DecodeOptions& options) {
  if (width <= 0 || height <= 0) throw errors::New("image: zero-sized image");
  // Width and height are at most 2^32 each here, so the product fits.
  if (options.MaxPixels > 0 && width * height > options.MaxPixels) throw ErrTooManyPixels;
}

// ---- PNG ----

struct pngState {
  std::string_view data;
  size_t offset = 0;
  char message[256] = {};
  std::vector<png_bytep> rows;
  bool tooLarge = false;
  bool straightAlpha = false;
  std::jmp_buf jump;
};

// Rows decoded per call: about 128 KB of a 2048-pixel-wide image.
constexpr png_uint_32 kPNGBand = 16;

void pngRead(png_structp png, png_bytep out, size_t length) {
  auto* s = static_cast<pngState*>(png_get_io_ptr(png));
  if (s->data.size() - s->offset < length) png_error(png, "unexpected EOF");
  std::memcpy(out, s->data.data() + s->offset, length);
  s->offset += length;
}

void pngError(png_structp png, png_const_charp message) {
  auto* s = static_cast<pngState*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "png: %s", message);
  std::longjmp(s->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

Size pngSize(std::string_view data);

Decoded decodePNG(std::string_view data, const DecodeOptions& options) {
  // The header alone decides the size check, before libpng reads further.
  Size declared = pngSize(data);
  checkPixels(declared.Width, declared.Height, options);
  auto state = std::make_unique<pngState>();
  state->data = data;
  auto out = std::make_unique<Decoded>();
  out->Format = "png";
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), pngError, pngWarning);
  if (png == nullptr) throw errors::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw errors::New("png: out of memory");
  }
  if (setjmp(state->jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw errors::New(state->message);
  }
  png_set_read_fn(png, state.get(), pngRead);
  // Ancillary chunks are not needed for pixels; bound what libpng may buffer
  // for the ones it still reads.
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (options.MaxPixels > 0 && int64_t{width} * int64_t{height} > options.MaxPixels) {
    state->tooLarge = true;
  } else {
    // Only alpha in the file, or a transparent colour, needs premultiplying.
    png_byte colourType = png_get_color_type(png, info);
    state->straightAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "unsupported pixel layout");
    out->Image = RGBA(width, height);
    state->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) state->rows[y] = out->Image.At(0, y);
    if (passes > 1) {
      png_read_image(png, state->rows.data());
      if (state->straightAlpha) premultiply(out->Image);
    } else {
      // A band of rows at a time, premultiplied while it is still in cache.
      for (png_uint_32 y = 0; y < height; y += kPNGBand) {
        png_uint_32 n = std::min(kPNGBand, height - y);
        png_read_rows(png, state->rows.data() + y, nullptr, n);
        if (state->straightAlpha) premultiply(state->rows[y], size_t{n} * width);
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (state->tooLarge) throw ErrTooManyPixels;
  return std::move(*out);
}

Size pngSize(std::string_view data) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (data.size() < 24) throw errors::New("png: unexpected EOF");
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  if (std::memcmp(p + 12, "IHDR", 4) != 0) throw errors::New("png: invalid format: missing IHDR");
  Size s{bigEndian32(p + 16), bigEndian32(p + 20)};
  if (s.Width == 0 || s.Height == 0 || s.Width > 0x7fffffff || s.Height > 0x7fffffff) {
    throw errors::New("png: invalid format: invalid image size");
  }
  return s;
}

// ---- JPEG ----

struct jpegState {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 8] = {};
};

void jpegExit(j_common_ptr cinfo) {
  auto* s = reinterpret_cast<jpegState*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  std::snprintf(s->message, sizeof s->message, "jpeg: %s", text);
  std::longjmp(s->jump, 1);
}

// A file that ends early is an error, not a picture padded with grey.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    auto* s = reinterpret_cast<jpegState*>(cinfo->err);
    std::snprintf(s->message, sizeof s->message, "unexpected EOF");
    std::longjmp(s->jump, 1);
  }
}

// Rows asked of the decoder per call: more than an MCU row ever holds.
constexpr unsigned kJPEGBand = 32;

// The smallest scale that keeps both sides at least the minimum, of the ones
// libjpeg-turbo has vector code for (1/8, 1/4, 1/2), else the full size. The
// others run plain C inverse transforms: 3/8 decodes slower than 1/2, and
// 5/8 to 7/8 slower than the full size.
unsigned jpegScale(unsigned width, unsigned height, Size minimum) {
  if (minimum.Width <= 0 && minimum.Height <= 0) return 8;
  for (unsigned n : {1u, 2u, 4u}) {
    int64_t w = (int64_t{width} * n + 7) / 8;
    int64_t h = (int64_t{height} * n + 7) / 8;
    if (w >= minimum.Width && h >= minimum.Height) return n;
  }
  return 8;
}

struct jpegDecompress {
  jpeg_decompress_struct cinfo;
  jpegState err;
  ~jpegDecompress() { jpeg_destroy_decompress(&cinfo); }
};

// With headerOnly, stops after the header and only fills declared.
Decoded decodeJPEG(std::string_view data, const DecodeOptions& options, bool headerOnly, Size* declared) {
  auto d = std::make_unique<jpegDecompress>();
  auto out = std::make_unique<Decoded>();
  out->Format = "jpeg";
  std::vector<uint8_t> cmykRow;
  d->cinfo.err = jpeg_std_error(&d->err.manager);
  d->err.manager.error_exit = jpegExit;
  d->err.manager.emit_message = jpegMessage;
  jpeg_create_decompress(&d->cinfo);
  bool tooLarge = false;
  if (setjmp(d->err.jump) != 0) throw errors::New(d->err.message);
  jpeg_mem_src(&d->cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&d->cinfo, TRUE);
  unsigned width = d->cinfo.image_width;
  unsigned height = d->cinfo.image_height;
  if (declared != nullptr) *declared = Size{width, height};
  if (headerOnly) return {};
  if (width == 0 || height == 0) {
    std::snprintf(d->err.message, sizeof d->err.message, "jpeg: zero-sized image");
    std::longjmp(d->err.jump, 1);
  }
  if (options.MaxPixels > 0 && int64_t{width} * int64_t{height} > options.MaxPixels) {
    tooLarge = true;
  } else {
    bool cmyk = d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK;
    d->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    d->cinfo.scale_num = jpegScale(width, height, options.MinJPEGSize);
    d->cinfo.scale_denom = 8;
    jpeg_start_decompress(&d->cinfo);
    unsigned ow = d->cinfo.output_width;
    unsigned oh = d->cinfo.output_height;
    out->Image = RGBA(ow, oh);
    if (cmyk) cmykRow.resize(size_t{ow} * 4);
    // Adobe writes CMYK inverted; others store it as printed.
    bool inverted = d->cinfo.saw_Adobe_marker;
    while (d->cinfo.output_scanline < oh) {
      unsigned y = d->cinfo.output_scanline;
      if (!cmyk) {
        // Straight into the image, as many rows per call as the decoder
        // has ready.
        JSAMPROW rows[kJPEGBand];
        unsigned n = std::min(kJPEGBand, oh - y);
        for (unsigned i = 0; i < n; ++i) rows[i] = out->Image.At(0, y + i);
        jpeg_read_scanlines(&d->cinfo, rows, n);
        continue;
      }
      JSAMPROW row = cmykRow.data();
      jpeg_read_scanlines(&d->cinfo, &row, 1);
      uint8_t* px = out->Image.At(0, y);
      for (unsigned x = 0; x < ow; ++x) {
        unsigned c = cmykRow[x * 4], m = cmykRow[x * 4 + 1], ye = cmykRow[x * 4 + 2], k = cmykRow[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
        px[x * 4] = static_cast<uint8_t>((c * k + 127) / 255);
        px[x * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
        px[x * 4 + 2] = static_cast<uint8_t>((ye * k + 127) / 255);
        px[x * 4 + 3] = 255;
      }
    }
    jpeg_finish_decompress(&d->cinfo);
  }
  if (tooLarge) throw ErrTooManyPixels;
  return std::move(*out);
}

// ---- GIF ----

struct gifSource {
  std::string_view data;
  size_t offset = 0;
};

int gifRead(GifFileType* gif, GifByteType* out, int length) {
  auto* s = static_cast<gifSource*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(length), s->data.size() - s->offset);
  std::memcpy(out, s->data.data() + s->offset, n);
  s->offset += n;
  return static_cast<int>(n);
}

struct gifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

[[noreturn]] void gifFail(int code) {
  const char* text = GifErrorString(code);
  throw errors::New(std::string("gif: ") + (text != nullptr ? text : "decode failed"));
}

// The first frame, on a canvas of the frame's own size (its offset on the
// logical screen plays no part in what is drawn).
Decoded decodeGIF(std::string_view data, const DecodeOptions& options) {
  gifSource source{data};
  int err = 0;
  std::unique_ptr<GifFileType, gifCloser> gif(DGifOpen(&source, gifRead, &err));
  if (!gif) gifFail(err);
  checkPixels(gif->SWidth, gif->SHeight, options);
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) gifFail(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) throw errors::New("gif: no frames");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) gifFail(gif->Error);
      bool first = true;
      while (block != nullptr) {
        if (first && code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4 && (block[1] & 0x01) != 0) {
          transparent = block[4];
        }
        first = false;
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) gifFail(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) gifFail(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0 ||
        int64_t{desc.Left} + desc.Width > gif->SWidth || int64_t{desc.Top} + desc.Height > gif->SHeight) {
      throw errors::New("gif: frame bounds larger than image bounds");
    }
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) throw errors::New("gif: no color table");
    int width = desc.Width, height = desc.Height;
    std::vector<GifPixelType> indices(static_cast<size_t>(width) * height);
    auto readRow = [&](int y) {
      if (DGifGetLine(gif.get(), indices.data() + static_cast<size_t>(y) * width, width) == GIF_ERROR) {
        gifFail(gif->Error);
      }
    };
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < height; y += kStep[pass]) readRow(y);
      }
    } else {
      for (int y = 0; y < height; ++y) readRow(y);
    }
    Decoded out;
    out.Format = "gif";
    out.Image = RGBA(width, height);
    for (size_t i = 0; i < indices.size(); ++i) {
      int index = indices[i];
      uint8_t* px = out.Image.Pix.data() + i * 4;
      if (index == transparent) continue;  // stays transparent
      if (index >= map->ColorCount) throw errors::New("gif: invalid pixel value");
      const GifColorType& c = map->Colors[index];
      px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
    }
    return out;
  }
}

Size gifSize(std::string_view data) {
  if (data.size() < 10) throw errors::New("gif: unexpected EOF");
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  return Size{p[6] | p[7] << 8, p[8] | p[9] << 8};
}

// ---- WebP ----

Size webpSize(std::string_view data, WebPBitstreamFeatures* features) {
  WebPBitstreamFeatures local;
  if (features == nullptr) features = &local;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), features) != VP8_STATUS_OK) {
    throw errors::New("webp: invalid format");
  }
  return Size{features->width, features->height};
}

Decoded decodeWebP(std::string_view data, const DecodeOptions& options) {
  WebPBitstreamFeatures features;
  Size s = webpSize(data, &features);
  if (features.has_animation) throw errors::New("webp: animated images are not supported");
  checkPixels(s.Width, s.Height, options);
  Decoded out;
  out.Format = "webp";
  out.Image = RGBA(s.Width, s.Height);
  if (WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.Image.Pix.data(),
                         out.Image.Pix.size(), static_cast<int>(s.Width * 4)) == nullptr) {
    throw errors::New("webp: invalid format");
  }
  premultiply(out.Image);
  return out;
}

}  // namespace

std::string_view Sniff(std::string_view data) {
  if (data.starts_with(kPNGSignature)) return "png";
  if (data.starts_with("\xff\xd8")) return "jpeg";
  if (data.size() >= 6 && data.starts_with("GIF8") && (data[4] == '7' || data[4] == '9') && data[5] == 'a') {
    return "gif";
  }
  if (data.size() >= 15 && data.starts_with("RIFF") && data.substr(8, 7) == "WEBPVP8") return "webp";
  return {};
}

Size DeclaredSize(std::string_view data) {
  std::string_view format = Sniff(data);
  if (format == "png") return pngSize(data);
  if (format == "gif") return gifSize(data);
  if (format == "webp") return webpSize(data, nullptr);
  if (format == "jpeg") {
    Size s;
    decodeJPEG(data, {}, true, &s);
    return s;
  }
  throw ErrFormat;
}

Decoded Decode(std::string_view data, const DecodeOptions& options) {
  std::string_view format = Sniff(data);
  if (format == "png") return decodePNG(data, options);
  if (format == "jpeg") return decodeJPEG(data, options, false, nullptr);
  if (format == "gif") return decodeGIF(data, options);
  if (format == "webp") return decodeWebP(data, options);
  throw ErrFormat;
}

}  // namespace kestrune::platform::image
