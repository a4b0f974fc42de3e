#include "VXShared/LocalIPCMessage.hpp"

#include <cstddef>
#include <cstdint>

// Any message that decodes and passes its rules must come back the same through its JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = vx::LocalMessage::fromBytes(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  (void)message->channel();
  if (!message->valid(4242)) return 0;
  auto text = message->encoded();
  if (!text) __builtin_trap();
  auto again = vx::LocalMessage::fromBytes(vx::bytesOf(*text));
  if (!again || !(*again == *message)) __builtin_trap();
  return 0;
}
