/*
 * Recognises PNG and TIFF data by its leading bytes, reports its dimensions and image count,
 * decodes the first image to 8-bit RGBA, and encodes such pixels as PNG. PNG work goes through
 * libspng, with a chunk walk of its own for what the header does not tell. TIFF work goes through
 * libtiff, which reads the caller's bytes by way of callbacks on a TIFFMemory; its error handler
 * sets a flag there that the callers check after their last library call. Unknown formats and
 * failures give an absent value.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/ImageCoding.hpp"

#include <spng.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vx {
namespace {

constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Caps what a broken or hostile file can make the decoders allocate on their own; the
// caller's pixel buffer is sized from checked dimensions.
constexpr size_t kChunkLimit = 64u << 20;
// libtiff applies this to each single allocation, not to their sum.
constexpr size_t kDecoderAllocationLimit = 256u << 20;

// PNG stores its integers big-endian. Each byte is widened first, so that shifting the top one by
// 24 cannot overflow a signed int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool isPNG(ByteSpan data) { return data.size() >= 8 && std::memcmp(data.data(), kPNGSignature, 8) == 0; }

// The byte order mark comes first, then the version in that order: 42 for classic TIFF, 43 for
// BigTIFF.
bool isTIFF(ByteSpan data) {
  if (data.size() < 4) return false;
  const uint8_t* p = data.data();
  return (p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
         (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43));
}

// Owns the context, which is null if creation failed; users must check it.
struct SpngContext {
  spng_ctx* ctx;
  explicit SpngContext(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngContext() {
    if (ctx) spng_ctx_free(ctx);
  }
  SpngContext(const SpngContext&) = delete;
  SpngContext& operator=(const SpngContext&) = delete;
};

// The limits must be set before anything reads a chunk. The context reads from the caller's bytes,
// so they must outlive it.
bool openPNG(SpngContext& png, ByteSpan data) {
  return png.ctx && spng_set_png_buffer(png.ctx, data.data(), data.size()) == 0 &&
         spng_set_chunk_limits(png.ctx, kChunkLimit, kChunkLimit) == 0;
}

// The header comes from the decoder, which validates it; the frame count and completeness
// from a walk over the chunks, since the decoder knows nothing of animation. An animation
// control chunk counts only ahead of the first image data, where it has its meaning.
std::optional<ImageSourceInfo> inspectPNG(ByteSpan data) {
  SpngContext png(0);
  spng_ihdr ihdr{};
  if (!openPNG(png, data) || spng_get_ihdr(png.ctx, &ihdr) != 0) return std::nullopt;
  ImageSourceInfo info{ImageType::png, 1, int64_t{ihdr.width}, int64_t{ihdr.height}, false};
  bool seenData = false;
  size_t at = 8;
  // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte checksum, so 12 is the
  // smallest. `at` starts after the signature; a 13-byte IHDR moves it from 8 to 33.
  while (data.size() - at >= 12) {
    uint32_t length = be32(&data[at]);
    const uint8_t* type = &data[at + 4];
    // A chunk that runs past the end stops the walk and leaves `complete` false. The check also
    // keeps `at` within the data.
    if (length > data.size() - at - 12) break;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      seenData = true;
    } else if (std::memcmp(type, "acTL", 4) == 0 && !seenData) {
      // The frame count is the chunk's first field; a control chunk of the wrong length gives a
      // count of 0.
      info.imageCount = length == 8 ? be32(&data[at + 8]) : 0;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      // Complete means that the end marker was reached and image data came before it.
      info.complete = seenData;
      break;
    }
    at += size_t{length} + 12;
  }
  return info;
}

std::optional<RasterImage> decodePNG(ByteSpan data) {
  SpngContext png(0);
  spng_ihdr ihdr{};
  size_t size = 0;
  if (!openPNG(png, data) || spng_get_ihdr(png.ctx, &ihdr) != 0 ||
      spng_decoded_image_size(png.ctx, SPNG_FMT_RGBA8, &size) != 0)
    return std::nullopt;
  RasterImage image{ihdr.width, ihdr.height, {}};
  // The decoder's size must agree with width × height × 4, the layout that users of RasterImage
  // index by.
  if (size != size_t{image.width} * image.height * 4) return std::nullopt;
  image.rgba.resize(size);
  // SPNG_DECODE_TRNS turns a transparency chunk into alpha values; without it those pixels would
  // come out opaque.
  if (spng_decode_image(png.ctx, image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return std::nullopt;
  // The chunks after the image data must be whole too, up to the end marker.
  if (spng_decode_chunks(png.ctx) != 0) return std::nullopt;
  return image;
}

// libtiff reads through these from memory; it never writes.
struct TIFFMemory {
  ByteSpan data;
  toff_t position = 0;
  // Set by tiffError and not cleared again, so one check at the end covers all earlier calls.
  bool failed = false;
};

// Reads short at the end of the data: with 10 bytes left, a request for 20 returns 10, and the
// next returns 0.
tsize_t tiffRead(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* m = static_cast<TIFFMemory*>(handle);
  if (size <= 0 || m->position >= m->data.size()) return 0;
  size_t n = std::min<size_t>(static_cast<size_t>(size), m->data.size() - m->position);
  std::memcpy(buffer, m->data.data() + m->position, n);
  m->position += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
// A wrapped offset still adds up correctly: from 100, an offset of -4 gives 96. One that goes
// before the start becomes a huge value and fails the bounds check, as does one past the end; the
// position then stays as it was.
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* m = static_cast<TIFFMemory*>(handle);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  toff_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->data.size() : 0;
  // Offsets are unsigned: a "negative" one from SEEK_CUR or SEEK_END wraps around.
  toff_t target = base + offset;
  if (target > m->data.size()) return static_cast<toff_t>(-1);
  m->position = target;
  return target;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TIFFMemory*>(handle)->data.size(); }
// Returning 0 declines the mapping, so libtiff uses the read callback.
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

// The return value of 1 marks the message as handled, which keeps libtiff's global handler from
// printing it.
int tiffError(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<TIFFMemory*>(user)->failed = true;
  return 1;
}
// Warnings are swallowed and do not set `failed`.
int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff keeps a pointer to `memory`, so the object must stay where it was built; hence no
// copying. The destructor closes the handle while `memory` still exists. `tif` is null when
// opening failed.
struct TIFFFile {
  TIFFMemory memory;
  TIFF* tif = nullptr;
  explicit TIFFFile(ByteSpan data) : memory{data} {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kDecoderAllocationLimit));
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &memory);
    // "m": no memory mapping; the data is already in memory and read through tiffRead.
    tif = TIFFClientOpenExt("clipboard", "rm", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                            tiffUnmap, options);
    TIFFOpenOptionsFree(options);
  }
  ~TIFFFile() {
    if (tif) TIFFClose(tif);
  }
  TIFFFile(const TIFFFile&) = delete;
  TIFFFile& operator=(const TIFFFile&) = delete;
};

std::optional<ImageSourceInfo> inspectTIFF(ByteSpan data) {
  TIFFFile file(data);
  if (!file.tif) return std::nullopt;
  ImageSourceInfo info{ImageType::tiff, 0, std::nullopt, std::nullopt, false};
  uint32_t width = 0, height = 0;
  if (TIFFGetField(file.tif, TIFFTAG_IMAGEWIDTH, &width) == 1) info.pixelWidth = width;
  if (TIFFGetField(file.tif, TIFFTAG_IMAGELENGTH, &height) == 1) info.pixelHeight = height;
  // Counting follows the chain of directories and can itself report an error, so `complete` has to
  // be read afterwards. No pixels are decoded here, so damage in them goes unnoticed.
  info.imageCount = TIFFNumberOfDirectories(file.tif);
  info.complete = !file.memory.failed;
  return info;
}

// libtiff hands out premultiplied pixels whatever the file stores.
uint8_t unpremultiply(uint32_t channel, uint32_t alpha) {
  // Fully transparent pixels become black, which also avoids dividing by zero. Otherwise the
  // division rounds to nearest: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128. The cap
  // covers a channel larger than its alpha.
  if (alpha == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

std::optional<RasterImage> decodeTIFF(ByteSpan data) {
  TIFFFile file(data);
  uint32_t width = 0, height = 0;
  if (!file.tif || TIFFGetField(file.tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(file.tif, TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0)
    return std::nullopt;
  // libtiff writes its reason for a refusal here and expects room for 1024 characters.
  char message[1024];
  if (TIFFRGBAImageOK(file.tif, message) != 1) return std::nullopt;
  size_t pixels = size_t{width} * height;
  if (pixels > std::numeric_limits<size_t>::max() / 4) return std::nullopt;
  std::vector<uint32_t> raster(pixels);
  // The orientation puts the top row first; libtiff's default is bottom up. The final 0 lets
  // decoding go on after an error, so a success result alone is not enough and `failed` is checked
  // too.
  if (TIFFReadRGBAImageOriented(file.tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1 ||
      file.memory.failed)
    return std::nullopt;
  RasterImage image{width, height, Bytes(pixels * 4)};
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t p = raster[i];
    uint32_t a = TIFFGetA(p);
    image.rgba[i * 4 + 0] = unpremultiply(TIFFGetR(p), a);
    image.rgba[i * 4 + 1] = unpremultiply(TIFFGetG(p), a);
    image.rgba[i * 4 + 2] = unpremultiply(TIFFGetB(p), a);
    image.rgba[i * 4 + 3] = static_cast<uint8_t>(a);
  }
  return image;
}

class ImageCodingLinux final : public ImageCoding {
 public:
  std::optional<ImageSourceInfo> inspect(ByteSpan data) override {
    if (isPNG(data)) return inspectPNG(data);
    if (isTIFF(data)) return inspectTIFF(data);
    return std::nullopt;
  }

  // The signature alone picks the decoder; if that one fails, the other is not tried.
  std::optional<RasterImage> decodeFirst(ByteSpan data) override {
    if (isPNG(data)) return decodePNG(data);
    if (isTIFF(data)) return decodeTIFF(data);
    return std::nullopt;
  }

  std::optional<Bytes> encodePNG(const RasterImage& image) override {
    // The divisions bound the height before the multiplication, so the product cannot overflow.
    // The exact comparison then catches what division rounds away: for 2 × 3 pixels, 25 bytes pass
    // the first test but are not 24.
    if (image.width == 0 || image.height == 0 || image.height > image.rgba.size() / 4 / image.width ||
        image.rgba.size() != size_t{image.width} * image.height * 4)
      return std::nullopt;
    SpngContext png(SPNG_CTX_ENCODER);
    if (!png.ctx || spng_set_option(png.ctx, SPNG_ENCODE_TO_BUFFER, 1) != 0) return std::nullopt;
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    // SPNG_FMT_PNG says the pixels are already in the header's format; SPNG_ENCODE_FINALIZE writes
    // the end marker.
    if (spng_set_ihdr(png.ctx, &ihdr) != 0 ||
        spng_encode_image(png.ctx, image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
      return std::nullopt;
    size_t length = 0;
    int error = 0;
    // The buffer now belongs to the caller and came from malloc, so each path below releases it
    // with free.
    void* buffer = spng_get_png_buffer(png.ctx, &length, &error);
    if (!buffer || error != 0) {
      std::free(buffer);
      return std::nullopt;
    }
    auto* bytes = static_cast<const uint8_t*>(buffer);
    Bytes out(bytes, bytes + length);
    std::free(buffer);
    return out;
  }
};

}  // namespace

std::shared_ptr<ImageCoding> makeLinuxImageCoding() { return std::make_shared<ImageCodingLinux>(); }

}  // namespace vx
