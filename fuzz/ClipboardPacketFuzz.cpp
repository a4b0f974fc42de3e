// A received clipboard packet, and the same bytes as a picture copied on this Mac: the packet
// parser with its PNG checks, and the TIFF path that a local copy takes to become a PNG.
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/Clipboard.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

std::shared_ptr<vx::SharedClipboard> clipboard() {
  static auto clip = vx::SharedClipboard::make(vx::SimMac::make()->services().pasteboard,
                                               vx::PlatformService<vx::ImageCoding>::get(),
                                               vx::PlatformService<vx::Crypto>::get());
  return clip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteSpan input(data, size);
  if (auto value = vx::ClipboardValue::fromPacket(input)) {
    // The packet form is canonical: what parses writes back byte for byte.
    if (value->packet() != vx::Bytes(input.begin(), input.end())) std::abort();
  }
  if (size > 2) {
    vx::PasteboardItem item;
    item.setData(vx::Bytes(input.begin() + 2, input.end()), data[1] & 1 ? vx::PasteboardType::tiff : vx::PasteboardType::png);
    if (auto value = clipboard()->read(item)) {
      if (!vx::ClipboardValue::fromPacket(value->packet())) std::abort();
    }
  }
  return 0;
}
