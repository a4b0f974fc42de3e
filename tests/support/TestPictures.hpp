// Moving BGRA pictures for the encoder's tests and benchmarks: a desktop where a window moves
// and text scrolls, and a full-frame moving test picture. Drawn, not loaded; frame t of a
// picture is always the same. Each frame costs little more than one copy of its bytes, so
// that a benchmark can draw at the rate it feeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vx::test {

enum class PictureKind { desktop, testPattern };

class TestPicture final {
 public:
  TestPicture(PictureKind kind, int width, int height) : kind_(kind), width_(width), height_(height) {
    if (kind == PictureKind::desktop) {
      prepareDesktop();
    } else {
      preparePattern();
    }
  }
  TestPicture(const TestPicture&) = delete;
  TestPicture& operator=(const TestPicture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Draws frame t into rows of bytesPerRow bytes, blue, green, red, alpha per pixel.
  void draw(uint64_t t, uint8_t* bgra, size_t bytesPerRow) const {
    if (kind_ == PictureKind::desktop) {
      drawDesktop(t, bgra, bytesPerRow);
    } else {
      drawPattern(t, bgra, bytesPerRow);
    }
  }

 private:
  // A plain BGRA image with its own rows.
  struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    Image() = default;
    Image(int w, int h, uint32_t fill) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
    uint32_t* row(int y) { return pixels.data() + size_t(y) * size_t(width); }
    const uint32_t* row(int y) const { return pixels.data() + size_t(y) * size_t(width); }
    void fill(int x, int y, int w, int h, uint32_t colour) {
      for (int j = std::max(0, y); j < std::min(height, y + h); ++j) {
        uint32_t* r = row(j);
        for (int i = std::max(0, x); i < std::min(width, x + w); ++i) r[i] = colour;
      }
    }
  };

  static constexpr uint32_t bgra(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | 0xFF000000u;
  }
  static uint32_t mix(uint32_t seed) {
    seed ^= seed >> 16;
    seed *= 0x7feb352d;
    seed ^= seed >> 15;
    seed *= 0x846ca68b;
    seed ^= seed >> 16;
    return seed;
  }

  // Pseudo text: cells of 8 by 16 pixels with glyph-like strokes, words and line ends.
  static void drawText(Image& image, int x, int y, int w, int h, uint32_t ink, uint32_t seed) {
    constexpr int cellW = 8, cellH = 16;
    for (int line = 0; (line + 1) * cellH <= h; ++line) {
      int lineLength = int(mix(seed + uint32_t(line) * 977) % uint32_t(std::max(1, w / cellW)));
      for (int c = 0; c < lineLength; ++c) {
        uint32_t g = mix(seed ^ (uint32_t(line) << 12) ^ uint32_t(c));
        if (g % 7 == 0) continue;  // a space between words
        for (int gy = 3; gy < 13; ++gy) {
          for (int gx = 1; gx < 7; ++gx) {
            uint32_t bit = mix(g + uint32_t(gy) * 31 + uint32_t(gx)) % 100;
            bool stroke = gx == 1 + int(g % 5) || gy == 3 + int(g % 9) || bit < 18;
            if (stroke) {
              int px = x + c * cellW + gx, py = y + line * cellH + gy;
              if (px < image.width && py < image.height) image.row(py)[px] = ink;
            }
          }
        }
      }
    }
  }

  static void drawWindow(Image& image, int x, int y, int w, int h, uint32_t body, uint32_t ink, uint32_t seed) {
    image.fill(x - 1, y - 1, w + 2, h + 2, bgra(60, 60, 60));
    image.fill(x, y, w, 28, bgra(225, 225, 228));
    image.fill(x + 10, y + 9, 11, 11, bgra(236, 95, 86));
    image.fill(x + 28, y + 9, 11, 11, bgra(244, 190, 80));
    image.fill(x + 46, y + 9, 11, 11, bgra(98, 197, 85));
    drawText(image, x + w / 3, y + 6, w / 3, 16, bgra(40, 40, 40), seed ^ 0x55);
    image.fill(x, y + 28, w, h - 28, body);
    drawText(image, x + 12, y + 40, w - 24, h - 52, ink, seed);
  }

  void prepareDesktop() {
    base_ = Image(width_, height_, 0);
    for (int y = 0; y < height_; ++y) {
      uint8_t r = uint8_t(30 + 40 * y / height_), g = uint8_t(80 + 60 * y / height_), b = uint8_t(140 + 70 * y / height_);
      std::fill(base_.row(y), base_.row(y) + width_, bgra(r, g, b));
    }
    base_.fill(0, 0, width_, 24, bgra(236, 236, 236));
    drawText(base_, 16, 4, width_ / 3, 16, bgra(20, 20, 20), 7);
    // A document that stays put and a terminal whose text scrolls.
    drawWindow(base_, width_ / 20, height_ / 10, width_ * 9 / 20, height_ * 7 / 10, bgra(255, 255, 255),
               bgra(25, 25, 25), 11);
    termX_ = width_ * 11 / 20;
    termY_ = height_ / 8 + 28;
    termW_ = width_ * 2 / 5;
    termH_ = height_ * 3 / 5;
    drawWindow(base_, termX_, termY_ - 28, termW_, termH_ + 28, bgra(30, 32, 36), bgra(200, 230, 200), 13);
    scroll_ = Image(termW_, termH_ + scrollPeriod, bgra(30, 32, 36));
    drawText(scroll_, 8, 0, termW_ - 16, termH_ + scrollPeriod, bgra(200, 230, 200), 17);
    // The same rows again at the end, so that the scroll wraps without a jump.
    for (int y = 0; y < termH_ && y + scrollPeriod < scroll_.height; ++y) {
      std::memcpy(scroll_.row(y + scrollPeriod), scroll_.row(y), size_t(termW_) * 4);
    }
    moving_ = Image(width_ * 3 / 10, height_ * 3 / 10, 0);
    drawWindow(moving_, 1, 1, moving_.width - 2, moving_.height - 2, bgra(250, 248, 240), bgra(60, 30, 120), 19);
  }

  void drawDesktop(uint64_t t, uint8_t* out, size_t stride) const {
    for (int y = 0; y < height_; ++y) std::memcpy(out + size_t(y) * stride, base_.row(y), size_t(width_) * 4);
    int offset = int((t * scrollStep) % scrollPeriod);
    for (int y = 0; y < termH_; ++y) {
      std::memcpy(out + size_t(termY_ + y) * stride + size_t(termX_) * 4, scroll_.row(y + offset), size_t(termW_) * 4);
    }
    // The window glides back and forth along a diagonal.
    int rangeX = width_ - moving_.width, rangeY = height_ - 24 - moving_.height;
    int step = int((t * moveStep) % uint64_t(2 * rangeX));
    int x = step < rangeX ? step : 2 * rangeX - step;
    int y = 24 + int((int64_t(x) * rangeY) / std::max(1, rangeX));
    for (int j = 0; j < moving_.height; ++j) {
      std::memcpy(out + size_t(y + j) * stride + size_t(x) * 4, moving_.row(j), size_t(moving_.width) * 4);
    }
  }

  void preparePattern() {
    base_ = Image(width_ + patternPeriod, height_, 0);
    const int W = base_.width;
    for (int y = 0; y < height_; ++y) {
      uint32_t* r = base_.row(y);
      int band = y * 6 / height_;
      for (int x = 0; x < W; ++x) {
        int p = x % patternPeriod;  // repeats with the period, so that the motion wraps smoothly
        uint32_t c;
        switch (band) {
          case 0: {  // colour bars
            static constexpr uint32_t bars[] = {bgra(192, 192, 192), bgra(192, 192, 0), bgra(0, 192, 192),
                                                bgra(0, 192, 0),     bgra(192, 0, 192), bgra(192, 0, 0),
                                                bgra(0, 0, 192),     bgra(16, 16, 16)};
            c = bars[(p * 8) / patternPeriod];
            break;
          }
          case 1:  // a colour ramp
            c = bgra(uint8_t(p), uint8_t(255 - p), uint8_t((p * 3 + y) & 255));
            break;
          case 2:  // fine stripes of rising frequency
            c = ((p * p / 64 + y / 3) & 1) ? bgra(235, 235, 235) : bgra(20, 20, 20);
            break;
          case 3:  // coloured noise
            c = mix(uint32_t(p) * 2654435761u ^ uint32_t(y) * 40503u) | 0xFF000000u;
            break;
          case 4: {  // a checkerboard with diagonal shading
            bool on = ((p / 16) + (y / 16)) & 1;
            uint8_t s = uint8_t((p + y) & 255);
            c = on ? bgra(s, 64, 255 - s) : bgra(255 - s, 200, s);
            break;
          }
          default:  // smooth gradient
            c = bgra(uint8_t(y & 255), uint8_t((p * 255) / patternPeriod), 128);
        }
        r[x] = c;
      }
    }
    box_ = Image(std::max(16, width_ / 8), std::max(16, width_ / 8), 0);
    for (int y = 0; y < box_.height; ++y) {
      for (int x = 0; x < box_.width; ++x) {
        box_.row(y)[x] = bgra(255, uint8_t(x * 255 / box_.width), uint8_t(y * 255 / box_.height));
      }
    }
  }

  void drawPattern(uint64_t t, uint8_t* out, size_t stride) const {
    int offset = int((t * patternStep) % patternPeriod);
    for (int y = 0; y < height_; ++y) {
      // Bands move in opposite directions, so that nothing is a plain shift of the frame.
      int shift = (y * 6 / height_) % 2 ? offset : patternPeriod - 1 - offset;
      std::memcpy(out + size_t(y) * stride, base_.row(y) + shift, size_t(width_) * 4);
    }
    int range = height_ - box_.height;
    int step = int((t * 7) % uint64_t(2 * range));
    int y0 = step < range ? step : 2 * range - step;
    int x0 = int((t * 5) % uint64_t(width_ - box_.width));
    for (int j = 0; j < box_.height; ++j) {
      std::memcpy(out + size_t(y0 + j) * stride + size_t(x0) * 4, box_.row(j), size_t(box_.width) * 4);
    }
  }

  static constexpr int scrollPeriod = 1600;
  static constexpr uint64_t scrollStep = 4;
  static constexpr uint64_t moveStep = 6;
  static constexpr int patternPeriod = 256;
  static constexpr uint64_t patternStep = 3;

  PictureKind kind_;
  int width_;
  int height_;
  Image base_;
  Image scroll_;
  Image moving_;
  Image box_;
  int termX_ = 0, termY_ = 0, termW_ = 0, termH_ = 0;
};

}  // namespace vx::test
