// What the clipboard costs on the main queue: checking a received packet, recognising a
// repeat, and a poll when nothing changed.
#include "Platform/Linux/LinuxServices.hpp"
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/Clipboard.hpp"

#include <benchmark/benchmark.h>

using namespace vx;

namespace {

// The result of make is dereferenced unchecked, so the content has to be something make accepts
// for that kind.
Bytes packetOf(ClipboardValue::Kind kind, Bytes content) { return ClipboardValue::make(kind, std::move(content))->packet(); }

// A desktop-like picture: flat areas with some detail, as screenshots are.
Bytes screenshotPNG(uint32_t width, uint32_t height) {
  // Widening width first makes the product size_t arithmetic; 1920x1080 takes 8,294,400 bytes.
  RasterImage image{width, height, Bytes(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(size_t{y} * width + x) * 4];
      // Cells of 8x12 pixels, one in five detailed: in the top row x = 0 to 7 gives 0 and is
      // detailed, x = 8 gives 1 and is flat, x = 40 gives 5 and is detailed again. Each row of
      // cells shifts the pattern 8 pixels left, making diagonal bands.
      bool detail = (x / 8 + y / 12) % 5 == 0;
      p[0] = detail ? static_cast<uint8_t>(x * 3) : 240;
      p[1] = detail ? static_cast<uint8_t>(y * 5) : 240;
      p[2] = static_cast<uint8_t>(detail ? x ^ y : 245);
      p[3] = 255;
    }
  return *makeLinuxImageCoding()->encodePNG(image);
}

void BM_TextPacket(benchmark::State& state) {
  Bytes packet = packetOf(ClipboardValue::Kind::text, Bytes(static_cast<size_t>(state.range(0)), 'a'));
  for (auto _ : state) benchmark::DoNotOptimize(ClipboardValue::fromPacket(packet));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextPacket)->Arg(1024)->Arg(ClipboardValue::limit);

void BM_PNGPacket1080p(benchmark::State& state) {
  Bytes packet = packetOf(ClipboardValue::Kind::png, screenshotPNG(1920, 1080));
  // The picture is drawn and encoded before the loop, so only fromPacket is timed.
  for (auto _ : state) benchmark::DoNotOptimize(ClipboardValue::fromPacket(packet));
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_PNGPacket1080p)->Unit(benchmark::kMillisecond);

void BM_NewContent(benchmark::State& state) {
  Bytes packet(static_cast<size_t>(state.range(0)), 'a');
  ClipboardHistory history;
  // The same bytes meet the same history each time, so every call after the first offers a repeat.
  for (auto _ : state) benchmark::DoNotOptimize(history.newContent(packet));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NewContent)->Arg(1024)->Arg(ClipboardValue::limit);

void BM_UnchangedPoll(benchmark::State& state) {
  ManualTime time;
  auto clip = SharedClipboard::make(SimMac::make()->services().pasteboard, makeLinuxImageCoding(), makeLinuxCrypto());
  DispatchQueue::main()->sync([&] { clip->start([] { return true; }, [](const Bytes&) { return true; }); });
  // Moving the manual clock one interval brings the next poll due without real waiting; nothing
  // here writes to the pasteboard between polls.
  for (auto _ : state) time.advance(SharedClipboard::pollInterval);
}
BENCHMARK(BM_UnchangedPoll);

}  // namespace
