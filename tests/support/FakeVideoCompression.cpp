/*
 * Stands in for a video encoder whose output the test controls. createSession records each
 * request, then refuses it or makes a session that starts with the service's current answers.
 * encodeFrame queues an accepted frame with its handler, and deliver later runs the oldest handler
 * with the test's sample. One mutex guards a session's queue, records and invalidated flag.
 */
#include "support/FakeVideoCompression.hpp"

#include <cstring>

namespace vx::test {

// The mark is present and false, which makes this a key frame. Each set has its own fill byte, so
// a mix-up shows: the default sizes give 24 bytes of 0x40, 42 of 0x41 and 8 of 0x42.
FakeSample FakeSample::key(std::vector<size_t> setSizes) {
  FakeSample s;
  s.notSyncMark = false;
  uint8_t fill = 0x40;
  for (size_t size : setSizes) s.sets.push_back(Bytes(size, fill++));
  return s;
}

FakeSample FakeSample::delta() {
  FakeSample s;
  s.notSyncMark = true;
  return s;
}

FakeSample FakeSample::ofSize(size_t bytes, bool isKey) {
  FakeSample s = isKey ? key() : delta();
  s.data = Bytes(bytes, 0x5A);
  return s;
}

std::optional<size_t> FakeSample::dataLength() const {
  if (!data) return std::nullopt;
  return data->size();
}

bool FakeSample::copyData(std::span<uint8_t> out) const {
  if (copyFails || !data || out.size() != data->size()) return false;
  std::memcpy(out.data(), data->data(), out.size());
  return true;
}

// Failure wins over the override, and the override leaves the sets alone: with three sets and an
// override of 5, reads at 3 and 4 find nothing.
std::optional<size_t> FakeSample::parameterSetCount() const {
  if (countFails) return std::nullopt;
  if (countOverride) return *countOverride;
  return sets.size();
}

std::optional<ByteSpan> FakeSample::parameterSet(size_t index) const {
  if (index >= sets.size() || !sets[index]) return std::nullopt;
  // This read succeeds with an empty span, unlike the absent result above.
  if (nullPointerAt == index) return ByteSpan(static_cast<const uint8_t*>(nullptr), size_t(0));
  return ByteSpan(*sets[index]);
}

CompressionStatus FakeCompressionSession::setProperty(CompressionProperty key, const CompressionPropertyValue& value) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so a refused property is listed too.
  properties_.emplace_back(key, value);
  if (key == CompressionProperty::profileLevel && value == CompressionPropertyValue(ProfileLevel::hevcMain444Auto)) {
    return profile444Status;
  }
  return CompressionStatusCode::ok;
}

CompressionStatus FakeCompressionSession::prepareToEncodeFrames() {
  std::lock_guard lock(mutex_);
  ++prepareCount_;
  return CompressionStatusCode::ok;
}

CompressionStatus FakeCompressionSession::encodeFrame(PixelBufferRef buffer, uint64_t presentationNs, bool forceKeyFrame,
                                                      EncodeHandler handler) {
  std::lock_guard lock(mutex_);
  if (invalidated_) return CompressionStatusCode::invalidSession;
  if (encodeStatus != CompressionStatusCode::ok) return encodeStatus;
  // Recorded first because the next line moves the buffer away. The record has no handler, so it
  // keeps nothing alive that a handler captured.
  handedIn_.push_back(Frame{buffer, presentationNs, forceKeyFrame, nullptr});
  waiting_.push_back(Frame{std::move(buffer), presentationNs, forceKeyFrame, std::move(handler)});
  return CompressionStatusCode::ok;
}

void FakeCompressionSession::invalidate() {
  std::lock_guard lock(mutex_);
  // Stops new frames only; those already waiting can still be delivered.
  invalidated_ = true;
}

bool FakeCompressionSession::deliver(const CompressedSample* sample, CompressionStatus status, uint32_t infoFlags) {
  Frame frame;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    frame = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Called without the lock: the mutex is not recursive, and a handler may call back into the
  // session.
  frame.handler(status, infoFlags, sample);
  return true;
}

std::vector<std::pair<CompressionProperty, CompressionPropertyValue>> FakeCompressionSession::properties() const {
  std::lock_guard lock(mutex_);
  return properties_;
}

std::vector<FakeCompressionSession::Frame> FakeCompressionSession::handedIn() const {
  std::lock_guard lock(mutex_);
  return handedIn_;
}

size_t FakeCompressionSession::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

int FakeCompressionSession::prepareCount() const {
  std::lock_guard lock(mutex_);
  return prepareCount_;
}

bool FakeCompressionSession::invalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

CompressionSessionResult FakeVideoCompression::createSession(int32_t width, int32_t height, VideoCodec codec,
                                                             bool requireHardwareAcceleration) {
  requests.push_back({width, height, codec, requireHardwareAcceleration});
  if (createStatus != CompressionStatusCode::ok || withoutSession) return {createStatus, nullptr};
  last = std::make_shared<FakeCompressionSession>();
  // Copied once, so later changes to the service's fields reach only sessions made after them.
  last->profile444Status = profile444Status;
  last->encodeStatus = encodeStatus;
  return {CompressionStatusCode::ok, last};
}

std::optional<ProfileLevel> FakeVideoCompression::profileLevelNamed(std::string_view name) {
  lookups.emplace_back(name);
  if (has444 && name == "kVTProfileLevel_HEVC_Main444_AutoLevel") return ProfileLevel::hevcMain444Auto;
  return std::nullopt;
}

}  // namespace vx::test
