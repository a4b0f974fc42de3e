// The video encoder over x265 at 1920×1080 and 3840×2160 in 4:4:4, on a desktop where a
// window moves and text scrolls and on a full-frame moving test picture:
// - throughput of VideoEncoder (BGRA buffer to VideoFrame) against a bare loop of the same
//   libswscale and x265 calls with the same settings and the same rate control, in short
//   alternating rounds so that a busy machine weighs on both alike;
// - frames handed in in real time at 60 (1080p) or 30 (4K) per second: the share dropped
//   (by the three slots or the service), the rate reached, and the latency from encode to
//   the output callback against the bare loop's time per frame;
// - the bytes of each frame around a step of the bit rate from 20 to 5 Mbps.
// A summary of every figure is printed at the end.
//
// A run with a tiny --benchmark_min_time (the smoke run of the test script) encodes a handful
// of frames per case; VX_BENCH_FRAMES=N sets the frames of the real-time runs.
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/QPRateControl.hpp"
#include "Platform/Linux/VideoCompressionX265.hpp"
#include "support/BenchReport.hpp"
#include "support/TestPictures.hpp"
#include "vxhost/Encoder.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vx;
using namespace vx::test;

namespace {

using bench::Clock;
using bench::nowNs;
using bench::percentile;

bool quick = false;
bench::Summary summary;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
const char* kindName(int kind) { return kind == 0 ? "desktop" : "pattern"; }

// Frames of one picture drawn ahead, so that drawing is no part of what is measured. The
// sequence plays the drawn frames forwards and backwards, so that the motion never jumps
// (it turns round every 32 frames at 1080p and every 8 at 4K, a little dearer each time).
struct Clip {
  int width = 0, height = 0, kind = 0;
  std::unique_ptr<TestPicture> picture;
  std::vector<PixelBufferRef> frames;
  std::shared_ptr<PixelBufferPool> pool;

  // Frame t drawn now, for runs where drawing is not timed.
  PixelBufferRef drawn(uint64_t t) const {
    auto buffer = pool->take();
    picture->draw(t, buffer->data(), buffer->bytesPerRow());
    return buffer;
  }

  PixelBufferRef at(size_t i) const {
    const size_t n = frames.size();
    if (n == 1) return frames[0];
    const size_t p = i % (2 * n - 2);
    return frames[p < n ? p : 2 * n - 2 - p];
  }

  // One clip at a time: at 4K a frame is 33 MB.
  static const Clip& of(int width, int height, int kind) {
    static std::unique_ptr<Clip> last;
    if (!last || last->width != width || last->height != height || last->kind != kind) {
      last.reset();
      auto clip = std::make_unique<Clip>();
      clip->width = width;
      clip->height = height;
      clip->kind = kind;
      clip->picture =
          std::make_unique<TestPicture>(kind == 0 ? PictureKind::desktop : PictureKind::testPattern, width, height);
      clip->pool = PixelBufferPool::make(width, height);
      const size_t count = quick ? 3 : (width > 2000 ? 8 : 32);
      for (size_t t = 0; t < count; ++t) {
        auto buffer = PixelBuffer::make(width, height);
        clip->picture->draw(t, buffer->data(), buffer->bytesPerRow());
        clip->frames.push_back(std::move(buffer));
      }
      last = std::move(clip);
    }
    return *last;
  }
};

constexpr int64_t mbps = 20;
constexpr int64_t fps = 60;
constexpr double expectedFrameRate = 120;  // what VideoEncoder asks for at 60 per second
constexpr uint64_t frameNs = 1'000'000'000 / fps;

// The session's work done by hand on the calling thread: the same conversion and the same
// x265 settings, quantisers from the same rate control, nothing queued, nothing copied.
class BareX265 {
 public:
  BareX265(int width, int height) : width_(width), height_(height) {
    param_ = x265_param_alloc();
    ok_ = x265ConfigureParams(param_, width, height, true, expectedFrameRate, TransferFunction::sRGB);
    encoder_ = ok_ ? x265_encoder_open(param_) : nullptr;
    ok_ = encoder_ != nullptr;
    x265_picture_init(param_, &picture_);
    picture_.colorSpace = param_->internalCsp;
    picture_.bitDepth = 8;
    sws_ = sws_alloc_context();
    av_opt_set_int(sws_, "srcw", width, 0);
    av_opt_set_int(sws_, "srch", height, 0);
    av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(sws_, "dstw", width, 0);
    av_opt_set_int(sws_, "dsth", height, 0);
    av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV444P, 0);
    av_opt_set_int(sws_, "sws_flags", SWS_POINT, 0);
    av_opt_set_int(sws_, "threads", x265LayoutFor(width, height).conversionThreads, 0);
    ok_ = ok_ && sws_init_context(sws_, nullptr, nullptr) >= 0;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    source_ = av_frame_alloc();
    yuv_ = av_frame_alloc();
    yuv_->format = AV_PIX_FMT_YUV444P;
    yuv_->width = width;
    yuv_->height = height;
    ok_ = ok_ && av_frame_get_buffer(yuv_, 64) >= 0;
    rate_.emplace(mbps * 1'000'000, expectedFrameRate, int64_t(width) * height, true);
  }
  ~BareX265() {
    if (encoder_) x265_encoder_close(encoder_);
    x265_param_free(param_);
    sws_freeContext(sws_);
    av_frame_free(&source_);
    av_frame_free(&yuv_);
  }
  bool ok() const { return ok_; }

  // The bytes of the frame; 0 on failure.
  size_t encode(PixelBuffer& buffer, uint64_t ptsNs) {
    const bool key = frames_++ == 0;
    const int qp = rate_->quantiserFor(ptsNs, key);
    const auto t0 = Clock::now();
    source_->format = AV_PIX_FMT_BGRA;
    source_->width = width_;
    source_->height = height_;
    source_->data[0] = buffer.data();
    source_->linesize[0] = int(buffer.bytesPerRow());
    source_->buf[0] = av_buffer_create(buffer.data(), buffer.byteCount(), [](void*, uint8_t*) {}, nullptr,
                                       AV_BUFFER_FLAG_READONLY);
    const bool converted = sws_scale_frame(sws_, yuv_, source_) >= 0;
    av_frame_unref(source_);
    if (!converted) return 0;
    const auto t1 = Clock::now();
    for (int i = 0; i < 3; ++i) {
      picture_.planes[i] = yuv_->data[i];
      picture_.stride[i] = yuv_->linesize[i];
    }
    picture_.pts = int64_t(ptsNs);
    picture_.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture_.forceqp = qp + 1;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265EncodeAtOnce(encoder_, &picture_, &output_, &nals, &count) != 1) return 0;
    size_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += nals[i].sizeBytes;
    rate_->frameDone(ptsNs, key, qp, bytes);
    conversion += t1 - t0;
    encoding += Clock::now() - t1;
    return bytes;
  }

  Clock::duration conversion{}, encoding{};

 private:
  int width_, height_;
  bool ok_ = false;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVFrame* source_ = nullptr;
  AVFrame* yuv_ = nullptr;
  x265_picture picture_{};
  x265_picture output_{};
  std::optional<QPRateControl> rate_;
  uint64_t frames_ = 0;
};

// What comes out of a VideoEncoder: when each frame arrived and its size, by frame number.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  size_t delivered = 0;
  std::vector<int64_t> handedNs, arrivedNs;
  std::vector<size_t> bytes;
  std::vector<bool> keys;

  explicit Sink(size_t frames) : handedNs(frames + 8), arrivedNs(frames + 8), bytes(frames + 8), keys(frames + 8) {}
  VideoEncoder::Output output() {
    return [this](VideoFrame f) {
      const int64_t t = nowNs();
      std::lock_guard lock(mutex);
      if (f.frameNo < arrivedNs.size()) {
        arrivedNs[f.frameNo] = t;
        bytes[f.frameNo] = f.payload.size();
        keys[f.frameNo] = f.isKey;
      }
      ++delivered;
      changed.notify_all();
    };
  }
  bool waitUntil(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return delivered >= count; });
  }
  bool waitForFrame(size_t frameNo) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrivedNs[frameNo] != 0; });
  }
};

std::shared_ptr<VideoEncoder> makeEncoder(int width, int height, bool capPeaks) {
  return VideoEncoder::make(VideoCompression::makeDefault(), width, height, fps, mbps, true, capPeaks);
}

// Hands in frame i when fewer than two wait: a slot whose frame has just come out may not be
// free yet, and a refused slot would cost a key frame.
bool handIn(VideoEncoder& encoder, Sink& sink, const PixelBufferRef& buffer, uint64_t ptsNs) {
  const uint32_t n = encoder.frameNoForTest();
  if (!sink.waitUntil(n >= 2 ? n - 1 : 0)) return false;
  sink.handedNs[n] = nowNs();
  encoder.encode(buffer, ptsNs, false, false);
  return encoder.frameNoForTest() == n + 1;
}

void BM_Throughput(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1)), kind = int(state.range(2));
  const Clip& clip = Clip::of(width, height, kind);
  const size_t rounds = quick ? 1 : 6;
  const size_t perRound = quick ? 1 : (width > 2000 ? 8 : 20);
  for (auto _ : state) {
    BareX265 bare(width, height);
    Sink sink(rounds * perRound + 2);
    auto encoder = makeEncoder(width, height, false);
    if (!bare.ok() || !encoder) {
      state.SkipWithError("no encoder");
      return;
    }
    encoder->setOnOutput(sink.output());
    // The first key frame of each, and x265's warm-up, are not part of the steady cost.
    size_t bareAt = 0, encoderAt = 0;
    for (int i = 0; i < (quick ? 1 : 2); ++i) {
      bare.encode(*clip.at(bareAt), 1'000'000 + bareAt * frameNs);
      ++bareAt;
      handIn(*encoder, sink, clip.at(encoderAt), 1'000'000 + encoderAt * frameNs);
      ++encoderAt;
    }
    sink.waitUntil(encoderAt);
    bare.conversion = bare.encoding = {};
    double bareMs = 0, encoderMs = 0;
    bool dropped = false;
    for (size_t r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      for (size_t k = 0; k < perRound; ++k, ++bareAt) bare.encode(*clip.at(bareAt), 1'000'000 + bareAt * frameNs);
      bareMs += msSince(t0);
      t0 = Clock::now();
      for (size_t k = 0; k < perRound; ++k, ++encoderAt) {
        dropped |= !handIn(*encoder, sink, clip.at(encoderAt), 1'000'000 + encoderAt * frameNs);
      }
      sink.waitUntil(encoderAt);
      encoderMs += msSince(t0);
    }
    const double frames = double(rounds * perRound);
    const double ratio = bareMs / encoderMs;
    state.counters["bare_fps"] = 1000 * frames / bareMs;
    state.counters["encoder_fps"] = 1000 * frames / encoderMs;
    state.counters["ratio"] = ratio;
    const double convMs = std::chrono::duration<double, std::milli>(bare.conversion).count() / frames;
    const double x265Ms = std::chrono::duration<double, std::milli>(bare.encoding).count() / frames;
    summary.addf("throughput %4dx%-4d %-7s  bare %6.1f fps (conversion %5.2f ms, x265 %5.2f ms)  "
                 "VideoEncoder %6.1f fps  ratio %.3f%s",
                 width, height, kindName(kind), 1000 * frames / bareMs, convMs, x265Ms, 1000 * frames / encoderMs,
                 ratio, dropped ? "  (a frame was dropped)" : "");
  }
}

void BM_RealTime(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1)), kind = int(state.range(2));
  const int rate = int(state.range(3));
  const Clip& clip = Clip::of(width, height, kind);
  size_t offered = quick ? 3 : 300;
  if (const char* env = std::getenv("VX_BENCH_FRAMES"); env && !quick) offered = std::max(10, std::atoi(env));
  for (auto _ : state) {
    Sink sink(offered);
    auto encoder = makeEncoder(width, height, true);
    if (!encoder) {
      state.SkipWithError("no encoder");
      return;
    }
    encoder->setOnOutput(sink.output());
    // The first key frame on its own, so that warm-up is not counted as dropping.
    sink.handedNs[0] = nowNs();
    encoder->encode(clip.at(0), 1'000'000, false, false);
    sink.waitUntil(1);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    const auto start = Clock::now();
    size_t last = 0;
    for (size_t i = 1; i < offered; ++i) {
      std::this_thread::sleep_until(start + interval * long(i - 1));
      const uint32_t n = encoder->frameNoForTest();
      sink.handedNs[n] = nowNs();
      encoder->encode(clip.at(i), uint64_t(1'000'000 + int64_t(i) * interval.count()), false, false);
      if (encoder->frameNoForTest() != n) last = n;
    }
    // The newest frame always comes out; frames the encoder had no time for are dropped, by
    // its slots or by the compression service itself.
    sink.waitForFrame(last);
    std::vector<double> latencyMs;
    size_t keys = 0, arrived = 1;
    {
      std::lock_guard lock(sink.mutex);
      for (size_t n = 1; n <= last; ++n) {
        if (sink.arrivedNs[n] == 0) continue;
        ++arrived;
        latencyMs.push_back(double(sink.arrivedNs[n] - sink.handedNs[n]) / 1e6);
        keys += sink.keys[n];
      }
    }
    const double elapsedS = double(sink.arrivedNs[last] - sink.handedNs[1]) / 1e9;
    encoder.reset();

    // The same frames through the bare loop, one after the other, as the baseline.
    BareX265 bare(width, height);
    std::vector<double> bareMs;
    const size_t bareFrames = std::min<size_t>(offered, quick ? 2 : 60);
    for (size_t i = 0; i < bareFrames; ++i) {
      const auto t0 = Clock::now();
      bare.encode(*clip.at(i), 1'000'000 + i * frameNs);
      if (i > 0) bareMs.push_back(msSince(t0));
    }
    const double median = percentile(latencyMs, 0.5), p99 = percentile(latencyMs, 0.99);
    const double bareMedian = percentile(bareMs, 0.5);
    const double dropShare = double(offered - arrived) / double(offered - 1);
    const double reached = double(arrived - 1) / elapsedS;
    state.counters["dropped_share"] = dropShare;
    state.counters["fps_reached"] = reached;
    state.counters["latency_median_ms"] = median;
    state.counters["latency_p99_ms"] = p99;
    state.counters["latency_ratio"] = median / bareMedian;
    summary.addf("real time %4dx%-4d %-7s at %2d fps: dropped %5.1f %%, reached %5.1f fps (%.2f of offered), "
                 "latency median %6.2f ms p99 %6.2f ms, bare frame %6.2f ms (ratio %.2f), key frames after the "
                 "first %zu",
                 width, height, kindName(kind), rate, 100 * dropShare, reached, reached / rate, median, p99,
                 bareMedian, median / bareMedian, keys);
  }
}

void BM_BitRateStep(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1)), kind = int(state.range(2));
  const Clip& clip = Clip::of(width, height, kind);
  const size_t step = quick ? 2 : 40, after = quick ? 2 : 30;
  for (auto _ : state) {
    Sink sink(step + after);
    auto encoder = makeEncoder(width, height, true);
    if (!encoder) {
      state.SkipWithError("no encoder");
      return;
    }
    encoder->setOnOutput(sink.output());
    for (size_t i = 0; i < step + after; ++i) {
      if (i == step) {
        // As a session changes a running encoder: the average and the cap on peaks.
        constexpr int64_t bits = 5'000'000;
        encoder->session()->setProperty(CompressionProperty::averageBitRate, bits);
        encoder->session()->setProperty(CompressionProperty::dataRateLimits, DataRateLimit{bits / 8 + bits / 16, 1});
      }
      // One at a time, at presentation times 60 per second apart.
      sink.handedNs[i] = nowNs();
      encoder->encode(clip.drawn(i), 1'000'000 + i * frameNs, false, false);
      sink.waitUntil(i + 1);
    }
    auto mean = [&](size_t from, size_t to) {
      double s = 0;
      for (size_t i = from; i < to; ++i) s += double(sink.bytes[i]);
      return s / double(to - from);
    };
    const double targetBefore = 20e6 / 8 / fps, targetAfter = 5e6 / 8 / fps;
    const size_t settled = std::min(step + 2, step + after - 1);
    const double before = mean(step >= 10 ? step - 10 : 1, step), later = mean(settled, step + after);
    size_t worst = 0;
    for (size_t i = settled; i < step + after; ++i) worst = std::max(worst, sink.bytes[i]);
    state.counters["bytes_before"] = before;
    state.counters["bytes_after"] = later;
    state.counters["ratio"] = later / before;
    summary.addf("bit-rate step 20 -> 5 Mbps %4dx%-4d %-7s: mean bytes per frame %8.0f before (aim %.0f), %8.0f "
                 "from the second frame after (aim %.0f), ratio %.2f, largest after %zu (%.2f of aim)",
                 width, height, kindName(kind), before, targetBefore, later, targetAfter, later / before, worst,
                 double(worst) / targetAfter);
    std::string frames = "  bytes frame by frame (| marks the change):";
    for (size_t i = step >= 8 ? step - 8 : 0; i < std::min(step + 16, step + after); ++i) {
      frames += i == step ? " |" : "";
      frames += " " + std::to_string(sink.bytes[i]);
    }
    summary.add(std::move(frames));
  }
}

void sizesAndKinds(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (int kind : {0, 1}) b->Args({w, h, kind});
  }
}

BENCHMARK(BM_Throughput)->Apply(sizesAndKinds)->ArgNames({"w", "h", "pattern"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealTime)
    ->Args({1920, 1080, 0, 60})
    ->Args({1920, 1080, 1, 60})
    ->Args({3840, 2160, 0, 30})
    ->Args({3840, 2160, 1, 30})
    ->ArgNames({"w", "h", "pattern", "fps"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitRateStep)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->ArgNames({"w", "h", "pattern"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quick = bench::smokeRun(argc, argv);
  if (!bench::initialise(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nVideoEncoder over x265, 4:4:4, %lld Mbps%s:\n", static_cast<long long>(mbps),
              quick ? " (smoke run: a few frames each)" : "");
  summary.print();
  benchmark::Shutdown();
  return 0;
}
