// The simulated Mac's displays: the section of the model that says which displays are
// online, where each lies in global points and which is the main one, with the virtual
// displays the host made and the configuration transactions it ran; and the Displays facet
// the host uses. Other sections hang their per-display state on the identifiers given here
// (desktops, pictures, windows).
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Displays.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx {

class SimModel;

struct SimDisplay {
  DisplayID id = 0;
  Rect bounds;       // in global points; the main display's origin is (0, 0)
  std::string uuid;  // also its "Display Identifier" in the window server's dictionaries
  std::string name;
  uint32_t vendor = 0;
  uint32_t model = 0;
  uint32_t serial = 0;
  DisplayID mirrorOf = 0;  // the display it shows in place of its own picture; 0 for none
  bool isVirtual = false;
  // Online-list reads still to come in which a new virtual display is not yet listed, or
  // a dropped one still is (it goes after the last of them).
  int unlistedReads = 0;
  int lingeringReads = 0;
  bool dropped = false;
  bool operator==(const SimDisplay&) const = default;
};

// A monitor a person plugs in. Without an origin it goes to the right of every display,
// top edges aligned. A serial of 0 leaves the numbering to the Mac (its display number).
struct SimMonitor {
  Size size{1920, 1080};
  std::string name = "External Display";
  std::optional<Point> origin;
  uint32_t vendor = 0x610;
  uint32_t model = 0xA050;
  uint32_t serial = 0;
};

// One step of a configuration transaction, in the order the host gave it.
struct SimConfigStep {
  enum class Kind { origin, mirror };
  Kind kind = Kind::origin;
  DisplayID display = 0;
  int32_t x = 0, y = 0;   // origin
  DisplayID master = 0;   // mirror; 0 ends mirroring
  int32_t error = 0;      // what the call answered; a refused step is kept but not applied
  bool operator==(const SimConfigStep&) const = default;
};

struct SimTransaction {
  enum class Outcome { open, completed, failed, cancelled };
  uint64_t number = 0;
  std::vector<SimConfigStep> steps;
  Outcome outcome = Outcome::open;
  DisplayConfiguration::Option option = DisplayConfiguration::Option::forAppOnly;
};

// A virtual display as the host asked for it.
struct SimVirtualDisplay {
  DisplayID id = 0;
  VirtualDisplayDescriptor descriptor;
  std::optional<VirtualDisplaySettings> settings;
};

struct SimDisplaysState {
  std::vector<SimDisplay> online;  // in the order they came online
  DisplayID main = 0;
  DisplayID nextID = 1;

  // Virtual displays. What the system refuses, and how long a display takes to show in or
  // leave the online list (counted in reads of it).
  std::set<std::string> missingClasses;
  bool refusesVirtualDisplays = false;
  bool refusesSettings = false;
  int unlistedReadsOfNew = 0;
  int lingeringReadsOfDropped = 0;
  std::vector<SimVirtualDisplay> virtualDisplays;  // created and not yet dropped

  // Configuration transactions, oldest first (the oldest go past `keptTransactions`).
  static constexpr size_t keptTransactions = 10'000;
  std::optional<int32_t> beginError;     // begin fails with it while set
  std::optional<int32_t> completeError;  // complete fails with it while set
  std::deque<SimTransaction> transactions;
  uint64_t nextTransaction = 1;
  int openTransactions = 0;

  const SimDisplay* find(DisplayID id) const;
  SimDisplay* find(DisplayID id);
  // The main display first, then the others as they came online: the order the window
  // server lists them in. Includes displays not yet, or no longer, in the online list.
  std::vector<DisplayID> ordered() const;
  // What the online list shows now, main first: without counting the read.
  std::vector<DisplayID> listed() const;
  // Brings a display online with the next identifier and a UUID of its own; the first
  // one becomes the main display. Only SimState::connectDisplay calls it, which adds what
  // comes with a display.
  const SimDisplay& add(const SimMonitor& monitor);
  SimTransaction* transaction(uint64_t number);
  // The displays that mirror another.
  std::vector<DisplayID> mirroring() const;
};

class SimDisplays final : public Displays {
 public:
  explicit SimDisplays(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  bool hasClass(const std::string& name) override;
  std::shared_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
  // Each read counts for displays arriving or leaving (see SimDisplay).
  std::vector<DisplayID> onlineDisplays(uint32_t room) override;
  std::vector<DisplayID> activeDisplays(uint32_t room) override;
  DisplayID mainDisplay() override;
  Rect bounds(DisplayID display) override;
  uint32_t vendorNumber(DisplayID display) override;
  uint32_t modelNumber(DisplayID display) override;
  uint32_t serialNumber(DisplayID display) override;
  std::optional<std::string> uuid(DisplayID display) override;
  DisplayID mirrorsDisplay(DisplayID display) override;
  DisplayConfigurationBegin beginConfiguration() override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
