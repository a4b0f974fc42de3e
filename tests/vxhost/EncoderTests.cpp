// The video encoder over the substitute compression service, on manual time: the service
// hands frames back only when the test delivers them, with samples of any shape.
#include "vxhost/Encoder.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "support/FakeVideoCompression.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace vx;
using namespace vx::test;

namespace {

using P = CompressionProperty;
using Properties = std::vector<std::pair<CompressionProperty, CompressionPropertyValue>>;

// Each test makes an encoder over the fake service, hands frames in, and delivers samples by hand;
// until then a frame stays in flight and holds one of the encoder's three slots. Delivered frames
// land in frames, log lines in log.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VXLog::setSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { VXLog::setSink(nullptr); }

  // The size of 64 by 48 matches buffer. The receiver is attached only when an encoder came back,
  // so tests of a failed creation get the null pointer as it is.
  std::shared_ptr<VideoEncoder> make(int64_t fps = 30, int64_t mbps = 30, bool want444 = true, bool capPeaks = true) {
    auto encoder = VideoEncoder::make(service, 64, 48, fps, mbps, want444, capPeaks);
    if (encoder) encoder->setOnOutput([this](VideoFrame f) { frames.push_back(std::move(f)); });
    return encoder;
  }
  FakeCompressionSession& session() { return *service->last; }
  // Hands in a frame with a capture time of its own.
  void encode(VideoEncoder& encoder, bool forceKey = false, bool refine = false) {
    // Capture times run 5'000, 5'010, 5'020 and so on; calls goes up even when the encoder drops
    // or refuses the frame, so a time identifies the call that handed it in.
    encoder.encode(buffer, 5'000 + 10 * calls++, forceKey, refine);
  }
  std::vector<bool> forcedKeys() {
    std::vector<bool> keys;
    for (const auto& f : session().handedIn()) keys.push_back(f.forceKeyFrame);
    return keys;
  }

  ManualTime time;
  std::shared_ptr<FakeVideoCompression> service = std::make_shared<FakeVideoCompression>();
  PixelBufferRef buffer = PixelBuffer::make(64, 48);
  std::vector<VideoFrame> frames;
  std::vector<std::string> log;
  uint64_t calls = 0;
};

// Lists the properties in the order the encoder must set them, since the comparison is between
// vectors. Without a limit that entry is left out, not set to zero; profiles come last, one entry
// per attempt, including one that was refused.
Properties expectedProperties(int64_t bits, std::optional<DataRateLimit> limit, int64_t expectedRate,
                              std::vector<ProfileLevel> profiles) {
  Properties p;
  p.emplace_back(P::realTime, true);
  p.emplace_back(P::allowFrameReordering, false);
  p.emplace_back(P::prioritizeEncodingSpeedOverQuality, true);
  p.emplace_back(P::averageBitRate, bits);
  if (limit) p.emplace_back(P::dataRateLimits, *limit);
  p.emplace_back(P::expectedFrameRate, expectedRate);
  p.emplace_back(P::maxKeyFrameInterval, int64_t{1'000'000});
  p.emplace_back(P::maxKeyFrameIntervalDuration, int64_t{100'000});
  p.emplace_back(P::colorPrimaries, ColorPrimaries::itur709_2);
  p.emplace_back(P::transferFunction, TransferFunction::sRGB);
  p.emplace_back(P::yCbCrMatrix, YCbCrMatrix::itur709_2);
  for (auto profile : profiles) p.emplace_back(P::profileLevel, profile);
  return p;
}

TEST_F(EncoderTest, SetsItsPropertiesInOrderThenPrepares) {
  // 30 Mbps is 3'750'000 bytes a second, and the cap of 5'625'000 bytes in 1 second is one and a
  // half times that. The expected rate is 150 for 75 fps, twice the frame rate, but 120 for 30
  // fps, where twice would be 60.
  struct Case {
    const char* name;
    int64_t fps, mbps;
    bool capPeaks;
    Properties expected;
  } cases[] = {
      {"30 fps, 30 Mbps, peaks capped", 30, 30, true,
       expectedProperties(30'000'000, DataRateLimit{5'625'000, 1}, 120, {ProfileLevel::hevcMain444Auto})},
      {"75 fps, 8 Mbps, no cap", 75, 8, false, expectedProperties(8'000'000, std::nullopt, 150, {ProfileLevel::hevcMain444Auto})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = make(c.fps, c.mbps, true, c.capPeaks);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(session().properties(), c.expected);
    EXPECT_EQ(session().prepareCount(), 1);
    EXPECT_EQ(encoder->session(), service->last);
  }
  ASSERT_EQ(service->requests.size(), 2u);
  EXPECT_EQ(service->requests[0].width, 64);
  EXPECT_EQ(service->requests[0].height, 48);
  EXPECT_EQ(service->requests[0].codec, VideoCodec::hevc);
  EXPECT_TRUE(service->requests[0].requireHardwareAcceleration);
}

TEST_F(EncoderTest, FallsBackToFourTwoZero) {
  // The 4:2:0 profile is set when 4:4:4 is refused, not found or not wanted. A refused attempt
  // stays in the recorded properties, so that case lists two profiles; when 4:4:4 is not wanted no
  // lookup is made.
  struct Case {
    const char* name;
    bool want444, has444;
    CompressionStatus answer;
    std::string profileName;
    std::vector<ProfileLevel> profilesSet;
    size_t lookups;
  } cases[] = {
      {"found and taken", true, true, 0, "HEVC 4:4:4", {ProfileLevel::hevcMain444Auto}, 1},
      {"found and refused", true, true, CompressionStatusCode::propertyNotSupported, "HEVC 4:2:0",
       {ProfileLevel::hevcMain444Auto, ProfileLevel::hevcMainAuto}, 1},
      {"not found", true, false, 0, "HEVC 4:2:0", {ProfileLevel::hevcMainAuto}, 1},
      {"not wanted", false, true, 0, "HEVC 4:2:0", {ProfileLevel::hevcMainAuto}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = std::make_shared<FakeVideoCompression>();
    service->has444 = c.has444;
    service->profile444Status = c.answer;
    auto encoder = make(60, 20, c.want444);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->profileName(), c.profileName);
    std::vector<ProfileLevel> set;
    for (const auto& [key, value] : session().properties()) {
      if (key == P::profileLevel) set.push_back(std::get<ProfileLevel>(value));
    }
    EXPECT_EQ(set, c.profilesSet);
    ASSERT_EQ(service->lookups.size(), c.lookups);
    if (c.lookups) {
      EXPECT_EQ(service->lookups[0], "kVTProfileLevel_HEVC_Main444_AutoLevel");
    }
    EXPECT_TRUE(log.empty());
  }
}

TEST_F(EncoderTest, YieldsNothingWithoutASession) {
  service->createStatus = CompressionStatusCode::encoderNotFound;
  EXPECT_FALSE(make());
  service->createStatus = 0;
  // Here the status reports success but no session comes back, so the status alone cannot decide
  // the outcome. The log then shows status 0.
  service->withoutSession = true;
  EXPECT_FALSE(make());
  // A size beyond 32 bits never reaches the platform.
  service->withoutSession = false;
  // 2^31 is one above the largest signed 32-bit value, 2'147'483'647. The request count stays at 2
  // because the size is turned down before the service is asked.
  EXPECT_FALSE(VideoEncoder::make(service, int64_t{1} << 31, 48, 30, 30, true, true));
  EXPECT_EQ(service->requests.size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"Encoder: could not create hardware HEVC session (-12908)",
                                           "Encoder: could not create hardware HEVC session (0)",
                                           "Encoder: could not create hardware HEVC session (-12902)"}));
}

TEST_F(EncoderTest, FourthFrameInFlightIsDroppedAndTheNextOneIsAKeyFrame) {
  auto encoder = make();
  for (int i = 0; i < 3; ++i) encode(*encoder);
  // The three frames above fill the slots, so this one is dropped: it is not handed in and the
  // frame counter stays at 3. The need for a key frame is remembered until a slot is free.
  encode(*encoder);
  EXPECT_EQ(session().handedIn().size(), 3u);
  EXPECT_EQ(encoder->frameNoForTest(), 3u);
  ASSERT_TRUE(session().deliver(FakeSample::key()));
  encode(*encoder);
  ASSERT_TRUE(session().deliver(FakeSample::delta()));
  encode(*encoder);
  // The fourth entry is the first frame accepted after the drop; the fifth is not forced, so one
  // key frame settles the debt.
  EXPECT_EQ(forcedKeys(), (std::vector<bool>{false, false, false, true, false}));
  while (session().deliver(FakeSample::delta())) {
  }
  ASSERT_EQ(frames.size(), 5u);
  // The dropped frame took no number.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].frameNo, i);
  EXPECT_TRUE(log.empty());
}

TEST_F(EncoderTest, RefusedFrameGivesItsSlotBackAndForcesAKeyFrame) {
  auto encoder = make();
  session().encodeStatus = CompressionStatusCode::encoderMalfunction;
  encode(*encoder);
  EXPECT_EQ(log, std::vector<std::string>{"Encoder: EncodeFrame failed (-12911)"});
  session().encodeStatus = 0;
  // Three frames fit only if the refused one gave its slot back; otherwise the third would be
  // dropped.
  for (int i = 0; i < 3; ++i) encode(*encoder);
  EXPECT_EQ(forcedKeys(), (std::vector<bool>{true, false, false}));
  // 5'000 went to the refused frame, which is not among those the session recorded.
  EXPECT_EQ(session().handedIn()[0].presentationNs, 5'010u);
}

TEST_F(EncoderTest, FrameWithoutASampleGivesItsSlotBackWithoutAKeyFrame) {
  // Handed over along with an error status or the dropped flag, so that those alone must stop
  // delivery even though a sample is present.
  const FakeSample sample = FakeSample::delta();
  struct Case {
    const char* name;
    CompressionStatus status;
    uint32_t flags;
    const CompressedSample* sample;
  } cases[] = {
      {"failed", CompressionStatusCode::encoderMalfunction, 0, &sample},
      {"dropped", 0, EncodeInfo::frameDropped, &sample},
      {"no sample", 0, 0, nullptr},
  };
  auto encoder = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) encode(*encoder);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session().deliver(c.sample, c.status, c.flags));
  }
  EXPECT_TRUE(frames.empty());
  encode(*encoder);
  // Nine frames from the three rounds plus one: a slot kept in any round would make a later frame
  // be dropped and the list shorter, and a drop would also force a key frame.
  EXPECT_EQ(forcedKeys(), std::vector<bool>(10, false));
}

TEST_F(EncoderTest, ChecksEachSample) {
  // Replaces one parameter set of an otherwise good key frame. The cases below use index 1, so the
  // length check must reach past the first set.
  auto withSet = [](size_t index, std::optional<Bytes> set) {
    FakeSample s = FakeSample::key();
    s.sets[index] = std::move(set);
    return s;
  };
  auto keyWithSets = [](size_t n) { return FakeSample::key(std::vector<size_t>(n, 20)); };
  FakeSample noData = FakeSample::delta();
  noData.data.reset();
  FakeSample copyFails = FakeSample::delta();
  copyFails.copyFails = true;
  FakeSample deltaWithSets = FakeSample::key();
  // The sample still carries its sets, but the mark makes it a delta frame, so they must not be
  // copied into the output.
  deltaWithSets.notSyncMark = true;
  FakeSample noAttachments = FakeSample::key();
  noAttachments.notSyncMark.reset();
  FakeSample noFormat = FakeSample::key();
  noFormat.formatDescription = false;
  FakeSample countBeyondSets = FakeSample::key();
  // The default key sample has three sets, so the one at index 3 cannot be read.
  countBeyondSets.countOverride = 4;
  FakeSample noSets = FakeSample::key({});
  FakeSample countFails = FakeSample::key();
  countFails.countFails = true;
  FakeSample nullPointer = FakeSample::key();
  nullPointer.nullPointerAt = 1;

  struct Case {
    const char* name;
    FakeSample sample;
    bool delivered;
    bool isKey = false;
    size_t sets = 0;
  } cases[] = {
      {"one byte", FakeSample::ofSize(1, false), true},
      {"empty", FakeSample::ofSize(0, false), false},
      {"16711680 bytes", FakeSample::ofSize(16'711'680, false), true},
      {"16711681 bytes", FakeSample::ofSize(16'711'681, false), false},
      {"no data buffer", noData, false},
      {"unreadable bytes", copyFails, false},
      {"not a sync sample", deltaWithSets, true, false, 0},
      {"no attachments", noAttachments, true, true, 3},
      {"key frame without a format description", noFormat, true, true, 0},
      {"two parameter sets", keyWithSets(2), false},
      {"three parameter sets", keyWithSets(3), true, true, 3},
      {"eight parameter sets", keyWithSets(8), true, true, 8},
      {"nine parameter sets", keyWithSets(9), false},
      {"no parameter sets", noSets, false},
      {"a count that cannot be read", countFails, false},
      {"a set that cannot be read", countBeyondSets, false},
      {"a set of 1 byte", withSet(1, Bytes(1, 0x42)), false},
      {"a set of 2 bytes", withSet(1, Bytes(2, 0x42)), true, true, 3},
      {"a set of 65535 bytes", withSet(1, Bytes(65535, 0x42)), true, true, 3},
      {"a set of 65536 bytes", withSet(1, Bytes(65536, 0x42)), false},
      {"a set without a bytes pointer", nullPointer, false},
  };
  auto encoder = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    time.advance(1ms);
    encode(*encoder, false, true);
    // Also proves that rejected samples free their slots: more than three cases are rejected, and
    // held slots would soon leave nothing to deliver.
    ASSERT_TRUE(session().deliver(c.sample));
    ASSERT_EQ(frames.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    const VideoFrame& f = frames[0];
    EXPECT_EQ(f.isKey, c.isKey);
    EXPECT_TRUE(f.isRefine);
    // The counter already holds the next number, hence the minus 1; calls is likewise one ahead of
    // the capture time. A rejected sample has still used up its number.
    EXPECT_EQ(f.frameNo, encoder->frameNoForTest() - 1);
    EXPECT_EQ(f.captureNs, 5'000 + 10 * (calls - 1));
    EXPECT_EQ(f.encodedNs, time.nowNs());
    EXPECT_EQ(f.payload, *c.sample.data);
    ASSERT_EQ(f.parameterSets.size(), c.sets);
    for (size_t i = 0; i < c.sets; ++i) EXPECT_EQ(f.parameterSets[i], *c.sample.sets[i]);
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(EncoderTest, FrameNumberWraps) {
  auto encoder = make();
  encoder->setFrameNoForTest(std::numeric_limits<uint32_t>::max());
  encode(*encoder);
  encode(*encoder);
  while (session().deliver(FakeSample::delta())) {
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frameNo, 4294967295u);
  EXPECT_EQ(frames[1].frameNo, 0u);
}

// Frames still in the session when the encoder goes only give their slots back; the
// encoder's release invalidates the session.
TEST_F(EncoderTest, ReleasedWithFramesInFlight) {
  auto encoder = make();
  auto fake = service->last;
  encode(*encoder);
  encode(*encoder);
  std::weak_ptr<VideoEncoder> weak = encoder;
  encoder.reset();
  // Expiry while two frames are in flight shows that the pending handlers do not own the encoder.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(fake->invalidated());
  EXPECT_TRUE(fake->deliver(FakeSample::key()));
  EXPECT_TRUE(fake->deliver(FakeSample::delta()));
  EXPECT_TRUE(frames.empty());
}

TEST_F(EncoderTest, FramesWithoutAReceiverAreLetGo) {
  // Made directly because the fixture's make() would attach a receiver.
  auto encoder = VideoEncoder::make(service, 64, 48, 30, 30, true, false);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) encode(*encoder);
    while (session().deliver(FakeSample::key())) {
    }
  }
  // The second round is taken in full only if the first gave back its three slots without a
  // receiver: 3 + 3 = 6.
  EXPECT_EQ(session().handedIn().size(), 6u);
}

}  // namespace
