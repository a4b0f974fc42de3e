// Any JSON text through the pairing record decoders; whatever decodes must come back the same
// through its encoder.
#include "VXShared/PairingRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

template <class T>
void roundTrip(const nlohmann::json& value) {
  auto record = T::fromJSON(value);
  if (!record) return;
  auto again = T::fromJSON(record->toJSON());
  if (!again || !(*again == *record)) std::abort();
}

void decodeAll(const nlohmann::json& value) {
  roundTrip<vx::VXIdentity>(value);
  roundTrip<vx::VXRemote>(value);
  roundTrip<vx::VXPeer>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  decodeAll(value);
  if (value.is_array())
    for (const auto& item : value) decodeAll(item);
  return 0;
}
