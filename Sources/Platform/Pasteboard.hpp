// The Mac's general pasteboard: a change count, items that each carry data under one or
// more uniform types, clearing for new contents and writing, and the system's decision on
// whether this program may read it. Only the simulated Mac has one: there is no default.
// Callers stay on one queue (the main queue); implementations need not order calls from
// several.
#pragma once

#include "Platform/Service.hpp"
#include "Foundation/Bytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

// The uniform types the system reads and writes by their platform names.
namespace PasteboardType {
inline constexpr std::string_view png = "public.png";
inline constexpr std::string_view tiff = "public.tiff";
inline constexpr std::string_view string = "public.utf8-plain-text";
inline constexpr std::string_view fileURL = "public.file-url";
}  // namespace PasteboardType

// One item: its representations in the order they were added. A representation may be
// listed without data that can be read (promised data whose provider failed).
struct PasteboardItem {
  struct Representation {
    std::string type;
    std::optional<Bytes> data;
    bool operator==(const Representation&) const = default;
  };
  std::vector<Representation> representations;

  std::vector<std::string> types() const;
  bool hasType(std::string_view type) const;
  // Absent when the type is not listed or its data cannot be read.
  std::optional<Bytes> data(std::string_view type) const;
  // Adds or replaces the data of a type; false for a type without a name.
  bool setData(Bytes data, std::string_view type);

  bool operator==(const PasteboardItem&) const = default;
};

inline std::vector<std::string> PasteboardItem::types() const {
  std::vector<std::string> out;
  out.reserve(representations.size());
  for (const auto& r : representations) out.push_back(r.type);
  return out;
}

inline bool PasteboardItem::hasType(std::string_view type) const {
  for (const auto& r : representations)
    if (r.type == type) return true;
  return false;
}

inline std::optional<Bytes> PasteboardItem::data(std::string_view type) const {
  for (const auto& r : representations)
    if (r.type == type) return r.data;
  return std::nullopt;
}

inline bool PasteboardItem::setData(Bytes data, std::string_view type) {
  if (type.empty()) return false;
  for (auto& r : representations) {
    if (r.type == type) {
      r.data = std::move(data);
      return true;
    }
  }
  representations.push_back({std::string(type), std::move(data)});
  return true;
}

// Whether the system lets this program read the pasteboard without asking.
enum class PasteboardAccess { allowed, alwaysDenied };

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Grows whenever the contents are cleared for new ones, by this program or another.
  virtual int64_t changeCount() = 0;
  // The types on the pasteboard, first item's first; absent when they cannot be read.
  virtual std::optional<std::vector<std::string>> types() = 0;
  // Absent when the items cannot be read.
  virtual std::optional<std::vector<PasteboardItem>> items() = 0;
  // Absent on systems that have no such control.
  virtual std::optional<PasteboardAccess> accessBehavior() = 0;
  // Clears the contents and makes this program their owner; with currentHostOnly the new
  // contents are not handed to the user's other devices. Returns the new change count.
  virtual int64_t prepareForNewContents(bool currentHostOnly) = 0;
  // Adds the items to the contents; false when the pasteboard refused them.
  virtual bool write(const std::vector<PasteboardItem>& items) = 0;

};

}  // namespace vx
