// A compression service for tests: it records what it was told, refuses what the test says,
// and hands frames back only when the test delivers them, with samples of any shape. Frames
// are delivered on the thread that calls deliver (the test's own on manual time).
#pragma once

#include "Platform/VideoCompression.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

// A sample as the test wants it; every accessor can be made to fail.
struct FakeSample final : CompressedSample {
  std::optional<Bytes> data = Bytes{0, 0, 0, 2, 0x26, 0x01};
  bool copyFails = false;
  std::optional<bool> notSyncMark;  // absent: no attachments
  bool formatDescription = true;
  std::optional<size_t> countOverride;                    // else the number of sets
  bool countFails = false;
  std::vector<std::optional<Bytes>> sets;                 // absent: that read fails
  std::optional<size_t> nullPointerAt;                    // that set's bytes have no pointer

  // A key frame with three parameter sets of the given sizes.
  static FakeSample key(std::vector<size_t> setSizes = {24, 42, 8});
  static FakeSample delta();
  static FakeSample ofSize(size_t bytes, bool isKey);

  std::optional<size_t> dataLength() const override;
  bool copyData(std::span<uint8_t> out) const override;
  std::optional<bool> notSync() const override { return notSyncMark; }
  bool hasFormatDescription() const override { return formatDescription; }
  std::optional<size_t> parameterSetCount() const override;
  std::optional<ByteSpan> parameterSet(size_t index) const override;
};

class FakeCompressionSession final : public CompressionSession {
 public:
  struct Frame {
    PixelBufferRef buffer;
    uint64_t presentationNs = 0;
    bool forceKeyFrame = false;
    EncodeHandler handler;
  };

  CompressionStatus setProperty(CompressionProperty key, const CompressionPropertyValue& value) override;
  CompressionStatus prepareToEncodeFrames() override;
  CompressionStatus encodeFrame(PixelBufferRef buffer, uint64_t presentationNs, bool forceKeyFrame,
                                EncodeHandler handler) override;
  void invalidate() override;

  // What the session answers; set before the calls.
  CompressionStatus encodeStatus = CompressionStatusCode::ok;
  CompressionStatus profile444Status = CompressionStatusCode::ok;

  // Hands the oldest waiting frame to its handler. False when none waits.
  bool deliver(const CompressedSample* sample, CompressionStatus status = CompressionStatusCode::ok,
               uint32_t infoFlags = EncodeInfo::asynchronous);
  bool deliver(const FakeSample& sample) { return deliver(&sample); }

  std::vector<std::pair<CompressionProperty, CompressionPropertyValue>> properties() const;
  std::vector<Frame> handedIn() const;  // every accepted frame, without its handler
  size_t waiting() const;
  int prepareCount() const;
  bool invalidated() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<CompressionProperty, CompressionPropertyValue>> properties_;
  std::vector<Frame> handedIn_;
  std::deque<Frame> waiting_;
  int prepareCount_ = 0;
  bool invalidated_ = false;
};

class FakeVideoCompression final : public VideoCompression {
 public:
  CompressionSessionResult createSession(int32_t width, int32_t height, VideoCodec codec,
                                         bool requireHardwareAcceleration) override;
  std::optional<ProfileLevel> profileLevelNamed(std::string_view name) override;

  // Refuse creation with this status; or answer 0 without a session.
  CompressionStatus createStatus = CompressionStatusCode::ok;
  bool withoutSession = false;
  // Whether the 4:4:4 profile constant exists, and what the session says to it.
  bool has444 = true;
  CompressionStatus profile444Status = CompressionStatusCode::ok;
  CompressionStatus encodeStatus = CompressionStatusCode::ok;

  struct Request {
    int32_t width = 0;
    int32_t height = 0;
    VideoCodec codec = VideoCodec::hevc;
    bool requireHardwareAcceleration = false;
  };
  std::vector<Request> requests;
  std::vector<std::string> lookups;
  std::shared_ptr<FakeCompressionSession> last;  // the session made last
};

}  // namespace vx::test
