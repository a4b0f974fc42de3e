// Video compression sessions: what the encoder relies on of the platform's compression
// service. A session is created for one size and codec, takes its properties, is prepared,
// then encodes BGRA pixel buffers one at a time, each with a handler of its own that later
// receives the encoded sample. Statuses are the platform's: 0 is success.
#pragma once

#include "Platform/PixelBuffer.hpp"
#include "Foundation/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace vx {

using CompressionStatus = int32_t;

namespace CompressionStatusCode {
inline constexpr CompressionStatus ok = 0;
inline constexpr CompressionStatus propertyNotSupported = -12900;
inline constexpr CompressionStatus parameter = -12902;
inline constexpr CompressionStatus invalidSession = -12903;
inline constexpr CompressionStatus allocationFailed = -12904;
inline constexpr CompressionStatus encoderNotFound = -12908;
inline constexpr CompressionStatus encoderMalfunction = -12911;
}  // namespace CompressionStatusCode

enum class VideoCodec { hevc };  // "hvc1": units after their lengths, parameter sets apart

enum class ColorPrimaries { itur709_2 };
enum class TransferFunction { itur709_2, sRGB };
enum class YCbCrMatrix { itur709_2 };
enum class ProfileLevel { hevcMainAuto, hevcMain444Auto };

// At most `bytes` bytes within any window of `seconds`.
struct DataRateLimit {
  int64_t bytes = 0;
  double seconds = 0;
  bool operator==(const DataRateLimit&) const = default;
};

enum class CompressionProperty {
  realTime,                            // bool
  allowFrameReordering,                // bool
  prioritizeEncodingSpeedOverQuality,  // bool
  averageBitRate,                      // int64_t, bits per second
  dataRateLimits,                      // DataRateLimit
  expectedFrameRate,                   // int64_t, frames per second
  maxKeyFrameInterval,                 // int64_t, frames
  maxKeyFrameIntervalDuration,         // int64_t, seconds
  colorPrimaries,                      // ColorPrimaries
  transferFunction,                    // TransferFunction
  yCbCrMatrix,                         // YCbCrMatrix
  profileLevel,                        // ProfileLevel
};
using CompressionPropertyValue =
    std::variant<bool, int64_t, DataRateLimit, ColorPrimaries, TransferFunction, YCbCrMatrix, ProfileLevel>;

// One encoded frame as the handler sees it. It lives only for the handler's call: whoever
// keeps something of it copies it.
class CompressedSample {
 public:
  virtual ~CompressedSample() = default;
  // The length of the sample's data buffer; absent when it has none.
  virtual std::optional<size_t> dataLength() const = 0;
  // Copies the whole data buffer into `out`, which holds exactly dataLength() bytes; false
  // when the bytes cannot be read.
  virtual bool copyData(std::span<uint8_t> out) const = 0;
  // The "not a sync sample" mark of the sample's first attachments; absent without them.
  virtual std::optional<bool> notSync() const = 0;
  virtual bool hasFormatDescription() const = 0;
  // How many parameter sets the format description holds; absent when it cannot tell.
  virtual std::optional<size_t> parameterSetCount() const = 0;
  // One parameter set; absent when it cannot be read. Its bytes may still lack a pointer.
  virtual std::optional<ByteSpan> parameterSet(size_t index) const = 0;
};

// The information flags a handler gets.
namespace EncodeInfo {
inline constexpr uint32_t asynchronous = 1;
inline constexpr uint32_t frameDropped = 2;
}  // namespace EncodeInfo

// Called once for every frame that encodeFrame accepted, on the session's own thread, in
// the order the frames were handed in; the sample is null when there is none.
using EncodeHandler = std::function<void(CompressionStatus status, uint32_t infoFlags, const CompressedSample* sample)>;

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  // Any thread. The average bit rate and the data-rate limits may change while frames are
  // being encoded and take effect from the next frame the session starts on; the other
  // properties are settled before the first frame.
  virtual CompressionStatus setProperty(CompressionProperty key, const CompressionPropertyValue& value) = 0;
  virtual CompressionStatus prepareToEncodeFrames() = 0;
  // Hands in one frame and returns without waiting for it. A refused frame (status not 0)
  // never reaches the handler.
  virtual CompressionStatus encodeFrame(PixelBufferRef buffer, uint64_t presentationNs, bool forceKeyFrame,
                                        EncodeHandler handler) = 0;
  // Ends the session: frames not yet encoded reach their handlers marked dropped, and no
  // handler runs after the call returns (except the one that called it, which finishes).
  // Any thread, also a handler's own; the session stays invalid.
  virtual void invalidate() = 0;
};
using CompressionSessionRef = std::shared_ptr<CompressionSession>;

struct CompressionSessionResult {
  CompressionStatus status = CompressionStatusCode::ok;
  CompressionSessionRef session;  // may be absent even with status 0
};

class VideoCompression {
 public:
  virtual ~VideoCompression() = default;
  virtual CompressionSessionResult createSession(int32_t width, int32_t height, VideoCodec codec,
                                                 bool requireHardwareAcceleration) = 0;
  // A profile constant looked up by its name in the running system; absent when the system
  // has none of that name.
  virtual std::optional<ProfileLevel> profileLevelNamed(std::string_view name) = 0;

  // This machine's compression service (x265 on Linux).
  static std::shared_ptr<VideoCompression> makeDefault();
};

}  // namespace vx
