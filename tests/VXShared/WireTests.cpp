#include "VXShared/Wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

using namespace vx;

namespace {

TEST(Wire, WireNumbersAndDeclarationOrder) {
  EXPECT_EQ(msgFromRawValue(26), Msg::lockNow);
  EXPECT_EQ(msgFromRawValue(27), Msg::forgetRequest);
  EXPECT_EQ(msgFromRawValue(35), Msg::disconnectRequested);
  EXPECT_EQ(msgFromRawValue(0), std::nullopt);
  EXPECT_EQ(msgFromRawValue(36), std::nullopt);
  EXPECT_EQ(msgFromRawValue(255), std::nullopt);
  std::set<uint8_t> numbers;
  for (Msg m : allMsgKinds) {
    numbers.insert(rawValue(m));
    EXPECT_EQ(msgFromRawValue(rawValue(m)), m);
  }
  EXPECT_EQ(numbers.size(), 35u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 35);
  EXPECT_EQ(allMsgKinds.front(), Msg::hello);
  EXPECT_EQ(allMsgKinds[24], Msg::lockPolicy);
  EXPECT_EQ(allMsgKinds[25], Msg::forgetRequest);
  EXPECT_EQ(allMsgKinds.back(), Msg::lockNow);
}

// The contract with the viewer: every kind's sender and bounds, checked one below, at and
// one above each bound, in both directions.
struct LengthRow {
  Msg kind;
  ConnectionSide from;  // the only side it may travel from
  int64_t min;
  int64_t max;
};

constexpr auto H = ConnectionSide::host;
constexpr auto V = ConnectionSide::viewer;

const LengthRow kLengths[] = {
    {Msg::hello, V, 2, 4096},        {Msg::helloAck, H, 2, 4096},
    {Msg::video, H, 27, 16777216},    {Msg::ping, V, 8, 8},
    {Msg::pong, H, 16, 16},           {Msg::cursor, H, 56, 1048576},
    {Msg::keyframeRequest, V, 0, 0}, {Msg::resetInput, V, 0, 0},
    {Msg::error, H, 1, 1024},         {Msg::bye, H, 0, 0},
    {Msg::disconnect, V, 0, 0},      {Msg::visibility, V, 1, 1},
    {Msg::spaces, H, 2, 4096},        {Msg::switchSpace, V, 1, 1},
    {Msg::locked, H, 1, 1},           {Msg::unlock, V, 1, 1024},
    {Msg::openSettings, V, 1, 32},   {Msg::addSpace, V, 0, 0},
    {Msg::shareSpace, V, 2, 2},      {Msg::removeSpace, V, 1, 1},
    {Msg::barQuery, V, 0, 0},        {Msg::barDisplay, H, 0, 65536},
    {Msg::rate, V, 4, 4},            {Msg::lockPolicy, V, 1, 1},
    {Msg::forgetRequest, V, 0, 0},   {Msg::forgetChallenge, H, 32, 32},
    {Msg::forgetProof, V, 32, 32},   {Msg::forgetAck, H, 0, 0},
    {Msg::clipboardInterest, V, 1, 1}, {Msg::clipboardGrant, H, 1, 1},
    {Msg::clipboardToHost, V, 3, 8388610}, {Msg::clipboardToViewer, H, 3, 8388610},
    {Msg::disconnectRequested, H, 0, 0}, {Msg::lockNow, V, 0, 0},
};

TEST(Wire, AcceptsLengthsByKindAndDirection) {
  EXPECT_EQ(std::size(kLengths) + 1, allMsgKinds.size()) << "every kind but input is in the table";
  for (const auto& row : kLengths) {
    SCOPED_TRACE(std::string(msgName(row.kind)));
    for (int64_t length : {row.min - 1, row.min, row.max, row.max + 1, int64_t{-1}}) {
      bool inRange = length >= row.min && length <= row.max;
      EXPECT_EQ(accepts(row.kind, length, row.from), inRange) << "length " << length;
      EXPECT_FALSE(accepts(row.kind, length, otherSide(row.from))) << "wrong direction, length " << length;
    }
  }
}

TEST(Wire, InputAcceptsExactlyItsThreeForms) {
  for (int64_t length = -1; length <= 50; ++length) {
    bool form = length == 11 || length == 13 || length == 44;
    EXPECT_EQ(accepts(Msg::input, length, V), form) << length;
    EXPECT_FALSE(accepts(Msg::input, length, H)) << length;
  }
}

TEST(Wire, AdmissionByPhase) {
  const std::set<Msg> desktop = {Msg::input,        Msg::ping,         Msg::keyframeRequest, Msg::resetInput,
                                 Msg::disconnect,   Msg::visibility,   Msg::switchSpace,     Msg::unlock,
                                 Msg::openSettings, Msg::addSpace,     Msg::shareSpace,      Msg::removeSpace,
                                 Msg::barQuery,     Msg::rate,         Msg::lockPolicy,      Msg::clipboardInterest,
                                 Msg::clipboardToHost, Msg::lockNow};
  EXPECT_EQ(desktop.size(), 18u);
  for (Msg m : allMsgKinds) {
    SCOPED_TRACE(std::string(msgName(m)));
    EXPECT_EQ(allows(HostMessagePhase::waiting, m), m == Msg::hello || m == Msg::forgetRequest);
    EXPECT_EQ(allows(HostMessagePhase::desktop, m), desktop.count(m) == 1);
    EXPECT_EQ(allows(HostMessagePhase::revoking, m), m == Msg::forgetProof);
    EXPECT_FALSE(allows(HostMessagePhase::finished, m));
  }
}

TEST(Wire, WriterIsBigEndian) {
  ByteWriter w(32);
  w.u8(0xAB);
  w.u16(0x0102);
  w.u32(0x03040506);
  w.u64(0x0708090A0B0C0D0Eull);
  w.f64(1.0);
  w.bytes(Bytes{0xFF, 0x00});
  EXPECT_EQ(w.data, (Bytes{0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                           0x0D, 0x0E, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00}));
}

TEST(Wire, ReaderRoundTripsTheWriter) {
  ByteWriter w;
  w.u8(255);
  w.u16(65535);
  w.u32(0xFFFFFFFFu);
  w.u64(~0ull);
  w.f64(-0.0);
  w.f64(1e308);
  w.bytes(bytesOf("tail"));
  ByteReader r(w.data);
  EXPECT_EQ(r.u8(), 255);
  EXPECT_EQ(r.u16(), 65535);
  EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.u64(), ~0ull);
  double negZero = r.f64();
  EXPECT_TRUE(negZero == 0.0 && std::signbit(negZero));
  EXPECT_EQ(r.f64(), 1e308);
  EXPECT_EQ(r.rest(), bytesOf("tail"));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.failed);
}

TEST(Wire, ShortReadFailsWithoutMovingAndLaterReadsGoOn) {
  Bytes three{0x01, 0x02, 0x03};
  ByteReader r(three);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.bytes(2), Bytes{});
  EXPECT_EQ(r.f64(), 0.0);
  EXPECT_EQ(r.u8(), 0x03);
  EXPECT_TRUE(r.failed) << "never cleared";
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Wire, ReaderOverASliceStartsAtTheSlice) {
  Bytes data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ByteReader r(ByteSpan(data).subspan(10));
  EXPECT_EQ(r.u8(), 10);
  Bytes b = r.bytes(3);
  EXPECT_EQ(b, (Bytes{11, 12, 13}));
  EXPECT_EQ(r.remaining(), 6u);
}

// Video frames

Bytes unit(size_t length, uint8_t fill = 0xAA) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(length));
  w.bytes(Bytes(length, fill));
  return w.data;
}

Bytes units(std::initializer_list<size_t> lengths) {
  Bytes out;
  for (size_t n : lengths) {
    Bytes u = unit(n);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

VideoFrame keyFrame() {
  VideoFrame f;
  f.isKey = true;
  f.frameNo = 7;
  f.captureNs = 1000;
  f.encodedNs = 2000;
  f.parameterSets = {Bytes{0x40, 0x01}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01}};
  f.payload = units({2, 10});
  return f;
}

VideoFrame deltaFrame() {
  VideoFrame f;
  f.frameNo = 8;
  f.captureNs = 3000;
  f.encodedNs = 3000;
  f.payload = units({2});
  return f;
}

TEST(VideoFrame, LayoutOfTheHeader) {
  VideoFrame f = deltaFrame();
  f.isRefine = true;
  f.frameNo = 0x01020304;
  f.captureNs = 0x1112131415161718;
  f.encodedNs = 0x1112131415161719;
  EXPECT_EQ(f.encoded(), (Bytes{0x02, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x11,
                                0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x19, 0x00, 0, 0, 0, 2, 0xAA, 0xAA}));
  EXPECT_EQ(keyFrame().encoded().size(), 22u + 4 + 5 + 4 + 6 + 14);
  EXPECT_EQ(keyFrame().encoded()[0], 0x01);
  EXPECT_EQ(keyFrame().encoded()[21], 3);
}

TEST(VideoFrame, RoundTripsEveryBound) {
  std::vector<VideoFrame> cases{keyFrame(), deltaFrame()};
  VideoFrame most = keyFrame();
  most.isRefine = true;
  most.frameNo = 0xFFFFFFFF;
  most.captureNs = 0x1FFFFFFFFFFFFFFE;
  most.encodedNs = 0x1FFFFFFFFFFFFFFE;
  most.parameterSets.assign(8, Bytes(65535, 0x5A));
  most.payload.clear();
  for (int i = 0; i < 4096; ++i) {
    Bytes u = unit(2, static_cast<uint8_t>(i));
    most.payload.insert(most.payload.end(), u.begin(), u.end());
  }
  cases.push_back(most);
  VideoFrame least = keyFrame();
  least.captureNs = 0;
  least.encodedNs = 0;
  least.frameNo = 0;
  least.parameterSets.assign(3, Bytes{0, 0});
  cases.push_back(least);
  VideoFrame big = deltaFrame();
  big.payload = units({16777216 - 22 - 4});
  cases.push_back(big);
  for (const auto& f : cases) {
    SCOPED_TRACE(f.encoded().size());
    auto back = VideoFrame::decode(f.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
}

TEST(VideoFrame, RefusesMalformedFrames) {
  struct Row {
    const char* name;
    std::function<Bytes()> make;
    bool decodes;
  };
  auto with = [](std::function<void(VideoFrame&)> change) {
    return [change] {
      VideoFrame f = keyFrame();
      change(f);
      return f.encoded();
    };
  };
  auto delta = [](std::function<void(VideoFrame&)> change) {
    return [change] {
      VideoFrame f = deltaFrame();
      change(f);
      return f.encoded();
    };
  };
  auto patched = [](size_t at, uint8_t value) {
    return [at, value] {
      Bytes b = keyFrame().encoded();
      b[at] = value;
      return b;
    };
  };
  const Row rows[] = {
      {"key frame", with([](VideoFrame&) {}), true},
      {"delta frame", delta([](VideoFrame&) {}), true},
      {"refine delta frame", delta([](VideoFrame& f) { f.isRefine = true; }), true},
      {"flags 3 with three sets", patched(0, 3), true},
      {"flags 4", patched(0, 4), false},
      {"flags 5", patched(0, 5), false},
      {"flags 0x80", patched(0, 0x80), false},
      {"delta frame with one set", delta([](VideoFrame& f) { f.parameterSets = {Bytes{1, 2}}; }), false},
      {"key frame with no sets", with([](VideoFrame& f) { f.parameterSets.clear(); }), false},
      {"key frame with two sets", with([](VideoFrame& f) { f.parameterSets.resize(2); }), false},
      {"key frame with eight sets", with([](VideoFrame& f) { f.parameterSets.assign(8, Bytes{1, 2}); }), true},
      {"key frame with nine sets", with([](VideoFrame& f) { f.parameterSets.assign(9, Bytes{1, 2}); }), false},
      {"set of length 1", with([](VideoFrame& f) { f.parameterSets[1] = Bytes{1}; }), false},
      {"set of length 0", with([](VideoFrame& f) { f.parameterSets[2] = Bytes{}; }), false},
      {"encoded one before captured", delta([](VideoFrame& f) { f.encodedNs = f.captureNs - 1; }), false},
      {"encoded at the limit", delta([](VideoFrame& f) { f.encodedNs = 0x1FFFFFFFFFFFFFFE; }), true},
      {"encoded beyond the limit", delta([](VideoFrame& f) { f.encodedNs = 0x1FFFFFFFFFFFFFFF; }), false},
      {"encoded at the top", delta([](VideoFrame& f) { f.captureNs = f.encodedNs = ~0ull; }), false},
      {"no payload", delta([](VideoFrame& f) { f.payload.clear(); }), false},
      {"one unit of length 2", delta([](VideoFrame& f) { f.payload = units({2}); }), true},
      {"unit of length 1", delta([](VideoFrame& f) { f.payload = units({1}); }), false},
      {"unit of length 0", delta([](VideoFrame& f) { f.payload = units({4, 0}); }), false},
      {"a trailing byte", delta([](VideoFrame& f) { f.payload.push_back(0); }), false},
      {"three trailing bytes", delta([](VideoFrame& f) { f.payload.insert(f.payload.end(), {0, 0, 0}); }), false},
      {"unit longer than what is left", delta([](VideoFrame& f) { f.payload.pop_back(); }), false},
      {"unit length beyond 32 bits of payload", delta([](VideoFrame& f) { f.payload = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}; }), false},
      {"4096 units", delta([](VideoFrame& f) { f.payload.clear(); for (int i = 0; i < 4096; ++i) { auto u = unit(2); f.payload.insert(f.payload.end(), u.begin(), u.end()); } }), true},
      {"4097 units", delta([](VideoFrame& f) { f.payload.clear(); for (int i = 0; i < 4097; ++i) { auto u = unit(2); f.payload.insert(f.payload.end(), u.begin(), u.end()); } }), false},
      {"set cut short", [] { Bytes b = keyFrame().encoded(); b.resize(22 + 2 + 2 + 2 + 1); return b; }, false},
      {"header only", [] { Bytes b = deltaFrame().encoded(); b.resize(22); return b; }, false},
      {"header cut short", [] { Bytes b = deltaFrame().encoded(); b.resize(21); return b; }, false},
      {"nothing", [] { return Bytes{}; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VideoFrame::decode(row.make()).has_value(), row.decodes);
  }
}

// Input events

using Mouse = InputEvent::Mouse;
using Scroll = InputEvent::Scroll;
using Key = InputEvent::Key;
using FlagsChanged = InputEvent::FlagsChanged;

TEST(InputEvent, LayoutOfEachCase) {
  Mouse m{MouseKind::drag, 3, 0.5, 1.0, -2.0, 4.0, 2, 0x00120000};
  Bytes mb = InputEvent(m).encoded();
  ASSERT_EQ(mb.size(), 44u);
  EXPECT_EQ(Bytes(mb.begin(), mb.begin() + 3), (Bytes{1, 3, 3}));
  EXPECT_EQ(Bytes(mb.begin() + 3, mb.begin() + 5), (Bytes{0x3F, 0xE0}));   // 0.5
  EXPECT_EQ(Bytes(mb.begin() + 11, mb.begin() + 13), (Bytes{0x3F, 0xF0}));  // 1.0
  EXPECT_EQ(Bytes(mb.begin() + 19, mb.begin() + 21), (Bytes{0xC0, 0x00}));  // -2.0
  EXPECT_EQ(Bytes(mb.begin() + 27, mb.begin() + 29), (Bytes{0x40, 0x10}));  // 4.0
  EXPECT_EQ(Bytes(mb.begin() + 35, mb.end()), (Bytes{2, 0, 0, 0, 0, 0, 0x12, 0, 0}));

  Scroll s{1.0, -1.0, 0.5, 2.0, true, 128, 3, 0x00800000};
  Bytes sb = InputEvent(s).encoded();
  ASSERT_EQ(sb.size(), 44u);
  EXPECT_EQ(sb[0], 2);
  EXPECT_EQ(Bytes(sb.begin() + 1, sb.begin() + 3), (Bytes{0x3F, 0xF0}));
  EXPECT_EQ(Bytes(sb.begin() + 9, sb.begin() + 11), (Bytes{0xBF, 0xF0}));
  EXPECT_EQ(Bytes(sb.begin() + 33, sb.end()), (Bytes{1, 128, 3, 0, 0, 0, 0, 0, 0x80, 0, 0}));

  EXPECT_EQ(InputEvent(Key{true, 0x0102, 0x00100000, true}).encoded(),
            (Bytes{3, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0x10, 0, 0, 1}));
  EXPECT_EQ(InputEvent(FlagsChanged{56, 0x00020000}).encoded(), (Bytes{4, 0, 56, 0, 0, 0, 0, 0, 0x02, 0, 0}));
}

TEST(InputEvent, RoundTripsEveryBound) {
  const InputEvent cases[] = {
      Mouse{MouseKind::move, 0, 0.0, 0.0, 0, 0, 0, 0},
      Mouse{MouseKind::down, 31, 1.0, 1.0, 65536, -65536, 32, 0x00FF0000},
      Mouse{MouseKind::up, 1, -64, 64, -0.0, 0.25, 1, 0x00010000},
      Mouse{MouseKind::drag, 2, 64, -64, 1e-300, -1e-300, 2, 0x00800000},
      Scroll{-64, 64, -65536, 65536, true, 0, 0, 0},
      Scroll{0.5, -0.5, 0, 0, false, 1, 1, 0x00FF0000},
      Scroll{0, 0, 1, 1, false, 2, 2, 0},
      Scroll{0, 0, 1, 1, true, 4, 3, 0},
      Scroll{0, 0, 1, 1, false, 8, 0, 0},
      Scroll{0, 0, 1, 1, false, 128, 0, 0},
      Key{true, 0, 0, false},
      Key{false, 127, 0x00FF0000, true},
      Key{true, 160, 0x00100000, false},
      FlagsChanged{54, 0},
      FlagsChanged{63, 0x00FF0000},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.traceText());
    Bytes b = e.encoded();
    auto back = InputEvent::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    EXPECT_EQ(back->encoded(), b);
  }
  auto negZero = InputEvent::decode(InputEvent(Mouse{MouseKind::up, 1, -0.0, 0, 0, 0, 1, 0}).encoded());
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(std::signbit(std::get<Mouse>(negZero->event).x));
}

TEST(InputEvent, RefusesOutOfRangeEvents) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  auto patched = [](InputEvent e, size_t at, uint8_t value) {
    Bytes b = e.encoded();
    b[at] = value;
    return b;
  };
  auto resized = [](InputEvent e, size_t size) {
    Bytes b = e.encoded();
    b.resize(size);
    return b;
  };
  const Mouse move{MouseKind::move, 0, 0.5, 0.5, 0, 0, 0, 0};
  const Scroll scroll{0, 0, 1, 1, false, 0, 0, 0};
  const Key key{true, 0, 0, false};
  auto mouse = [](MouseKind kind, double x, double y) { return InputEvent(Mouse{kind, 0, x, y, 0, 0, 0, 0}); };
  struct Row {
    const char* name;
    Bytes payload;
    bool decodes;
  };
  const Row rows[] = {
      {"move at the centre", mouse(MouseKind::move, 0.5, 0.5).encoded(), true},
      {"move at (1.5, 0.5)", mouse(MouseKind::move, 1.5, 0.5).encoded(), false},
      {"move at (0.5, -0.1)", mouse(MouseKind::move, 0.5, -0.1).encoded(), false},
      {"down at (0, 1.01)", mouse(MouseKind::down, 0, 1.01).encoded(), false},
      {"drag at (1.5, 0.5)", mouse(MouseKind::drag, 1.5, 0.5).encoded(), true},
      {"drag at (-64.5, 0)", mouse(MouseKind::drag, -64.5, 0).encoded(), false},
      {"up at (0, 64.5)", mouse(MouseKind::up, 0, 64.5).encoded(), false},
      {"move at NaN", mouse(MouseKind::move, nan, 0.5).encoded(), false},
      {"drag at infinity", mouse(MouseKind::drag, 0, inf).encoded(), false},
      {"mouse dx beyond 65536", InputEvent(Mouse{MouseKind::move, 0, 0, 0, 65536.5, 0, 0, 0}).encoded(), false},
      {"mouse dy NaN", InputEvent(Mouse{MouseKind::move, 0, 0, 0, 0, nan, 0, 0}).encoded(), false},
      {"mouse kind 4", patched(move, 1, 4), false},
      {"mouse kind 255", patched(move, 1, 255), false},
      {"button 32", patched(move, 2, 32), false},
      {"clicks 33", patched(move, 35, 33), false},
      {"mouse flags bit 0x1000000", patched(move, 39, 0x01), false},
      {"mouse flags bit 0x100", patched(move, 42, 0x01), false},
      {"mouse flags top bit", patched(move, 36, 0x80), false},
      {"mouse one byte short", resized(move, 43), false},
      {"mouse one byte over", resized(move, 45), false},
      {"scroll phase 16", InputEvent(Scroll{0, 0, 1, 1, false, 16, 0, 0}).encoded(), false},
      {"scroll phase 3", InputEvent(Scroll{0, 0, 1, 1, false, 3, 0, 0}).encoded(), false},
      {"scroll phase 128", InputEvent(Scroll{0, 0, 1, 1, false, 128, 0, 0}).encoded(), true},
      {"scroll momentum 4", InputEvent(Scroll{0, 0, 1, 1, false, 0, 4, 0}).encoded(), false},
      {"scroll precise byte 2", patched(scroll, 33, 2), false},
      {"scroll x beyond 64", InputEvent(Scroll{64.5, 0, 1, 1, false, 0, 0, 0}).encoded(), false},
      {"scroll y beyond -64", InputEvent(Scroll{0, -64.5, 1, 1, false, 0, 0, 0}).encoded(), false},
      {"scroll dx beyond 65536", InputEvent(Scroll{0, 0, -65537, 1, false, 0, 0, 0}).encoded(), false},
      {"scroll dy NaN", InputEvent(Scroll{0, 0, 1, nan, false, 0, 0, 0}).encoded(), false},
      {"scroll flags bit 0x1000000", patched(scroll, 39, 0x01), false},
      {"scroll flags bit 0x100", patched(scroll, 42, 0x01), false},
      {"scroll as 13 bytes", resized(scroll, 13), false},
      {"key code 127", InputEvent(Key{true, 127, 0, false}).encoded(), true},
      {"key code 160", InputEvent(Key{true, 160, 0, false}).encoded(), true},
      {"key code 128", InputEvent(Key{true, 128, 0, false}).encoded(), false},
      {"key code 200", InputEvent(Key{true, 200, 0, false}).encoded(), false},
      {"key code 0x10000 - 1", InputEvent(Key{true, 0xFFFF, 0, false}).encoded(), false},
      {"key down byte 2", patched(key, 1, 2), false},
      {"key repeat byte 2", patched(key, 12, 2), false},
      {"key flags bit 0x1000000", InputEvent(Key{true, 0, 0x01000000, false}).encoded(), false},
      {"key flags bit 0x100", InputEvent(Key{true, 0, 0x100, false}).encoded(), false},
      {"key as 12 bytes", resized(key, 12), false},
      {"key as 14 bytes", resized(key, 14), false},
      {"modifier 53", InputEvent(FlagsChanged{53, 0}).encoded(), false},
      {"modifier 54", InputEvent(FlagsChanged{54, 0}).encoded(), true},
      {"modifier 63", InputEvent(FlagsChanged{63, 0}).encoded(), true},
      {"modifier 64", InputEvent(FlagsChanged{64, 0}).encoded(), false},
      {"modifier flags bit 0x1000000", InputEvent(FlagsChanged{56, 0x01000000}).encoded(), false},
      {"modifier flags bit 0x100", InputEvent(FlagsChanged{56, 0x100}).encoded(), false},
      {"modifier as 10 bytes", resized(FlagsChanged{56, 0}, 10), false},
      {"modifier as 44 bytes", resized(FlagsChanged{56, 0}, 44), false},
      {"type 0", Bytes(11, 0), false},
      {"type 5", patched(FlagsChanged{56, 0}, 0, 5), false},
      {"type byte only", Bytes{3}, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InputEvent::decode(row.payload).has_value(), row.decodes);
  }
}

TEST(InputEvent, IsMoveOnlyForMouseMoves) {
  EXPECT_TRUE(InputEvent(Mouse{MouseKind::move}).isMove());
  EXPECT_FALSE(InputEvent(Mouse{MouseKind::drag}).isMove());
  EXPECT_FALSE(InputEvent(Mouse{MouseKind::down}).isMove());
  EXPECT_FALSE(InputEvent(Scroll{}).isMove());
  EXPECT_FALSE(InputEvent(Key{}).isMove());
}

TEST(InputEvent, TraceText) {
  struct Row {
    InputEvent event;
    const char* text;
  };
  const Row rows[] = {
      {Key{true, 0, 0, false}, "key 0 down modifiers -"},
      {Key{false, 12, ModifierFlag::command, true}, "key 12 up (repeat) modifiers \u2318"},
      {Mouse{MouseKind::drag, 1, 0.5, -1.25, 3, 4, 2, ModifierFlag::shift | ModifierFlag::command},
       "pointer drag b1 (0.500, -1.250) clicks 2 modifiers \u21E7\u2318"},
      {Mouse{MouseKind::move, 0, 0.12345, 1, 0, 0, 0, 0}, "pointer move b0 (0.123, 1.000) clicks 0 modifiers -"},
      {Mouse{MouseKind::down, 31, 0, 0, 0, 0, 32, 0}, "pointer down b31 (0.000, 0.000) clicks 32 modifiers -"},
      {Mouse{MouseKind::up, 2, 64, -64, 0, 0, 1, 0}, "pointer up b2 (64.000, -64.000) clicks 1 modifiers -"},
      {Scroll{0.3, 0.4, 1.55, -2, true, 1, 0, ModifierFlag::control}, "scroll (1.6, -2.0) modifiers \u2303"},
      {Scroll{0, 0, -65536, 65536, false, 0, 0, 0}, "scroll (-65536.0, 65536.0) modifiers -"},
      {FlagsChanged{56, ModifierFlag::shift}, "modifier 56 \u2192 flags \u21E7"},
      {FlagsChanged{57, 0}, "modifier 57 \u2192 flags -"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.event.traceText(), row.text);
}

TEST(InputEvent, FlagsText) {
  struct Row {
    uint64_t flags;
    const char* text;
  };
  const Row rows[] = {
      {0, "-"},
      {ModifierFlag::numericPad, "-"},
      {ModifierFlag::help | ModifierFlag::numericPad | 0x100, "-"},
      {ModifierFlag::control | ModifierFlag::command, "\u2303\u2318"},
      {ModifierFlag::capsLock | ModifierFlag::function | ModifierFlag::command | ModifierFlag::shift |
           ModifierFlag::option | ModifierFlag::control,
       "\u2303\u2325\u21E7\u2318fncaps"},
      {ModifierFlag::option, "\u2325"},
      {ModifierFlag::function, "fn"},
      {ModifierFlag::capsLock | ModifierFlag::numericPad, "caps"},
      {~0ull, "\u2303\u2325\u21E7\u2318fncaps"},
  };
  for (const auto& row : rows) EXPECT_EQ(vxFlagsText(row.flags), row.text) << std::hex << row.flags;
}

// Cursor shapes

Bytes png(uint32_t width, uint32_t height, size_t extra = 0) {
  ByteWriter w;
  w.bytes(Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52});
  w.u32(width);
  w.u32(height);
  w.bytes(Bytes(extra, 0x11));
  return w.data;
}

TEST(CursorShape, LayoutAndRoundTrip) {
  CursorShape arrow{4, 5.5, 16, 16, png(32, 32, 40)};
  Bytes b = arrow.encoded();
  ASSERT_EQ(b.size(), 32u + 64);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x40, 0x10}));       // 4.0
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 18), (Bytes{0x40, 0x30}));  // 16.0
  EXPECT_EQ(Bytes(b.begin() + 32, b.end()), arrow.png);
  const CursorShape cases[] = {
      arrow,
      {0, 0, 1, 1, png(1, 1)},
      {512, 512, 512, 512, png(1024, 1024, 1048576 - 56)},
      {-0.0, 0, 1, 1, png(1, 1024)},
  };
  for (const auto& c : cases) {
    auto back = CursorShape::decode(c.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
}

TEST(CursorShape, RefusesOutOfRangeShapes) {
  const double nan = std::nan("");
  Bytes gif = bytesOf("GIF89a");
  gif.resize(24, 0x01);
  Bytes badChunk = png(16, 16);
  badChunk[11] = 0x0E;
  struct Row {
    const char* name;
    CursorShape shape;
    bool decodes;
  };
  const Row rows[] = {
      {"16 x 16 with the hot spot at (16, 16)", {16, 16, 16, 16, png(32, 32)}, true},
      {"hot spot (16.5, 0)", {16.5, 0, 16, 16, png(32, 32)}, false},
      {"hot spot (0, 16.5)", {0, 16.5, 16, 16, png(32, 32)}, false},
      {"hot spot (-0.1, 0)", {-0.1, 0, 16, 16, png(32, 32)}, false},
      {"hot spot NaN", {nan, 0, 16, 16, png(32, 32)}, false},
      {"0.5 points wide", {0, 0, 0.5, 16, png(32, 32)}, false},
      {"513 points high", {0, 0, 16, 513, png(32, 32)}, false},
      {"NaN points wide", {0, 0, nan, 16, png(32, 32)}, false},
      {"PNG 1025 pixels wide", {0, 0, 16, 16, png(1025, 32)}, false},
      {"PNG 1025 pixels high", {0, 0, 16, 16, png(32, 1025)}, false},
      {"PNG 0 pixels wide", {0, 0, 16, 16, png(0, 32)}, false},
      {"PNG 0 pixels high", {0, 0, 16, 16, png(32, 0)}, false},
      {"PNG width above 32 bits' sign", {0, 0, 16, 16, png(0x80000010, 32)}, false},
      {"PNG of 23 bytes", {0, 0, 16, 16, [] { Bytes p = png(32, 32); p.pop_back(); return p; }()}, false},
      {"a GIF", {0, 0, 16, 16, gif}, false},
      {"another first chunk length", {0, 0, 16, 16, badChunk}, false},
      {"no image", {0, 0, 16, 16, {}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CursorShape::decode(row.shape.encoded()).has_value(), row.decodes);
  }
  Bytes shortHeader = CursorShape{0, 0, 16, 16, {}}.encoded();
  shortHeader.pop_back();
  EXPECT_FALSE(CursorShape::decode(shortHeader));
}

}  // namespace
