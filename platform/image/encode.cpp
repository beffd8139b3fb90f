// The three encoders. Each takes the premultiplied canvas and writes a
// complete file into memory; none writes metadata.
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "platform/image/image.h"
#include "platform/image/internal.h"

namespace kestrune::platform::image {

namespace {

// Holds all that one JPEG encode must release, so the destructor cleans up whether EncodeJPEG
// returns or throws. buffer starts null so that jpeg_mem_dest allocates it with malloc, which is
// why it is released with free.
struct jpegEncodeState {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 8] = {};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~jpegEncodeState() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

// libjpeg requires error_exit not to return, and the default one ends the process. This one saves
// the text and jumps back to the setjmp in EncodeJPEG, so the exception is thrown from a C++ frame
// and not through the C library.
void jpegEncodeExit(j_common_ptr cinfo) {
  auto* s = reinterpret_cast<jpegEncodeState*>(cinfo->client_data);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  std::snprintf(s->message, sizeof s->message, "jpeg: %s", text);
  std::longjmp(s->jump, 1);
}

// The strings and vectors live here, outside the frame that calls setjmp, so a longjmp skips none
// of their destructors and they stay readable afterwards.
struct pngEncodeState {
  std::string out;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  char message[256] = {};
  std::jmp_buf jump;
};

void pngWrite(png_structp png, png_bytep data, size_t length) {
  static_cast<pngEncodeState*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}

// Appending to a string leaves nothing to flush, but passing null would select libpng's default,
// which treats the io pointer as a FILE.
void pngFlush(png_structp) {}

void pngEncodeError(png_structp png, png_const_charp message) {
  auto* s = static_cast<pngEncodeState*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "png: %s", message);
  std::longjmp(s->jump, 1);
}

void pngEncodeWarning(png_structp, png_const_charp) {}

// A non-zero result tells libwebp to carry on; zero would abort the encode.
int webpWrite(const uint8_t* data, size_t size, const WebPPicture* picture) {
  static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
  return 1;
}

}  // namespace

std::string EncodeJPEG(const RGBA& img, int quality) {
  auto s = std::make_unique<jpegEncodeState>();
  s->cinfo.err = jpeg_std_error(&s->manager);
  s->manager.error_exit = jpegEncodeExit;
  // Set before jpeg_create_compress, which clears the struct but keeps err and client_data.
  s->cinfo.client_data = s.get();
  jpeg_create_compress(&s->cinfo);
  if (setjmp(s->jump) != 0) throw errors::New(s->message);
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = static_cast<JDIMENSION>(img.Width);
  s->cinfo.image_height = static_cast<JDIMENSION>(img.Height);
  s->cinfo.input_components = 4;
  // The fourth byte is skipped as padding, so canvas rows go in without repacking.
  // jpeg_set_defaults reads this field, so it must be set first.
  s->cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&s->cinfo);
  // Follows jpeg_set_defaults, which sets a quality of its own. Out-of-range values are clamped: 0
  // becomes 1 and 250 becomes 100.
  jpeg_set_quality(&s->cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.At(0, s->cinfo.next_scanline));
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  // buffer and size are final only after this call; the return then copies the bytes because the
  // destructor frees buffer.
  jpeg_finish_compress(&s->cinfo);
  return std::string(reinterpret_cast<const char*>(s->buffer), s->size);
}

std::string EncodePNG(const RGBA& img) {
  auto s = std::make_unique<pngEncodeState>();
  bool opaque = img.Opaque();
  s->pixels = unpremultiplied(img);
  if (opaque) {
    // RGB: drop every fourth byte in place.
    size_t n = static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height);
    // Going forwards is essential: each write lands at or before its read, so no unread byte is
    // lost. Pixel 2, for example, moves from bytes 8-10 to bytes 6-8.
    for (size_t i = 0; i < n; ++i) {
      s->pixels[i * 3] = s->pixels[i * 4];
      s->pixels[i * 3 + 1] = s->pixels[i * 4 + 1];
      s->pixels[i * 3 + 2] = s->pixels[i * 4 + 2];
    }
  }
  size_t stride = static_cast<size_t>(img.Width) * (opaque ? 3 : 4);
  s->rows.resize(static_cast<size_t>(img.Height));
  // The rows point into pixels, which must not be resized until the image is written.
  for (int64_t y = 0; y < img.Height; ++y) s->rows[y] = s->pixels.data() + static_cast<size_t>(y) * stride;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s.get(), pngEncodeError, pngEncodeWarning);
  if (png == nullptr) throw errors::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  // png and info are assigned before setjmp and not changed until cleanup, so both still hold
  // defined values after a jump.
  if (setjmp(s->jump) != 0) {
    png_destroy_write_struct(&png, &info);
    throw errors::New(s->message);
  }
  // Raised only now because png_error jumps to the handler above, which also frees png.
  if (info == nullptr) png_error(png, "out of memory");
  png_set_write_fn(png, s.get(), pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.Width), static_cast<png_uint_32>(img.Height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, s->rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(s->out);
}

std::string EncodeWebP(const RGBA& img, int quality) {
  static const errors::Error errEncode = errors::New("webp: encode failed");
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw errEncode;
  config.quality = static_cast<float>(std::clamp(quality, 1, 100));
  config.method = 0;
  config.exact = 0;
  if (!WebPValidateConfig(&config)) throw errEncode;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw errEncode;
  // Lossy WebP is YUV: importing straight into it skips the ARGB copy the
  // encoder would otherwise make and convert later, with the same result.
  picture.use_argb = 0;
  picture.width = static_cast<int>(img.Width);
  picture.height = static_cast<int>(img.Height);
  std::string out;
  struct pictureFree {
    void operator()(WebPPicture* p) const { WebPPictureFree(p); }
  };
  // Releases the planes libwebp allocates inside the picture, on return or throw; the struct
  // itself stays on the stack.
  std::unique_ptr<WebPPicture, pictureFree> owned(&picture);
  int stride = static_cast<int>(img.Width * 4);
  if (img.Opaque()) {
    // Premultiplied and straight are the same when nothing is transparent,
    // and without alpha the encoder writes no alpha plane.
    if (!WebPPictureImportRGBX(&picture, img.Pix.data(), stride)) throw errEncode;
  } else {
    // WebP expects straight alpha. The import converts into the picture's own planes, so this copy
    // can end with the block.
    std::vector<uint8_t> pixels = unpremultiplied(img);
    if (!WebPPictureImportRGBA(&picture, pixels.data(), stride)) throw errEncode;
  }
  picture.writer = webpWrite;
  picture.custom_ptr = &out;
  if (!WebPEncode(&config, &picture)) throw errEncode;
  return out;
}

}  // namespace kestrune::platform::image
