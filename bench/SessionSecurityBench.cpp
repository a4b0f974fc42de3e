// Record sealing and opening beside a bare OpenSSL AES-256-GCM loop over the same buffers,
// and whole handshakes on one core. At the end the run prints our records' speed as a
// share of the bare loop's, size by size (medians of the repetitions).
#include "VXShared/SessionSecurity.hpp"
#include "support/BenchReport.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vx;

namespace {

const Bytes upKey(32, 0x11), downKey(32, 0x22);
const std::string viewerId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const Bytes pairingKey(32, 0x5A);

// One plaintext and one output buffer per size, shared by our loop and the bare one.
struct Buffers {
  Bytes plaintext;
  Bytes sealed;
  Bytes opened;
  explicit Buffers(size_t size) : plaintext(size, 0xA5), sealed(size + RecordCipher::overhead), opened(size) {}
};

Buffers& buffersFor(size_t size) {
  static std::map<size_t, std::unique_ptr<Buffers>> all;
  auto& b = all[size];
  if (!b) b = std::make_unique<Buffers>(size);
  return *b;
}

struct BareContext {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~BareContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

using bench::Clock;

// Times each step of one iteration separately, so that ours and the bare loop alternate
// record by record and a busy machine slows both alike.
struct StepTimes {
  std::vector<Clock::duration> totals;
  Clock::time_point last;
  explicit StepTimes(size_t steps) : totals(steps) {}
  void start() { last = Clock::now(); }
  void lap(size_t step) {
    auto now = Clock::now();
    totals[step] += now - last;
    last = now;
  }
  double nsPer(size_t step, benchmark::IterationCount n) const {
    return std::chrono::duration<double, std::nano>(totals[step]).count() / static_cast<double>(n);
  }
};

void report(benchmark::State& state, const StepTimes& t, size_t size) {
  const auto n = state.iterations();
  if (n == 0) return;
  double bare = t.nsPer(0, n), record = t.nsPer(1, n), fresh = t.nsPer(2, n);
  state.counters["bare_ns"] = bare;
  state.counters["record_ns"] = record;
  state.counters["new_output_ns"] = fresh;
  state.counters["share_pct"] = 100.0 * bare / record;
  state.counters["new_output_share_pct"] = 100.0 * bare / fresh;
  state.SetBytesProcessed(static_cast<int64_t>(n) * static_cast<int64_t>(size) * 3);
}

// Per iteration: the bare loop's record, ours into the same output buffer, and ours into a
// fresh output as `seal` returns it.
void BM_Seal(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Buffers& b = buffersFor(size);
  auto cipher = RecordCipher::make(upKey, downKey);
  const ByteSpan parts[] = {b.plaintext};
  BareContext c;
  EVP_EncryptInit_ex2(c.ctx, c.cipher, upKey.data(), nullptr, nullptr);
  unsigned char iv[12] = {};
  StepTimes t(3);
  for (auto _ : state) {
    t.start();
    // The least a record costs: the key set once, then a nonce, one update, the final step
    // and the tag.
    int n = 0;
    EVP_EncryptInit_ex2(c.ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(c.ctx, b.sealed.data(), &n, b.plaintext.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(c.ctx, b.sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, b.sealed.data() + size);
    benchmark::DoNotOptimize(b.sealed.data());
    ++iv[11];
    t.lap(0);
    cipher->sealInto(parts, b.sealed);
    benchmark::DoNotOptimize(b.sealed.data());
    t.lap(1);
    Bytes record = cipher->seal(b.plaintext);
    benchmark::DoNotOptimize(record.data());
    t.lap(2);
  }
  report(state, t, size);
}

void BM_Open(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Buffers& b = buffersFor(size);
  // The one record sealed under counter 0, opened again and again.
  const Bytes record = RecordCipher::make(upKey, downKey)->seal(b.plaintext);
  auto cipher = RecordCipher::make(downKey, upKey);
  BareContext c;
  EVP_DecryptInit_ex2(c.ctx, c.cipher, upKey.data(), nullptr, nullptr);
  const unsigned char iv[12] = {};
  StepTimes t(3);
  for (auto _ : state) {
    t.start();
    int n = 0;
    EVP_DecryptInit_ex2(c.ctx, nullptr, nullptr, iv, nullptr);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(record.data() + size));
    EVP_DecryptUpdate(c.ctx, b.opened.data(), &n, record.data(), static_cast<int>(size));
    if (EVP_DecryptFinal_ex(c.ctx, b.opened.data() + n, &n) <= 0) state.SkipWithError("tag did not verify");
    benchmark::DoNotOptimize(b.opened.data());
    t.lap(0);
    cipher->setCountersForTest(0, 0);
    cipher->openInto(record, b.opened);
    benchmark::DoNotOptimize(b.opened.data());
    t.lap(1);
    cipher->setCountersForTest(0, 0);
    Bytes plain = cipher->open(record);
    benchmark::DoNotOptimize(plain.data());
    t.lap(2);
  }
  report(state, t, size);
}

// initiate, respond and finish: both ends of one connection.
void BM_Handshake(benchmark::State& state) {
  const KeyList keys = {{viewerId, pairingKey}};
  for (auto _ : state) {
    auto viewer = SessionHandshake::make();
    auto host = SessionHandshake::make();
    HandshakeResponse r = host->respond(viewer->initiate(viewerId, pairingKey), keys);
    auto cipher = viewer->finish(r.reply, pairingKey);
    benchmark::DoNotOptimize(cipher.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_Handshake)->Repetitions(3)->ReportAggregatesOnly(true);

// The shares side by side, medians of the repetitions.
void printShares(const bench::MedianReporter& reporter) {
  using bench::counter;
  std::printf("\nRecords as a share of the bare OpenSSL loop (median, higher is better):\n");
  std::printf("  %-6s %9s %10s %12s %18s\n", "", "bytes", "bare ns", "same buffer", "new output");
  for (const auto& run : reporter.rows()) {
    if (run.run_name.function_name == "BM_Handshake") {
      std::printf("Handshakes (initiate, respond, finish) on one core: %.0f per second\n",
                  counter(run, "items_per_second"));
      continue;
    }
    const char* what = run.run_name.function_name == "BM_Seal" ? "seal" : "open";
    std::printf("  %-6s %9s %10.0f %11.1f %% %16.1f %%\n", what, run.run_name.args.c_str(), counter(run, "bare_ns"),
                counter(run, "share_pct"), counter(run, "new_output_share_pct"));
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::runWithMedians(argc, argv, printShares); }
