// A negotiated session under a fuzzed stream of viewer messages: each record of the input
// (a kind byte, a length byte, that many payload bytes) is sent by the viewer when its end
// lets it, frames the encoder was asked for come out, and manual time moves on by the
// record's kind byte in milliseconds. The session must never crash or hang, and any end
// before the viewer's own is one of the session's close reasons.
#include "support/HostHarness.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

using namespace vx;

namespace {

const std::set<std::string> kReasons = {
    "Unexpected session message", "Session has not negotiated a desktop", "Invalid revocation proof",
    "Revocation failed",          "user disconnected",                    "Invalid clipboard interest",
    "Invalid Hello",              "another client connected",             "Hello timed out",
};

void deliverAll(test::HostHarness& h) {
  auto c = h.compression->last;
  if (!c) return;
  while (c->waiting() > 0) {
    const auto handed = c->handedIn();
    const bool key = handed[handed.size() - c->waiting()].forceKeyFrame;
    c->deliver(key ? test::FakeSample::key() : test::FakeSample::delta());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = [] {
    auto* h = new test::HostHarness();
    h->menu.credentials = {test::HostHarness::pairing(1)};
    h->launch();
    return h;
  }();
  auto& h = *harness;
  const auto a = test::HostHarness::pairing(1);
  h.logs.clear();
  auto v = h.viewer(a);
  h.time.advance(3s);
  deliverAll(h);

  size_t i = 0;
  while (i + 2 <= size && !v->closed) {
    const uint8_t raw = data[i], length = data[i + 1];
    i += 2;
    const size_t n = std::min<size_t>(length, size - i);
    ByteSpan payload(data + i, n);
    i += n;
    if (auto kind = msgFromRawValue(raw)) v->conn->send(*kind, payload);
    h.time.runUntilIdle();
    deliverAll(h);
    h.time.advance(std::chrono::milliseconds(raw % 64));
  }
  const bool endedEarly = v->closed.has_value();
  v->conn->close("done");
  h.time.advance(8s);

  if (endedEarly) {
    const std::string prefix = "session[1]: session ended (";
    for (const auto& line : h.logs) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string reason = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      if (!kReasons.count(reason)) {
        std::fprintf(stderr, "unexpected close reason: %s\n", reason.c_str());
        std::abort();
      }
      break;
    }
  }
  if (!h.app->sessions.empty()) {
    std::fprintf(stderr, "a session outlived its connection\n");
    std::abort();
  }
  h.menu.clear();
  return 0;
}
