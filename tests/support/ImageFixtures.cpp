/*
 * Builds PNG and TIFF files in memory and measures how far two pictures differ. PNG edits make a
 * round trip: chunksOf splits a file into types and data, and chunk frames each piece again with a
 * new length and checksum, so no edit patches bytes in place. TIFF pages go through libtiff, whose
 * file callbacks work on a growable byte buffer.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "support/ImageFixtures.hpp"

#include <spng.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vx::test {
namespace {

// The CRC-32 that PNG uses, one bit at a time with the reflected polynomial. Empty input gives 0,
// since the initial all-ones value is inverted on return.
uint32_t crc32(ByteSpan bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores its integers: 258 appends 0, 0, 1, 2.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Needs four readable bytes at p. The top byte is widened before its shift, because as an int a
// value of 128 or more would reach the sign bit.
uint32_t get32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// The length counts the data alone, while the checksum covers type and data; hence the joined
// body. Empty data still makes a chunk of 12 bytes.
Bytes chunk(std::string_view type, ByteSpan data) {
  Bytes out;
  put32(out, static_cast<uint32_t>(data.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(body));
  return out;
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::vector<Chunk> chunksOf(ByteSpan png) {
  std::vector<Chunk> out;
  // Chunks start after the 8-byte signature, and 12 bytes is the least a chunk can take: length,
  // type and checksum.
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = get32(&png[at]);
    out.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                   Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)});
    // A 13-byte header chunk at 8 puts the next chunk at 8 + 13 + 12 = 33.
    at += length + 12;
  }
  return out;
}

// Makes the 26 data bytes of an fcTL chunk. The two zeros after the size are the frame's offsets,
// so the frame starts at the top left corner.
Bytes frameControl(uint32_t sequence, uint32_t width, uint32_t height) {
  Bytes d;
  put32(d, sequence);
  put32(d, width);
  put32(d, height);
  put32(d, 0);
  put32(d, 0);
  d.insert(d.end(), {0, 1, 0, 10, 0, 0});  // 1/10 s, no dispose, source blend
  return d;
}

// The file that libtiff sees through its client handle. The position may lie past the end after a
// seek; a write there fills the gap with zeros.
struct TIFFBuffer {
  Bytes data;
  toff_t position = 0;
};
tsize_t readBuffer(thandle_t h, tdata_t b, tsize_t n) {
  auto* m = static_cast<TIFFBuffer*>(h);
  // The inner minimum keeps the subtraction from wrapping below zero. With 10 bytes held and
  // position 8, a request for 4 yields 2.
  size_t k = std::min<size_t>(n, m->data.size() - std::min<size_t>(m->position, m->data.size()));
  std::memcpy(b, m->data.data() + m->position, k);
  m->position += k;
  return static_cast<tsize_t>(k);
}
tsize_t writeBuffer(thandle_t h, tdata_t b, tsize_t n) {
  auto* m = static_cast<TIFFBuffer*>(h);
  // Grows only when the write passes the end, so libtiff can go back and rewrite offsets without
  // cutting the file short.
  if (m->position + n > m->data.size()) m->data.resize(m->position + n);
  std::memcpy(m->data.data() + m->position, b, n);
  m->position += n;
  return n;
}
toff_t seekBuffer(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TIFFBuffer*>(h);
  m->position = (whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->data.size() : 0) + off;
  return m->position;
}
// Nothing to release: tiffOf owns the buffer and still reads it after the close.
int closeBuffer(thandle_t) { return 0; }
toff_t sizeBuffer(thandle_t h) { return static_cast<TIFFBuffer*>(h)->data.size(); }
// Zero tells libtiff that mapping is unavailable, so it keeps to the read and seek callbacks.
int mapBuffer(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmapBuffer(thandle_t, tdata_t, toff_t) {}

}  // namespace

RasterImage patternImage(uint32_t width, uint32_t height, bool opaque) {
  RasterImage image{width, height, Bytes(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 13 + x * 3);
      p[2] = static_cast<uint8_t>(x ^ y);
      // The remainder is at most 199, so varying alpha stays within 56 to 255 and no pixel is
      // fully transparent.
      p[3] = opaque ? 255 : static_cast<uint8_t>(255 - (x * 31 + y * 17) % 200);
    }
  }
  return image;
}

Bytes pngOf(const RasterImage& image) {
  auto png = makeLinuxImageCoding()->encodePNG(image);
  if (!png) throw std::runtime_error("PNG encoding failed");
  return *png;
}

Bytes grayPNG(uint32_t width, uint32_t height) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 1;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  // One bit per pixel, with each row rounded up to whole bytes: a width of 10 takes 2 bytes.
  // SPNG_FMT_PNG takes the rows in the file's own layout, so the size must match exactly.
  Bytes rows(size_t{(width + 7) / 8} * height, 0x5A);
  int rc = spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t length = 0;
  int error = 0;
  // The caller owns this buffer, so it outlives the context and is released with std::free once
  // copied.
  auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
  spng_ctx_free(ctx);
  if (rc != 0 || !buffer) throw std::runtime_error("grey PNG encoding failed");
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

// Each chunk is framed anew, so a wrong checksum in the input does not survive. Without the IHDR
// or IEND it looks for, nothing is inserted.
Bytes withChunk(ByteSpan png, std::string_view type, ByteSpan data, bool atEnd) {
  Bytes out(png.begin(), png.begin() + 8);
  for (const auto& c : chunksOf(png)) {
    if (atEnd && c.type == "IEND") {
      auto extra = chunk(type, data);
      out.insert(out.end(), extra.begin(), extra.end());
    }
    auto raw = chunk(c.type, c.data);
    out.insert(out.end(), raw.begin(), raw.end());
    if (!atEnd && c.type == "IHDR") {
      auto extra = chunk(type, data);
      out.insert(out.end(), extra.begin(), extra.end());
    }
  }
  return out;
}

// The first chunk must be IHDR, whose data begins with width and height. Only the header and the
// joined IDAT data carry over; other chunks are dropped.
Bytes animatedPNG(ByteSpan png, uint32_t frames) {
  auto chunks = chunksOf(png);
  uint32_t width = get32(chunks[0].data.data()), height = get32(chunks[0].data.data() + 4);
  Bytes image;
  for (const auto& c : chunks)
    if (c.type == "IDAT") image.insert(image.end(), c.data.begin(), c.data.end());
  Bytes out(png.begin(), png.begin() + 8);
  auto add = [&](std::string_view type, ByteSpan data) {
    auto raw = chunk(type, data);
    out.insert(out.end(), raw.begin(), raw.end());
  };
  add("IHDR", chunks[0].data);
  Bytes control;
  put32(control, frames);
  // Zero plays means that the animation loops forever.
  put32(control, 0);
  add("acTL", control);
  // fcTL and fdAT share one run of numbers, while IDAT has none. Three frames give fcTL 0, IDAT,
  // fcTL 1, fdAT 2, fcTL 3, fdAT 4.
  uint32_t sequence = 0;
  add("fcTL", frameControl(sequence++, width, height));
  add("IDAT", image);
  for (uint32_t f = 1; f < frames; ++f) {
    add("fcTL", frameControl(sequence++, width, height));
    Bytes frame;
    put32(frame, sequence++);
    frame.insert(frame.end(), image.begin(), image.end());
    add("fdAT", frame);
  }
  add("IEND", {});
  return out;
}

Bytes tiffOf(const std::vector<RasterImage>& pages, bool withAlpha) {
  TIFFBuffer buffer;
  TIFF* tif = TIFFClientOpen("fixture", "w", &buffer, readBuffer, writeBuffer, seekBuffer, closeBuffer, sizeBuffer,
                             mapBuffer, unmapBuffer);
  if (!tif) throw std::runtime_error("TIFF open failed");
  uint16_t samples = withAlpha ? 4 : 3;
  for (const auto& page : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    if (withAlpha) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (pages.size() > 1) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    Bytes row(size_t{page.width} * samples);
    for (uint32_t y = 0; y < page.height; ++y) {
      // Copies the first 3 or 4 bytes of each RGBA pixel, so alpha drops out when it is not
      // wanted.
      for (uint32_t x = 0; x < page.width; ++x)
        std::memcpy(&row[size_t{x} * samples], &page.rgba[(size_t{y} * page.width + x) * 4], samples);
      if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) throw std::runtime_error("TIFF write failed");
    }
    // Ends the page and starts an empty directory, which is why the tags are set again for each
    // page.
    TIFFWriteDirectory(tif);
  }
  // Closing flushes what libtiff still holds, so the buffer is complete only after this.
  TIFFClose(tif);
  return buffer.data;
}

// Alpha is ignored, and b must be at least as large as a. Equal colours give infinity; a
// difference of 1 in every channel gives a mean square of 1, about 48.1 dB.
double psnrRGB(const RasterImage& a, const RasterImage& b) {
  double squared = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) {
      const double d = double(a.rgba[i + c]) - double(b.rgba[i + c]);
      squared += d * d;
    }
  const double mse = squared / (double(a.width) * a.height * 3);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vx::test
