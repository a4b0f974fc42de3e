// x265 behind the compression service. Each session has one thread of its own that
// converts (libswscale, BGRA to planar YUV, BT.709) and encodes (x265) the frames in the
// order they were handed in, and calls each frame's handler there; encodeFrame only queues.
// In real time only the newest frame waits behind the one being encoded: a frame handed in
// drops the one waiting, whose handler is called at once on the caller's thread. An encoder
// that falls behind thus shows the newest picture and never fills its caller's slots, where
// a refused frame would cost a key frame.
// While x265 encodes a frame, a second thread converts the next one waiting, if any, into
// a second picture: x265 leaves cores idle within a frame, and the conversion need not wait.
//
// Choices, measured at 1920×1080 and 3840×2160 (see the encoder benchmark):
// - ultrafast with zero latency: no B-frames, no look-ahead, no scene cuts, no periodic key
//   frames, one frame thread (each further one adds a frame of delay).
// - Wavefront rows within each of several slices keep the cores busy within one frame; x265
//   treats more than one slice as a pipeline of one frame, which x265EncodeAtOnce undoes.
// - Constant quantiser per frame from our own rate control (QPRateControl): x265's own one
//   ignores a new bit rate on a running encoder, and costs more time per frame besides.
// - The encoder's pool has a thread per core.
#include "Platform/Linux/VideoCompressionX265.hpp"

#include "Platform/Linux/QPRateControl.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx {

namespace {

constexpr int32_t minSide = 32;  // x265 wants at least one coding tree
constexpr int32_t maxSide = 8192;
const char* const main444Name = "kVTProfileLevel_HEVC_Main444_AutoLevel";

int coreCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : int(n);
}

// x265 keeps the pointer until the encoder is open, so the text must outlive every call, and
// an encoder opened while the process exits.
const char* poolText(int threads) {
  static auto& mutex = *new std::mutex;
  static auto& texts = *new std::vector<std::unique_ptr<std::string>>;
  std::lock_guard lock(mutex);
  for (const auto& t : texts) {
    if (*t == std::to_string(threads)) return t->c_str();
  }
  texts.push_back(std::make_unique<std::string>(std::to_string(threads)));
  return texts.back()->c_str();
}

bool isParameterSet(const x265_nal& nal) {
  return nal.type == NAL_UNIT_VPS || nal.type == NAL_UNIT_SPS || nal.type == NAL_UNIT_PPS;
}

// What a handler sees of one encoded frame: views into x265's output, valid until the next
// call into the encoder, which comes only after the handler has returned.
class X265Sample final : public CompressedSample {
 public:
  X265Sample(ByteSpan data, bool key, const std::vector<Bytes>& sets) : data_(data), key_(key), sets_(sets) {}
  std::optional<size_t> dataLength() const override { return data_.size(); }
  bool copyData(std::span<uint8_t> out) const override {
    if (out.size() != data_.size()) return false;
    std::memcpy(out.data(), data_.data(), data_.size());
    return true;
  }
  std::optional<bool> notSync() const override { return !key_; }
  bool hasFormatDescription() const override { return true; }
  std::optional<size_t> parameterSetCount() const override { return sets_.size(); }
  std::optional<ByteSpan> parameterSet(size_t index) const override {
    if (index >= sets_.size()) return std::nullopt;
    return ByteSpan(sets_[index]);
  }

 private:
  ByteSpan data_;
  bool key_;
  const std::vector<Bytes>& sets_;
};

struct Job {
  uint64_t number = 0;  // in the order handed in
  PixelBufferRef buffer;
  uint64_t ptsNs = 0;
  bool forceKey = false;
  EncodeHandler handler;
};

// Properties as they stand before the session is prepared.
struct Settings {
  bool is444 = false;
  int64_t bitRate = 5'000'000;
  std::optional<DataRateLimit> limit;
  int64_t expectedFrameRate = 60;
  int64_t maxKeyInterval = 0;  // 0: no limit
  int64_t maxKeyDuration = 0;
  TransferFunction transfer = TransferFunction::itur709_2;
};

// Shared by the session and its thread; the thread owns the encoder once it runs, and the
// last of the two to let go frees it.
struct Core {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool failed = false;
  bool realTime = false;
  // Changes to a running session, picked up before the next frame.
  std::optional<int64_t> newBitRate;
  std::optional<std::optional<DataRateLimit>> newLimit;
  std::optional<int64_t> newFrameRate;
  int64_t maxKeyInterval = 0;
  int64_t maxKeyDuration = 0;
  std::atomic<std::thread::id> thread{};

  // The thread's own from here on.
  int32_t width = 0;
  int32_t height = 0;
  x265_param* param = nullptr;
  x265_encoder* encoder = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* source = nullptr;
  AVFrame* yuvs[2] = {nullptr, nullptr};
  int current = 0;  // the picture x265 is handed next
  x265_picture picture{};
  x265_picture output{};
  std::vector<Bytes> parameterSets;
  std::optional<QPRateControl> rate;
  uint64_t framesDone = 0;
  uint64_t framesSinceKey = 0;
  uint64_t lastKeyPts = 0;
  Bytes gathered;  // only when x265's units were not one run of memory

  // The conversion ahead: the converter's thread runs one at a time, of the job numbered
  // `aheadNumber`, into the picture that is not current. Under `aheadMutex`.
  std::mutex aheadMutex;
  std::condition_variable aheadWake;
  std::thread converter;
  const PixelBuffer* aheadBuffer = nullptr;  // set: a conversion to run or running
  AVFrame* aheadInto = nullptr;
  std::optional<bool> aheadResult;           // set: it has finished
  bool converterStopping = false;
  std::optional<uint64_t> aheadNumber;  // the run thread's own: the job converted ahead
  PixelBufferRef aheadHold;             // the run thread's own: its buffer, which a drop may let go
  uint64_t jobsQueued = 0;              // under `mutex`

  ~Core() {
    if (encoder) x265_encoder_close(encoder);
    if (param) x265_param_free(param);
    if (sws) sws_freeContext(sws);
    av_frame_free(&source);
    av_frame_free(&yuvs[0]);
    av_frame_free(&yuvs[1]);
  }

  CompressionStatus open(const Settings& s) {
    param = x265_param_alloc();
    if (!param) return CompressionStatusCode::allocationFailed;
    if (!x265ConfigureParams(param, width, height, s.is444, double(s.expectedFrameRate), s.transfer)) {
      return CompressionStatusCode::parameter;
    }
    encoder = x265_encoder_open(param);
    if (!encoder) return CompressionStatusCode::encoderMalfunction;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265_encoder_headers(encoder, &nals, &count) < 0) return CompressionStatusCode::encoderMalfunction;
    for (uint32_t i = 0; i < count; ++i) {
      if (!isParameterSet(nals[i]) || nals[i].sizeBytes < 4) continue;
      parameterSets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
    }
    if (parameterSets.size() != 3) return CompressionStatusCode::encoderMalfunction;
    x265_picture_init(param, &picture);
    picture.colorSpace = param->internalCsp;
    picture.bitDepth = 8;

    const X265Layout layout = x265LayoutFor(width, height);
    const AVPixelFormat planar = s.is444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    sws = sws_alloc_context();
    source = av_frame_alloc();
    yuvs[0] = av_frame_alloc();
    yuvs[1] = av_frame_alloc();
    if (!sws || !source || !yuvs[0] || !yuvs[1]) return CompressionStatusCode::allocationFailed;
    av_opt_set_int(sws, "srcw", width, 0);
    av_opt_set_int(sws, "srch", height, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(sws, "dstw", width, 0);
    av_opt_set_int(sws, "dsth", height, 0);
    av_opt_set_int(sws, "dst_format", planar, 0);
    // Nothing is scaled; 4:2:0 averages its chroma.
    av_opt_set_int(sws, "sws_flags", s.is444 ? SWS_POINT : SWS_BILINEAR, 0);
    av_opt_set_int(sws, "threads", layout.conversionThreads, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) return CompressionStatusCode::allocationFailed;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, video-range YUV out, as the stream's description says.
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    for (AVFrame* yuv : yuvs) {
      yuv->format = planar;
      yuv->width = width;
      yuv->height = height;
      if (av_frame_get_buffer(yuv, 64) < 0) return CompressionStatusCode::allocationFailed;
    }

    rate.emplace(s.bitRate, double(s.expectedFrameRate), int64_t(width) * height, s.is444);
    rate->setLimit(s.limit);
    maxKeyInterval = s.maxKeyInterval;
    maxKeyDuration = s.maxKeyDuration;
    return CompressionStatusCode::ok;
  }

  // Frames in order until told to stop; the ones left then are dropped.
  void run() {
    thread = std::this_thread::get_id();
    try {
      converter = std::thread([this] { convertAhead(); });
    } catch (const std::system_error&) {
      // Without the second thread every frame is converted just before it is encoded.
    }
    for (;;) {
      Job job;
      bool broken = false;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) break;
        job = std::move(jobs.front());
        jobs.pop_front();
        broken = failed;
        takeChanges();
      }
      if (broken) {
        job.handler(CompressionStatusCode::encoderMalfunction, 0, nullptr);
        continue;
      }
      encode(job);
    }
    // The conversion ahead may still read a buffer of the jobs about to be dropped.
    settleAhead();
    if (converter.joinable()) {
      {
        std::lock_guard lock(aheadMutex);
        converterStopping = true;
      }
      aheadWake.notify_all();
      converter.join();
    }
    std::deque<Job> left;
    {
      std::lock_guard lock(mutex);
      left.swap(jobs);
    }
    for (auto& job : left) job.handler(CompressionStatusCode::ok, EncodeInfo::frameDropped, nullptr);
  }

  void takeChanges() {
    if (newBitRate) rate->setBitRate(*newBitRate);
    if (newLimit) rate->setLimit(*newLimit);
    if (newFrameRate) rate->setExpectedFrameRate(double(*newFrameRate));
    newBitRate.reset();
    newLimit.reset();
    newFrameRate.reset();
  }

  bool keyDue(const Job& job) {
    std::lock_guard lock(mutex);
    if (job.forceKey || framesDone == 0) return true;
    if (maxKeyInterval > 0 && framesSinceKey >= uint64_t(maxKeyInterval)) return true;
    return maxKeyDuration > 0 && job.ptsNs >= lastKeyPts &&
           job.ptsNs - lastKeyPts >= uint64_t(maxKeyDuration) * 1'000'000'000u;
  }

  void fail(Job& job) {
    {
      std::lock_guard lock(mutex);
      failed = true;
    }
    job.handler(CompressionStatusCode::encoderMalfunction, 0, nullptr);
  }

  // BGRA to the planar picture; on whichever thread holds the conversion.
  bool convert(const PixelBuffer& buffer, AVFrame* into) {
    // The pixel buffer is lent to the conversion as it is, not copied: a frame without a
    // buffer reference would be copied whole.
    auto* pixels = const_cast<uint8_t*>(buffer.data());
    source->format = AV_PIX_FMT_BGRA;
    source->width = width;
    source->height = height;
    source->data[0] = pixels;
    source->linesize[0] = int(buffer.bytesPerRow());
    source->buf[0] = av_buffer_create(pixels, buffer.byteCount(), [](void*, uint8_t*) {}, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    const bool converted = source->buf[0] && sws_scale_frame(sws, into, source) >= 0;
    av_frame_unref(source);
    return converted;
  }

  // The converter's thread: one conversion at a time, as the run thread asks.
  void convertAhead() {
    std::unique_lock lock(aheadMutex);
    for (;;) {
      aheadWake.wait(lock, [&] { return converterStopping || (aheadBuffer && !aheadResult); });
      if (converterStopping) return;
      const PixelBuffer* buffer = aheadBuffer;
      AVFrame* into = aheadInto;
      lock.unlock();
      const bool converted = convert(*buffer, into);
      lock.lock();
      aheadResult = converted;
      aheadWake.notify_all();
    }
  }

  // Waits for the conversion ahead, if one was asked for; its result.
  std::optional<bool> settleAhead() {
    if (!aheadNumber) return std::nullopt;
    aheadNumber.reset();
    std::unique_lock lock(aheadMutex);
    aheadWake.wait(lock, [&] { return aheadResult.has_value(); });
    const bool converted = *aheadResult;
    aheadBuffer = nullptr;
    aheadResult.reset();
    lock.unlock();
    aheadHold.reset();
    return converted;
  }

  // Starts converting the next job waiting, which stays in the queue (and so keeps its
  // buffer) until this thread takes it.
  void startAhead() {
    if (!converter.joinable()) return;
    const PixelBuffer* buffer = nullptr;
    uint64_t number = 0;
    {
      std::lock_guard lock(mutex);
      if (stopping || failed || jobs.empty()) return;
      aheadHold = jobs.front().buffer;
      buffer = aheadHold.get();
      number = jobs.front().number;
    }
    {
      std::lock_guard lock(aheadMutex);
      aheadBuffer = buffer;
      aheadInto = yuvs[1 - current];
    }
    aheadWake.notify_all();
    aheadNumber = number;
  }

  void encode(Job& job) {
    const bool key = keyDue(job);
    const int qp = rate->quantiserFor(job.ptsNs, key);

    const bool wasAhead = aheadNumber == job.number;
    std::optional<bool> converted = settleAhead();
    if (wasAhead) {
      current = 1 - current;
    } else {
      converted = convert(*job.buffer, yuvs[current]);
    }
    if (!*converted) return fail(job);

    const AVFrame* yuv = yuvs[current];
    for (int i = 0; i < 3; ++i) {
      picture.planes[i] = yuv->data[i];
      picture.stride[i] = yuv->linesize[i];
    }
    picture.pts = int64_t(std::min<uint64_t>(job.ptsNs, INT64_MAX));
    picture.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture.forceqp = qp + 1;  // x265 takes the quantiser plus one; 0 would mean its own choice
    // The other picture went to x265 with the frame before, whose call copied it in and is over.
    startAhead();
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265EncodeAtOnce(encoder, &picture, &output, &nals, &count) != 1 || count == 0) return fail(job);

    ByteSpan data = units(nals, count);
    const bool isKey = output.sliceType == X265_TYPE_IDR;
    rate->frameDone(job.ptsNs, isKey, qp, data.size());
    ++framesDone;
    {
      std::lock_guard lock(mutex);
      if (isKey) {
        framesSinceKey = 0;
        lastKeyPts = job.ptsNs;
      }
      ++framesSinceKey;
    }
    X265Sample sample(data, isKey, parameterSets);
    job.handler(CompressionStatusCode::ok, EncodeInfo::asynchronous, &sample);
  }

  // The frame's units after their lengths, without parameter sets: one run of x265's own
  // memory when they lie end to end, as x265 promises.
  ByteSpan units(x265_nal* nals, uint32_t count) {
    uint32_t first = 0;
    while (first < count && isParameterSet(nals[first])) ++first;
    if (first == count) return {};
    bool contiguous = true;
    for (uint32_t i = first + 1; i < count; ++i) {
      contiguous = contiguous && nals[i].payload == nals[i - 1].payload + nals[i - 1].sizeBytes && !isParameterSet(nals[i]);
    }
    if (contiguous) {
      const uint8_t* end = nals[count - 1].payload + nals[count - 1].sizeBytes;
      return ByteSpan(nals[first].payload, size_t(end - nals[first].payload));
    }
    gathered.clear();
    for (uint32_t i = first; i < count; ++i) {
      if (!isParameterSet(nals[i])) gathered.insert(gathered.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    return ByteSpan(gathered);
  }
};

class X265Session final : public CompressionSession {
 public:
  X265Session(int32_t width, int32_t height) : core_(std::make_shared<Core>()) {
    core_->width = width;
    core_->height = height;
  }
  ~X265Session() override {
    invalidate();
    // Only the session's own thread can still hold it here (its last reference went in a
    // handler); that thread ends by itself after the handler.
    if (worker_.joinable()) worker_.detach();
  }

  CompressionStatus setProperty(CompressionProperty key, const CompressionPropertyValue& value) override {
    std::lock_guard lock(core_->mutex);
    if (invalid_) return CompressionStatusCode::invalidSession;
    using P = CompressionProperty;
    auto flag = std::get_if<bool>(&value);
    auto number = std::get_if<int64_t>(&value);
    switch (key) {
      case P::realTime:
        if (!flag) return CompressionStatusCode::parameter;
        core_->realTime = *flag;
        return CompressionStatusCode::ok;
      case P::allowFrameReordering:
        if (!flag) return CompressionStatusCode::parameter;
        return *flag ? CompressionStatusCode::propertyNotSupported : CompressionStatusCode::ok;
      case P::prioritizeEncodingSpeedOverQuality:
        if (!flag) return CompressionStatusCode::parameter;
        return *flag ? CompressionStatusCode::ok : CompressionStatusCode::propertyNotSupported;
      case P::averageBitRate:
        if (!number || *number <= 0) return CompressionStatusCode::parameter;
        settings_.bitRate = *number;
        if (prepared_) core_->newBitRate = *number;
        return CompressionStatusCode::ok;
      case P::dataRateLimits: {
        auto limit = std::get_if<DataRateLimit>(&value);
        if (!limit || limit->bytes < 0 || !(limit->seconds >= 0)) return CompressionStatusCode::parameter;
        // A limit of nothing in no time is the platform's way of saying none.
        std::optional<DataRateLimit> l;
        if (limit->bytes > 0 && limit->seconds > 0) l = *limit;
        settings_.limit = l;
        if (prepared_) core_->newLimit = l;
        return CompressionStatusCode::ok;
      }
      case P::expectedFrameRate:
        if (!number || *number <= 0) return CompressionStatusCode::parameter;
        settings_.expectedFrameRate = *number;
        if (prepared_) core_->newFrameRate = *number;
        return CompressionStatusCode::ok;
      case P::maxKeyFrameInterval:
      case P::maxKeyFrameIntervalDuration:
        if (!number || *number < 0) return CompressionStatusCode::parameter;
        (key == P::maxKeyFrameInterval ? settings_.maxKeyInterval : settings_.maxKeyDuration) = *number;
        (key == P::maxKeyFrameInterval ? core_->maxKeyInterval : core_->maxKeyDuration) = *number;
        return CompressionStatusCode::ok;
      case P::colorPrimaries:
        if (!std::holds_alternative<ColorPrimaries>(value)) return CompressionStatusCode::parameter;
        return prepared_ ? CompressionStatusCode::propertyNotSupported : CompressionStatusCode::ok;
      case P::transferFunction: {
        auto transfer = std::get_if<TransferFunction>(&value);
        if (!transfer) return CompressionStatusCode::parameter;
        if (prepared_) return CompressionStatusCode::propertyNotSupported;
        settings_.transfer = *transfer;
        return CompressionStatusCode::ok;
      }
      case P::yCbCrMatrix:
        if (!std::holds_alternative<YCbCrMatrix>(value)) return CompressionStatusCode::parameter;
        return prepared_ ? CompressionStatusCode::propertyNotSupported : CompressionStatusCode::ok;
      case P::profileLevel: {
        auto profile = std::get_if<ProfileLevel>(&value);
        if (!profile) return CompressionStatusCode::parameter;
        if (prepared_) return CompressionStatusCode::propertyNotSupported;
        settings_.is444 = *profile == ProfileLevel::hevcMain444Auto;
        return CompressionStatusCode::ok;
      }
    }
    return CompressionStatusCode::propertyNotSupported;
  }

  CompressionStatus prepareToEncodeFrames() override {
    std::lock_guard lock(core_->mutex);
    return prepareLocked();
  }

  CompressionStatus encodeFrame(PixelBufferRef buffer, uint64_t presentationNs, bool forceKeyFrame,
                                EncodeHandler handler) override {
    if (!buffer || !handler || buffer->width() != core_->width || buffer->height() != core_->height) {
      return CompressionStatusCode::parameter;
    }
    std::deque<Job> dropped;
    {
      std::lock_guard lock(core_->mutex);
      if (CompressionStatus status = prepareLocked(); status != CompressionStatusCode::ok) return status;
      if (core_->failed) return CompressionStatusCode::encoderMalfunction;
      if (core_->realTime) {
        dropped.swap(core_->jobs);
        // A key frame asked for is not lost with the frame that asked for it.
        for (const Job& d : dropped) forceKeyFrame = forceKeyFrame || d.forceKey;
      }
      core_->jobs.push_back(Job{core_->jobsQueued++, std::move(buffer), presentationNs, forceKeyFrame, std::move(handler)});
    }
    for (Job& d : dropped) d.handler(CompressionStatusCode::ok, EncodeInfo::frameDropped, nullptr);
    core_->wake.notify_one();
    return CompressionStatusCode::ok;
  }

  void invalidate() override {
    {
      std::lock_guard lock(core_->mutex);
      invalid_ = true;
      core_->stopping = true;
    }
    core_->wake.notify_all();
    // A handler that ends its own session cannot wait for the thread it runs on.
    if (core_->thread.load() == std::this_thread::get_id()) return;
    std::lock_guard lock(threadMutex_);
    if (worker_.joinable()) worker_.join();
  }

 private:
  CompressionStatus prepareLocked() {
    if (invalid_) return CompressionStatusCode::invalidSession;
    if (prepared_) return CompressionStatusCode::ok;
    if (openStatus_ != CompressionStatusCode::ok) return openStatus_;
    openStatus_ = core_->open(settings_);
    if (openStatus_ != CompressionStatusCode::ok) return openStatus_;
    try {
      std::lock_guard lock(threadMutex_);
      worker_ = std::thread([core = core_] { core->run(); });
    } catch (const std::system_error&) {
      return openStatus_ = CompressionStatusCode::allocationFailed;
    }
    prepared_ = true;
    return CompressionStatusCode::ok;
  }

  std::shared_ptr<Core> core_;
  Settings settings_;  // under the core's lock
  bool prepared_ = false;
  bool invalid_ = false;
  CompressionStatus openStatus_ = CompressionStatusCode::ok;
  std::mutex threadMutex_;
  std::thread worker_;
};

class X265Compression final : public VideoCompression {
 public:
  CompressionSessionResult createSession(int32_t width, int32_t height, VideoCodec codec, bool) override {
    // x265 is this machine's one real-time encoder: it stands in for the hardware one.
    if (codec != VideoCodec::hevc) return {CompressionStatusCode::encoderNotFound, nullptr};
    if (width < minSide || height < minSide || width > maxSide || height > maxSide) {
      return {CompressionStatusCode::parameter, nullptr};
    }
    return {CompressionStatusCode::ok, std::make_shared<X265Session>(width, height)};
  }

  std::optional<ProfileLevel> profileLevelNamed(std::string_view name) override {
    if (name == main444Name) return ProfileLevel::hevcMain444Auto;
    return std::nullopt;
  }
};

}  // namespace

X265Layout x265LayoutFor(int32_t width, int32_t height) {
  (void)width;
  X265Layout layout;
  layout.ctuSize = 32;
  const uint32_t rows = uint32_t(height + 31) / 32;
  layout.slices = std::clamp<uint32_t>(rows / 4, 1, 16);
  layout.poolThreads = coreCount();
  layout.conversionThreads = std::clamp(height / 135, 1, std::min(8, coreCount()));
  return layout;
}

bool x265ConfigureParams(x265_param* p, int32_t width, int32_t height, bool is444, double frameRate,
                         TransferFunction transfer) {
  if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) return false;
  const X265Layout layout = x265LayoutFor(width, height);
  p->sourceWidth = width;
  p->sourceHeight = height;
  p->fpsNum = uint32_t(std::clamp(std::lround(frameRate), 1L, 1000L));
  p->fpsDenom = 1;
  p->internalCsp = is444 ? X265_CSP_I444 : X265_CSP_I420;
  p->logLevel = X265_LOG_ERROR;
  p->bframes = 0;
  p->lookaheadDepth = 0;
  p->bFrameAdaptive = 0;
  p->scenecutThreshold = 0;
  p->bHistBasedSceneCut = 0;
  p->rc.cuTree = 0;
  p->keyframeMax = -1;  // key frames only when asked for
  p->bOpenGOP = 0;
  p->frameNumThreads = 1;
  p->bRepeatHeaders = 0;  // the parameter sets travel beside the frames, not in them
  p->bEmitInfoSEI = 0;
  p->bEmitVUITimingInfo = 0;  // frames carry their own times
  p->bAnnexB = 0;             // each unit after its 4-byte big-endian length
  p->psyRd = 0;               // keeps x265 from adding chroma offsets to 4:4:4
  p->rc.rateControlMode = X265_RC_CQP;
  p->rc.aqMode = X265_AQ_NONE;
  p->maxCUSize = layout.ctuSize;
  p->maxSlices = layout.slices;
  p->bEnableWavefront = 1;
  p->numaPools = poolText(layout.poolThreads);
  p->vui.bEnableVideoSignalTypePresentFlag = 1;
  p->vui.videoFormat = 5;  // unspecified
  p->vui.bEnableVideoFullRangeFlag = 0;
  p->vui.bEnableColorDescriptionPresentFlag = 1;
  p->vui.colorPrimaries = 1;  // BT.709
  p->vui.transferCharacteristics = transfer == TransferFunction::sRGB ? 13 : 1;
  p->vui.matrixCoeffs = 1;  // BT.709
  return x265_param_apply_profile(p, is444 ? "main444-8" : "main") == 0;
}

int x265EncodeAtOnce(x265_encoder* encoder, x265_picture* in, x265_picture* out, x265_nal** nals, uint32_t* count) {
  int result = x265_encoder_encode(encoder, nals, count, in, out);
  if (result == 0 && in) result = x265_encoder_encode(encoder, nals, count, nullptr, out);
  return result;
}

std::shared_ptr<VideoCompression> makeVideoCompressionX265() { return std::make_shared<X265Compression>(); }

std::shared_ptr<VideoCompression> VideoCompression::makeDefault() { return makeVideoCompressionX265(); }

}  // namespace vx
