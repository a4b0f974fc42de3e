/*
 * Turns the window server's loosely shaped answer into a list of desktops and works out which of
 * them are hidden. The listing and the hiding rules are plain computations on their arguments;
 * thin wrappers supply the live server's answer or the hidden set kept in VXStore. Positions refer
 * to the list passed in, so they hold only for that list.
 */
#include "VXShared/Desktops.hpp"

#include "VXShared/Store.hpp"

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

using nlohmann::json;

// One element of another kind rejects the whole array, while an empty array passes; listFrom
// therefore tests for an empty display list itself.
bool isArrayOfObjects(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
}

// A number counts as an identifier when it is exactly an unsigned 64-bit value; a negative
// or fractional one is treated as no number rather than wrapped or rounded into some
// other desktop's identifier.
std::optional<uint64_t> identifier(const json& space, const char* name) {
  auto it = space.find(name);
  if (it == space.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    // The upper bound is 2 to the 64th, the first value that no longer fits and whose conversion
    // would be undefined. NaN fails the first comparison. So 7.0 gives 7, and 7.5 gives nothing.
    if (v >= 0 && v < 18446744073709551616.0 && std::trunc(v) == v) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

// Only a non-zero integer type excludes a space. A missing type, or one that is not an integer,
// leaves it in the list.
bool isOtherThanUserDesktop(const json& space) {
  auto it = space.find("type");
  if (it == space.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() != 0;
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  return false;
}

}  // namespace

std::vector<VXDesktops::Desktop> VXDesktops::listFrom(const json& displays) {
  if (!isArrayOfObjects(displays) || displays.empty()) return {};
  const json& first = displays.front();
  auto spaces = first.find("Spaces");
  if (spaces == first.end() || !isArrayOfObjects(*spaces)) return {};
  std::vector<Desktop> result;
  for (const json& space : *spaces) {
    if (isOtherThanUserDesktop(space)) continue;
    auto id = identifier(space, "id64");
    // The second name is tried also when "id64" is present but unusable, for example negative. A
    // space with neither is skipped, which moves later desktops up one position.
    if (!id) id = identifier(space, "ManagedSpaceID");
    if (!id) continue;
    auto uuid = space.find("uuid");
    bool hasUUID = uuid != space.end() && uuid->is_string() && !uuid->get_ref<const std::string&>().empty();
    result.push_back({*id, hasUUID ? uuid->get<std::string>() : keyWithoutUUID});
  }
  return result;
}

std::vector<VXDesktops::Desktop> VXDesktops::list(WindowServer& server) {
  auto connection = server.mainConnection();
  if (!connection) return {};
  auto displays = server.managedDisplaySpaces(*connection);
  if (!displays) return {};
  return listFrom(*displays);
}

uint64_t VXDesktops::activeID(WindowServer& server) {
  auto connection = server.mainConnection();
  if (!connection) return 0;
  return server.activeSpace(*connection).value_or(0);
}

std::vector<int64_t> VXDesktops::hiddenIndices(const std::vector<Desktop>& desktops,
                                               const std::set<std::string>& hidden) {
  if (hidden.empty()) return {};
  std::vector<int64_t> positions;
  for (size_t i = 0; i < desktops.size(); ++i) {
    if (hidden.contains(desktops[i].key)) positions.push_back(static_cast<int64_t>(i));
  }
  // Positions are in ascending order, so the erased one is 0. With two desktops both hidden, {0,
  // 1} becomes {1}; with a single hidden desktop the result is empty.
  if (!desktops.empty() && positions.size() == desktops.size()) positions.erase(positions.begin());
  return positions;
}

std::optional<std::set<std::string>> VXDesktops::markedShared(bool shared, const std::string& key,
                                                              const std::vector<Desktop>& desktops,
                                                              const std::set<std::string>& hidden) {
  auto listed = [&](const std::string& k) {
    return std::any_of(desktops.begin(), desktops.end(), [&](const Desktop& d) { return d.key == k; });
  };
  // Keys that are not listed go first, because the size test below must count listed desktops
  // only. With desktops A and B and hidden {Z}, hiding A gives {A}, and 1 < 2 allows it; had Z
  // stayed, the count of 2 would have refused it.
  std::set<std::string> kept;
  for (const auto& k : hidden) {
    if (listed(k)) kept.insert(k);
  }
  if (shared) {
    // Sharing is never refused: erasing a key that is not there changes nothing, and the cleaned
    // set is still returned for saving.
    kept.erase(key);
    return kept;
  }
  if (!listed(key)) return std::nullopt;
  kept.insert(key);
  if (kept.size() >= desktops.size()) return std::nullopt;
  return kept;
}

std::vector<int64_t> VXDesktops::hiddenIndices(const std::vector<Desktop>& desktops) {
  return hiddenIndices(desktops, VXStore::hiddenDesktops());
}

bool VXDesktops::setShared(bool shared, const std::string& key, const std::vector<Desktop>& desktops) {
  auto keys = markedShared(shared, key, desktops, VXStore::hiddenDesktops());
  // False stands for both a refused change and a failed save; a refusal ends before the save is
  // called.
  return keys && VXStore::saveHiddenDesktops(*keys);
}

}  // namespace vx
