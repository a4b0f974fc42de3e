// The framing's first gate: any kind byte and length through the acceptance and admission
// tables, and any bytes through the reader.
#include "VXShared/Wire.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteReader r(vx::ByteSpan(data, size));
  uint8_t raw = r.u8();
  if (auto kind = vx::msgFromRawValue(raw)) {
    int64_t length = static_cast<int64_t>(r.u32());
    (void)vx::accepts(*kind, length, (raw & 1) ? vx::ConnectionSide::host : vx::ConnectionSide::viewer);
    (void)vx::allows(static_cast<vx::HostMessagePhase>(r.u8() % 4), *kind);
  }
  while (!r.failed && r.remaining() > 0) {
    switch (r.u8() % 6) {
      case 0: (void)r.u16(); break;
      case 1: (void)r.u32(); break;
      case 2: (void)r.u64(); break;
      case 3: (void)r.f64(); break;
      case 4: (void)r.bytes(r.u8()); break;
      default: (void)r.rest(); break;
    }
  }
  return 0;
}
