// Any bytes as the content of each store file; whatever decodes must read back the same from
// the text the store would write for it.
#include "VXShared/Store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using nlohmann::json;

template <class T, class Decode>
void readBack(const T& decoded, const json& written, Decode decode) {
  auto again = decode(vx::bytesOf(written.dump(2)));
  if (!again || !(*again == decoded)) std::abort();
}

template <class T>
json listJSON(const std::vector<T>& records) {
  json array = json::array();
  for (const auto& r : records) array.push_back(r.toJSON());
  return array;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteSpan bytes(data, size);
  using S = vx::VXStore;
  if (auto identity = S::decodeIdentity(bytes)) readBack(*identity, identity->toJSON(), S::decodeIdentity);
  if (auto remotes = S::decodeRemotes(bytes)) readBack(*remotes, listJSON(*remotes), S::decodeRemotes);
  if (auto peers = S::decodePeers(bytes)) readBack(*peers, listJSON(*peers), S::decodePeers);
  if (auto settings = S::decodeSettings(bytes)) readBack(*settings, json(*settings), S::decodeSettings);
  if (auto keys = S::decodeHiddenDesktops(bytes))
    readBack(*keys, json(std::vector<std::string>(keys->begin(), keys->end())), S::decodeHiddenDesktops);
  return 0;
}
