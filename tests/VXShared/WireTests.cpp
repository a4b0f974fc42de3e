#include "VXShared/Wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
  bool fromHost;  // the only direction it may travel
  int64_t min;
  int64_t max;
};

const LengthRow kLengths[] = {
    {Msg::hello, false, 2, 4096},        {Msg::helloAck, true, 2, 4096},
    {Msg::video, true, 27, 16777216},    {Msg::ping, false, 8, 8},
    {Msg::pong, true, 16, 16},           {Msg::cursor, true, 56, 1048576},
    {Msg::keyframeRequest, false, 0, 0}, {Msg::resetInput, false, 0, 0},
    {Msg::error, true, 1, 1024},         {Msg::bye, true, 0, 0},
    {Msg::disconnect, false, 0, 0},      {Msg::visibility, false, 1, 1},
    {Msg::spaces, true, 2, 4096},        {Msg::switchSpace, false, 1, 1},
    {Msg::locked, true, 1, 1},           {Msg::unlock, false, 1, 1024},
    {Msg::openSettings, false, 1, 32},   {Msg::addSpace, false, 0, 0},
    {Msg::shareSpace, false, 2, 2},      {Msg::removeSpace, false, 1, 1},
    {Msg::barQuery, false, 0, 0},        {Msg::barDisplay, true, 0, 65536},
    {Msg::rate, false, 4, 4},            {Msg::lockPolicy, false, 1, 1},
    {Msg::forgetRequest, false, 0, 0},   {Msg::forgetChallenge, true, 32, 32},
    {Msg::forgetProof, false, 32, 32},   {Msg::forgetAck, true, 0, 0},
    {Msg::clipboardInterest, false, 1, 1}, {Msg::clipboardGrant, true, 1, 1},
    {Msg::clipboardToHost, false, 3, 8388610}, {Msg::clipboardToViewer, true, 3, 8388610},
    {Msg::disconnectRequested, true, 0, 0}, {Msg::lockNow, false, 0, 0},
};

TEST(Wire, AcceptsLengthsByKindAndDirection) {
  EXPECT_EQ(std::size(kLengths) + 1, allMsgKinds.size()) << "every kind but input is in the table";
  for (const auto& row : kLengths) {
    SCOPED_TRACE(std::string(msgName(row.kind)));
    for (int64_t length : {row.min - 1, row.min, row.max, row.max + 1, int64_t{-1}}) {
      bool inRange = length >= row.min && length <= row.max;
      EXPECT_EQ(accepts(row.kind, length, row.fromHost), inRange) << "length " << length;
      EXPECT_FALSE(accepts(row.kind, length, !row.fromHost)) << "wrong direction, length " << length;
    }
  }
}

TEST(Wire, InputAcceptsExactlyItsThreeForms) {
  for (int64_t length = -1; length <= 50; ++length) {
    bool form = length == 11 || length == 13 || length == 44;
    EXPECT_EQ(accepts(Msg::input, length, false), form) << length;
    EXPECT_FALSE(accepts(Msg::input, length, true)) << length;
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

}  // namespace
