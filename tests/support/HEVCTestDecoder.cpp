/*
 * Turns length-prefixed HEVC frames back into pictures and measures them. decode joins the
 * parameter sets and the payload into one start-code stream, sends it as a single packet and takes
 * at most one picture. The codec context lives on between calls, so frames must come in coding
 * order, starting with a key frame. psnrBGR and hevcUnitTypes keep no state.
 */
#include "support/HEVCTestDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace vx::test {

struct HEVCTestDecoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  ~State() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(sws);
  }
};

HEVCTestDecoder::HEVCTestDecoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  state_->context = avcodec_alloc_context3(codec);
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(state_->context, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

// Defined here because State must be complete where unique_ptr deletes it.
HEVCTestDecoder::~HEVCTestDecoder() = default;

std::optional<DecodedPicture> HEVCTestDecoder::decode(const std::vector<Bytes>& parameterSets, ByteSpan payload,
                                                     bool withPixels) {
  static const uint8_t startCode[4] = {0, 0, 0, 1};
  Bytes annexB;
  for (const auto& set : parameterSets) {
    annexB.insert(annexB.end(), startCode, startCode + 4);
    annexB.insert(annexB.end(), set.begin(), set.end());
  }
  size_t at = annexB.size();
  annexB.insert(annexB.end(), payload.begin(), payload.end());
  while (at + 4 <= annexB.size()) {
    // The big-endian length is read before the start code overwrites it. Both take four bytes, so
    // nothing moves: 00 00 00 02 26 01 becomes 00 00 00 01 26 01, and at advances by 6.
    size_t length = size_t(annexB[at]) << 24 | size_t(annexB[at + 1]) << 16 | size_t(annexB[at + 2]) << 8 | annexB[at + 3];
    std::memcpy(annexB.data() + at, startCode, 4);
    at += 4 + length;
  }
  // A length past the end, or one to three bytes left over, makes these differ, and the frame is
  // refused before the decoder sees it.
  if (at != annexB.size()) return std::nullopt;

  AVPacket* packet = state_->packet;
  if (av_new_packet(packet, int(annexB.size())) < 0) return std::nullopt;
  std::memcpy(packet->data, annexB.data(), annexB.size());
  int sent = avcodec_send_packet(state_->context, packet);
  av_packet_unref(packet);
  if (sent < 0) return std::nullopt;
  AVFrame* f = state_->frame;
  if (avcodec_receive_frame(state_->context, f) < 0) return std::nullopt;

  DecodedPicture picture;
  picture.width = f->width;
  picture.height = f->height;
  picture.is444 = f->format == AV_PIX_FMT_YUV444P;
  picture.isKey = f->key_frame != 0;
  if (!withPixels) {
    av_frame_unref(f);
    return picture;
  }
  picture.bgra = PixelBuffer::make(f->width, f->height);
  // Keeps the converter while size and format stay the same and replaces it otherwise, so the
  // colour details are set again for each picture.
  state_->sws = sws_getCachedContext(state_->sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                     nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Limited range in, full range out, neutral brightness, contrast and saturation; 1 << 16 is 1.0
  // in fixed point.
  sws_setColorspaceDetails(state_->sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
  uint8_t* out[4] = {picture.bgra->data(), nullptr, nullptr, nullptr};
  int outStride[4] = {int(picture.bgra->bytesPerRow()), 0, 0, 0};
  sws_scale(state_->sws, f->data, f->linesize, 0, f->height, out, outStride);
  av_frame_unref(f);
  return picture;
}

double psnrBGR(const PixelBuffer& a, const PixelBuffer& b) {
  double squared = 0;
  for (int32_t y = 0; y < a.height(); ++y) {
    const uint8_t* p = a.row(y);
    const uint8_t* q = b.row(y);
    for (int32_t x = 0; x < a.width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        double d = double(p[4 * x + c]) - double(q[4 * x + c]);
        squared += d * d;
      }
    }
  }
  // Alpha is left out. A difference of 1 in every colour byte gives an mse of 1, about 48.13 dB.
  double mse = squared / (double(a.width()) * a.height() * 3);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> hevcUnitTypes(ByteSpan payload) {
  std::vector<int> types;
  size_t at = 0;
  while (at + 4 <= payload.size()) {
    size_t length = size_t(payload[at]) << 24 | size_t(payload[at + 1]) << 16 | size_t(payload[at + 2]) << 8 | payload[at + 3];
    // An HEVC unit header takes two bytes, so a shorter unit is malformed.
    if (length < 2 || at + 4 + length > payload.size()) return {};
    // The type is the six bits below the top one: 0x26 gives 19.
    types.push_back((payload[at + 4] >> 1) & 0x3F);
    at += 4 + length;
  }
  if (at != payload.size()) return {};
  return types;
}

}  // namespace vx::test
