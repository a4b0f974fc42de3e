// The host controller's handlers of the menu app's messages under a fuzzed stream: each
// line of the input that decodes as a local-channel message is sent by a menu app with the
// right identity, and the controller runs on for a second of manual time after each.
#include "support/HostHarness.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One controller for the whole run keeps every input's leftovers in play for the next.
  static auto* harness = [] {
    auto* h = new test::HostHarness();
    h->menu.credentials = {test::HostHarness::pairing(1)};
    h->launch();
    return h;
  }();
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    auto message = LocalMessage::fromBytes(ByteSpan(data + start, i - start));
    start = i + 1;
    if (!message || !harness->menu.ipc) continue;
    harness->sendFromMenu(*message);
    harness->time.advance(1s);
  }
  if (harness->logs.size() > 10000) harness->logs.clear();
  harness->menu.clear();
  return 0;
}
