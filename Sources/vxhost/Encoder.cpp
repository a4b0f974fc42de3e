/*
 * Sets up an HEVC compression session for live video and turns its finished samples into
 * VideoFrames for the output handler. encode takes one of three slots before it hands over a
 * buffer; the completion handler checks and copies the sample, delivers the frame and gives the
 * slot back. With no slot free a buffer is dropped rather than queued, and the next accepted one
 * is requested as a key frame. The session is invalidated when the encoder goes.
 */
#include "vxhost/Encoder.hpp"

#include "Foundation/VXLog.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace vx {

namespace {

constexpr size_t maxSampleBytes = 16'711'680;  // 0xFF0000
constexpr size_t minParameterSets = 3;
constexpr size_t maxParameterSets = 8;
constexpr size_t minParameterSetBytes = 2;
constexpr size_t maxParameterSetBytes = 65535;
constexpr std::string_view main444ProfileName = "kVTProfileLevel_HEVC_Main444_AutoLevel";

bool fits32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

}  // namespace

VideoEncoder::VideoEncoder(PassKey, CompressionSessionRef session)
    : session_(std::move(session)), slots_(std::make_shared<Slots>(3)) {}

VideoEncoder::~VideoEncoder() {
  if (session_) session_->invalidate();
}

std::shared_ptr<VideoEncoder> VideoEncoder::make(std::shared_ptr<VideoCompression> compression, int64_t width,
                                                 int64_t height, int64_t fps, int64_t mbps, bool want444,
                                                 bool capPeaks) {
  using P = CompressionProperty;
  CompressionSessionResult created{CompressionStatusCode::parameter, nullptr};
  // A size beyond 32 bits is refused like any other size the platform cannot make.
  if (compression && fits32(width) && fits32(height)) {
    created = compression->createSession(int32_t(width), int32_t(height), VideoCodec::hevc, true);
  }
  if (created.status != CompressionStatusCode::ok || !created.session) {
    vxLog("Encoder: could not create hardware HEVC session (" + std::to_string(created.status) + ")");
    return nullptr;
  }
  auto encoder = std::make_shared<VideoEncoder>(PassKey{}, created.session);
  CompressionSession& s = *created.session;
  const int64_t bits = mbps * 1'000'000;
  s.setProperty(P::realTime, true);
  s.setProperty(P::allowFrameReordering, false);
  s.setProperty(P::prioritizeEncodingSpeedOverQuality, true);
  s.setProperty(P::averageBitRate, bits);
  // One and a half times the average rate, in bytes over one second: 20 Mbit/s gives 2,500,000 +
  // 1,250,000 = 3,750,000 bytes.
  if (capPeaks) s.setProperty(P::dataRateLimits, DataRateLimit{bits / 8 + bits / 16, 1});
  s.setProperty(P::expectedFrameRate, std::max<int64_t>(2 * fps, 120));
  // Intervals this long leave key frames to encode's requests in practice: at 60 fps a million
  // frames last more than four and a half hours.
  s.setProperty(P::maxKeyFrameInterval, int64_t{1'000'000});
  s.setProperty(P::maxKeyFrameIntervalDuration, int64_t{100'000});
  s.setProperty(P::colorPrimaries, ColorPrimaries::itur709_2);
  s.setProperty(P::transferFunction, TransferFunction::sRGB);
  s.setProperty(P::yCbCrMatrix, YCbCrMatrix::itur709_2);

  bool has444 = false;
  if (want444) {
    // 4:4:4 counts only when the profile is found and the session accepts it; otherwise the Main
    // profile is set, and profileName_ follows the outcome, not the wish.
    if (auto profile = compression->profileLevelNamed(main444ProfileName)) {
      has444 = s.setProperty(P::profileLevel, *profile) == CompressionStatusCode::ok;
    }
  }
  if (!has444) s.setProperty(P::profileLevel, ProfileLevel::hevcMainAuto);
  encoder->profileName_ = has444 ? "HEVC 4:4:4" : "HEVC 4:2:0";

  s.prepareToEncodeFrames();
  return encoder;
}

void VideoEncoder::setOnOutput(Output output) {
  std::lock_guard lock(outputMutex_);
  onOutput_ = std::move(output);
}

void VideoEncoder::deliver(VideoFrame frame) {
  Output output;
  {
    // The handler is copied under the lock and called outside it, so it may call setOnOutput
    // itself without a deadlock.
    std::lock_guard lock(outputMutex_);
    output = onOutput_;
  }
  if (output) output(std::move(frame));
}

void VideoEncoder::encode(PixelBufferRef buffer, uint64_t captureNs, bool forceKey, bool refine) {
  if (!session_) return;
  if (!slots_->try_acquire()) {
    // A forceKey request that comes with a dropped buffer survives through this flag. The buffer
    // takes no frame number, so the numbering shows no gap for it.
    needsKey_ = true;
    return;
  }
  const uint32_t n = frameNo_++;
  const bool key = forceKey || needsKey_;
  needsKey_ = false;
  // The handler shares ownership of the slots but only watches the encoder: a late sample can
  // still release its slot after the encoder is gone, and a pending frame does not keep the
  // encoder alive.
  auto handler = [n, captureNs, refine, slots = slots_, weak = weak_from_this()](
                     CompressionStatus status, uint32_t infoFlags, const CompressedSample* sample) {
    if (auto self = weak.lock()) {
      if (status == CompressionStatusCode::ok && sample && !(infoFlags & EncodeInfo::frameDropped)) {
        if (auto frame = makeFrame(*sample, n, captureNs, refine)) self->deliver(std::move(*frame));
      }
    }
    slots->release();
  };
  CompressionStatus status = session_->encodeFrame(std::move(buffer), captureNs, key, std::move(handler));
  if (status != CompressionStatusCode::ok) {
    // The slot goes back here on the condition that a refused buffer never reaches the handler,
    // which would release it a second time. The frame number stays used.
    slots_->release();
    needsKey_ = true;
    vxLog("Encoder: EncodeFrame failed (" + std::to_string(status) + ")");
  }
}

std::optional<VideoFrame> VideoEncoder::makeFrame(const CompressedSample& sample, uint32_t frameNo, uint64_t captureNs,
                                                  bool refine) {
  auto length = sample.dataLength();
  if (!length || *length < 1 || *length > maxSampleBytes) return std::nullopt;
  VideoFrame frame;
  frame.payload.resize(*length);
  if (!sample.copyData(frame.payload)) return std::nullopt;

  // A sample that does not say whether it is a sync sample counts as a key frame.
  frame.isKey = !sample.notSync().value_or(false);
  if (frame.isKey && sample.hasFormatDescription()) {
    auto count = sample.parameterSetCount();
    if (!count || *count < minParameterSets || *count > maxParameterSets) return std::nullopt;
    frame.parameterSets.reserve(*count);
    for (size_t i = 0; i < *count; ++i) {
      auto set = sample.parameterSet(i);
      if (!set || !set->data() || set->size() < minParameterSetBytes || set->size() > maxParameterSetBytes) {
        return std::nullopt;
      }
      frame.parameterSets.emplace_back(set->begin(), set->end());
    }
  }
  frame.isRefine = refine;
  frame.frameNo = frameNo;
  frame.captureNs = captureNs;
  frame.encodedNs = vxNowNs();
  return frame;
}

}  // namespace vx
