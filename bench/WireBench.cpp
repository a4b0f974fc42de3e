// Video frames of 1 MiB against a bare copy of the same size, and input events. Decoding a
// frame should cost one walk over its unit lengths plus one copy of the payload.
#include "VXShared/Wire.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace vx;

namespace {

// Every video benchmark moves this many payload bytes per pass and reports throughput from it, so
// the encode and decode rates can be read directly against the two plain copies.
constexpr size_t kPayload = 1 << 20;

// A key frame whose payload is exactly 1 MiB of `units` equal coded units.
VideoFrame frameOf(size_t units) {
  VideoFrame f;
  f.isKey = true;
  f.frameNo = 42;
  f.captureNs = 1'000'000;
  f.encodedNs = 1'004'000;
  f.parameterSets = {Bytes(24, 0x40), Bytes(48, 0x42), Bytes(8, 0x44)};
  ByteWriter w(kPayload);
  // The size holds only if `units` divides 1 MiB evenly and leaves at least 4 bytes per unit: 4
  // units give 262144 bytes each, 4096 give 256.
  size_t each = kPayload / units;
  for (size_t i = 0; i < units; ++i) {
    // The length prefix does not count its own four bytes: with 4096 units it says 252, and 4 +
    // 252 makes up the 256.
    w.u32(static_cast<uint32_t>(each - 4));
    w.bytes(Bytes(each - 4, static_cast<uint8_t>(i)));
  }
  f.payload = std::move(w.data);
  return f;
}

void BM_Memcpy1MiB(benchmark::State& state) {
  Bytes from(kPayload, 0x5A);
  Bytes to(kPayload);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kPayload);
    benchmark::DoNotOptimize(to.data());
    // The same buffer is overwritten in each pass, so without this the compiler could treat the
    // copies as dead stores and drop them.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Memcpy1MiB);

// The same copy into a byte string made for it, as a decoder must.
void BM_CopyToNewBytes1MiB(benchmark::State& state) {
  Bytes from(kPayload, 0x5A);
  for (auto _ : state) {
    // Allocating and freeing the string is timed along with the copy.
    Bytes to(from.begin(), from.end());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_CopyToNewBytes1MiB);

void BM_VideoFrameEncode1MiB(benchmark::State& state) {
  VideoFrame f = frameOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes b = f.encoded();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
// Both arguments carry the same payload size, but 4096 has 1024 times as many length prefixes, so
// a gap between the two is the cost per unit.
BENCHMARK(BM_VideoFrameEncode1MiB)->Arg(4)->Arg(4096);

void BM_VideoFrameDecode1MiB(benchmark::State& state) {
  // Encoded once ahead of the loop, so that only decoding is timed.
  Bytes b = frameOf(static_cast<size_t>(state.range(0))).encoded();
  for (auto _ : state) {
    auto f = VideoFrame::decode(b);
    if (!f) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(f->payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_VideoFrameDecode1MiB)->Arg(4)->Arg(4096);

// Both event benchmarks cycle through this list, so their time per item is an average over this
// mix and shifts when an entry is added or removed.
const InputEvent kEvents[] = {
    InputEvent::Mouse{MouseKind::move, 0, 0.25, 0.75, 3, -2, 0, 0},
    InputEvent::Mouse{MouseKind::drag, 1, 1.5, -0.5, 10, 10, 1, ModifierFlag::shift},
    InputEvent::Scroll{0.5, 0.5, 0, -12.5, true, 2, 0, 0},
    InputEvent::Key{true, 12, ModifierFlag::command, false},
    InputEvent::FlagsChanged{56, ModifierFlag::shift},
};

void BM_InputEventEncode(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps round: with five events, pass 5 takes the first one again.
    Bytes b = kEvents[i++ % std::size(kEvents)].encoded();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_InputEventEncode);

void BM_InputEventDecode(benchmark::State& state) {
  std::vector<Bytes> payloads;
  for (const auto& e : kEvents) payloads.push_back(e.encoded());
  size_t i = 0;
  for (auto _ : state) {
    auto e = InputEvent::decode(payloads[i++ % payloads.size()]);
    if (!e) state.SkipWithError("event refused");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_InputEventDecode);

}  // namespace
