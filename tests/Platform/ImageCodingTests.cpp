/*
 * Checks the Linux image coder on PNG and TIFF data built in memory: inspect() for type, image
 * count, size and completeness, decodeFirst() for the pixels, and encodePNG() for what it refuses.
 * Most tests feed the same bytes to inspect() and decodeFirst(), because the two may rightly
 * disagree, as when a file counts no images yet its first one still decodes.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/ImageCoding.hpp"

#include "support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vx;
using namespace vx::test;

namespace {

class ImageCodingTest : public ::testing::Test {
 protected:
  std::shared_ptr<ImageCoding> coding = makeLinuxImageCoding();
};

TEST_F(ImageCodingTest, PNGRoundTripsExactly) {
  auto image = patternImage(37, 23, false);
  Bytes png = pngOf(image);
  EXPECT_EQ(coding->inspect(png), (ImageSourceInfo{ImageType::png, 1, 37, 23, true}));
  EXPECT_EQ(coding->decodeFirst(png), image);
}

TEST_F(ImageCodingTest, TIFFDecodesToStraightAlpha) {
  auto opaque = patternImage(19, 40);
  Bytes tiff = tiffOf({opaque});
  EXPECT_EQ(coding->inspect(tiff), (ImageSourceInfo{ImageType::tiff, 1, 19, 40, true}));
  EXPECT_EQ(coding->decodeFirst(tiff), opaque);

  // libtiff premultiplies; undoing it may be off by the rounding of one step of alpha.
  auto translucent = patternImage(19, 40, false);
  auto decoded = coding->decodeFirst(tiffOf({translucent}, true));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rgba.size(), translucent.rgba.size());
  for (size_t i = 0; i < decoded->rgba.size(); i += 4) {
    int alpha = translucent.rgba[i + 3];
    ASSERT_EQ(decoded->rgba[i + 3], alpha);
    // Premultiplying rounds by up to half a step, and dividing by alpha scales that by 255 /
    // alpha. The bound is thus 1 at alpha 255 and 128 / 2 + 1 = 65 at alpha 2. Alpha is a divisor
    // here, so the pattern must hold no zero alpha.
    for (size_t c = 0; c < 3; ++c)
      ASSERT_LE(std::abs(decoded->rgba[i + c] - translucent.rgba[i + c]), 128 / alpha + 1) << "pixel " << i / 4;
  }
}

TEST_F(ImageCodingTest, CountsFramesAndPages) {
  Bytes png = pngOf(patternImage(8, 8));
  // The payload is a big-endian frame count of 5 and a play count of 0. Animation control counts
  // only ahead of the image data, so the result stays 1.
  Bytes lateControl = withChunk(png, "acTL", Bytes{0, 0, 0, 5, 0, 0, 0, 0}, true);
  struct Case {
    const char* name;
    Bytes data;
    size_t images;
  } cases[] = {
      {"still PNG", png, 1},
      {"animation of two", animatedPNG(png, 2), 2},
      {"animation of one", animatedPNG(png, 1), 1},
      {"animation control after the image data", lateControl, 1},
      {"animation control of the wrong length", withChunk(png, "acTL", Bytes{0, 0, 0, 1}), 0},
      {"TIFF of three pages", tiffOf({patternImage(4, 4), patternImage(5, 5), patternImage(6, 6)}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = coding->inspect(c.data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->imageCount, c.images);
    EXPECT_TRUE(info->complete);
    EXPECT_TRUE(coding->decodeFirst(c.data)) << "the first image stays readable";
  }
}

TEST_F(ImageCodingTest, DamagedDataIsIncompleteOrUndecodable) {
  Bytes png = pngOf(patternImage(30, 30, false));
  // The closing IEND chunk is 12 bytes: length, type and checksum of 4 each, with no data.
  Bytes noEnd(png.begin(), png.end() - 12);
  Bytes cutImage(png.begin(), png.begin() + png.size() / 2);
  Bytes badChecksum = png;
  // Skips the 8-byte signature and the 25-byte IHDR chunk to offset 33; 10 more passes the next
  // chunk's 8-byte header and lands on its third data byte.
  badChecksum[8 + 25 + 10] ^= 0x01;  // inside the first image data chunk
  Bytes tiff = tiffOf({patternImage(30, 30)});
  Bytes cutTIFF(tiff.begin(), tiff.begin() + tiff.size() / 2);

  for (const auto& [name, data] : std::vector<std::pair<const char*, Bytes>>{
           {"PNG without its end", noEnd}, {"PNG cut in its image data", cutImage}}) {
    SCOPED_TRACE(name);
    auto info = coding->inspect(data);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->complete);
    EXPECT_EQ(coding->decodeFirst(data), std::nullopt);
  }
  EXPECT_EQ(coding->decodeFirst(badChecksum), std::nullopt);
  EXPECT_EQ(coding->decodeFirst(cutTIFF), std::nullopt);
}

TEST_F(ImageCodingTest, OtherDataIsNoImage) {
  // The explicit length of 11 keeps the zero byte inside the TIFF header; a plain C string would
  // end there.
  for (const auto& data : {Bytes{}, bytesOf("GIF89a...."), bytesOf("\x89PNG\r\n"), bytesOf(std::string_view("II*\0garbage", 11))}) {
    EXPECT_EQ(coding->inspect(data), std::nullopt);
    EXPECT_EQ(coding->decodeFirst(data), std::nullopt);
  }
}

TEST_F(ImageCodingTest, EncodingRefusesPixelsThatDoNotMatchTheSize) {
  auto image = patternImage(3, 3);
  // A 3 by 3 image needs 36 bytes of RGBA; this leaves 35.
  image.rgba.pop_back();
  EXPECT_EQ(coding->encodePNG(image), std::nullopt);
  EXPECT_EQ(coding->encodePNG(RasterImage{0, 0, {}}), std::nullopt);
  // The byte count 2^31 * 2^31 * 4 is 2^64, which wraps to 0 in 64 bits, so this size is refused
  // only if the check allows for overflow.
  EXPECT_EQ(coding->encodePNG(RasterImage{1u << 31, 1u << 31, Bytes(4)}), std::nullopt);
}

}  // namespace
