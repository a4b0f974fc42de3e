/*
 * Runs the simulated display arrangement, from a monitor coming online through mirroring and moves
 * to its removal. The host holds handles that carry just an identifier or a transaction number and
 * look their record up inside the model on each call, so a handle may outlive its record.
 * Transaction steps are checked and stored as they come, and take effect together in
 * SimState::applyConfiguration when the transaction completes. Removals meet in
 * SimState::disconnectDisplay, which also repairs desktops, windows, mirrors and the main display.
 * Both of these shift the arrangement so that the main display lies at (0, 0).
 */
#include "Platform/Sim/SimDisplays.hpp"

#include "Platform/Sim/SimModel.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vx {

const SimDisplay* SimDisplaysState::find(DisplayID id) const {
  auto it = std::find_if(online.begin(), online.end(), [&](const SimDisplay& d) { return d.id == id; });
  return it == online.end() ? nullptr : &*it;
}

SimDisplay* SimDisplaysState::find(DisplayID id) {
  return const_cast<SimDisplay*>(std::as_const(*this).find(id));
}

std::vector<DisplayID> SimDisplaysState::ordered() const {
  std::vector<DisplayID> out;
  // With no display online main is 0, which matches none, so the list stays empty.
  if (find(main)) out.push_back(main);
  for (const auto& d : online)
    if (d.id != main) out.push_back(d.id);
  return out;
}

// A dropped display is still listed here until a read of the online list removes it.
std::vector<DisplayID> SimDisplaysState::listed() const {
  std::vector<DisplayID> out;
  for (DisplayID id : ordered())
    if (find(id)->unlistedReads == 0) out.push_back(id);
  return out;
}

const SimDisplay& SimDisplaysState::add(const SimMonitor& monitor) {
  Point origin{0, 0};
  if (monitor.origin) {
    origin = *monitor.origin;
  } else if (!online.empty()) {
    // The rightmost edge counts, not the last display added: with displays spanning x 0 to 1920
    // and 1920 to 3200, the new one starts at (3200, 0).
    double right = online.front().bounds.maxX();
    for (const auto& d : online) right = std::max(right, d.bounds.maxX());
    origin = {right, 0};
  }
  SimDisplay display;
  display.id = nextID++;
  display.bounds = {origin, monitor.size};
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "5D15D000-0000-4000-8000-%012X", display.id);
  display.uuid = uuid;
  display.name = monitor.name;
  display.vendor = monitor.vendor;
  display.model = monitor.model;
  // A given serial wins; otherwise the new identifier serves, so display 3 gets serial 3.
  display.serial = monitor.serial != 0 ? monitor.serial : display.id;
  // Must be tested before the display is appended, or the list would never be empty here.
  if (online.empty()) main = display.id;
  online.push_back(std::move(display));
  // The reference holds until the online list next changes.
  return online.back();
}

SimTransaction* SimDisplaysState::transaction(uint64_t number) {
  auto it = std::find_if(transactions.begin(), transactions.end(),
                         [&](const SimTransaction& t) { return t.number == number; });
  return it == transactions.end() ? nullptr : &*it;
}

std::vector<DisplayID> SimDisplaysState::mirroring() const {
  std::vector<DisplayID> out;
  for (const auto& d : online)
    if (d.mirrorOf != 0) out.push_back(d.id);
  return out;
}

namespace {

std::string numberText(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The host's hold on a virtual display: when the last shared pointer to it goes, the display is
// dropped from the model. If the display was terminated before that, dropVirtualDisplay finds
// nothing left to do.
class SimVirtualDisplayObject final : public VirtualDisplay {
 public:
  SimVirtualDisplayObject(std::shared_ptr<SimModel> model, DisplayID id) : model_(std::move(model)), id_(id) {}
  ~SimVirtualDisplayObject() override {
    model_->with([&](SimState& s) { s.dropVirtualDisplay(id_); });
  }
  DisplayID displayID() const override { return id_; }
  bool applySettings(const VirtualDisplaySettings& settings) override {
    return model_->with([&](SimState& s) {
      auto& displays = s.displays;
      auto record = std::find_if(displays.virtualDisplays.begin(), displays.virtualDisplays.end(),
                                 [&](const SimVirtualDisplay& v) { return v.id == id_; });
      // The record is missing once the display has been terminated, so settings that come after
      // that are refused like those of a system set to refuse them.
      if (displays.refusesSettings || record == displays.virtualDisplays.end()) {
        s.log.add(SimActor::host, SimLogKind::virtualDisplayRefused,
                  "settings of virtual display " + std::to_string(id_) + " refused");
        return false;
      }
      // Settings without modes are kept too, but leave the size alone. Only the size changes
      // below: the display's origin and its neighbours stay where they are.
      record->settings = settings;
      if (!settings.modes.empty()) {
        // The display takes the size of its first mode, in points.
        if (auto* d = displays.find(id_)) d->bounds.size = {double(settings.modes[0].width), double(settings.modes[0].height)};
      }
      return true;
    });
  }

 private:
  const std::shared_ptr<SimModel> model_;
  const DisplayID id_;
};

// A handle on one transaction by its number. The transaction starts open and leaves that state
// once, for completed, failed or cancelled; after that both steps and complete() answer
// illegalArgument.
class SimDisplayConfiguration final : public DisplayConfiguration {
 public:
  SimDisplayConfiguration(std::shared_ptr<SimModel> model, uint64_t number) : model_(std::move(model)), number_(number) {}
  // Letting go of the handle without completing cancels the transaction, and its stored steps are
  // never applied. One that has completed or failed is left untouched.
  ~SimDisplayConfiguration() override {
    model_->with([&](SimState& s) {
      auto* t = s.displays.transaction(number_);
      if (!t || t->outcome != SimTransaction::Outcome::open) return;
      t->outcome = SimTransaction::Outcome::cancelled;
      --s.displays.openTransactions;
      s.log.add(SimActor::host, SimLogKind::displayConfigurationCancelled,
                "display configuration " + std::to_string(number_) + " cancelled");
    });
  }

  int32_t setOrigin(DisplayID display, int32_t x, int32_t y) override {
    return step({SimConfigStep::Kind::origin, display, x, y, 0});
  }
  int32_t mirror(DisplayID display, DisplayID master) override {
    return step({SimConfigStep::Kind::mirror, display, 0, 0, master});
  }
  int32_t complete(Option option) override {
    return model_->with([&](SimState& s) -> int32_t {
      auto* t = s.displays.transaction(number_);
      // Refuses a second complete(), which would otherwise apply the steps twice and lower the
      // open count twice.
      if (!t || t->outcome != SimTransaction::Outcome::open) return DisplayError::illegalArgument;
      t->option = option;
      // Lowered before the outcome is known, since a failing completion closes the transaction as
      // well.
      --s.displays.openTransactions;
      if (s.displays.completeError) {
        // The steps stay in the record for inspection, but none of them reaches the displays.
        t->outcome = SimTransaction::Outcome::failed;
        s.log.add(SimActor::host, SimLogKind::displayConfigurationFailed,
                  "display configuration " + std::to_string(number_) + " failed with " +
                      std::to_string(*s.displays.completeError));
        return *s.displays.completeError;
      }
      t->outcome = SimTransaction::Outcome::completed;
      std::string text = "display configuration " + std::to_string(number_) + " completed:";
      for (const auto& st : t->steps) {
        // A refused step does not sink the transaction: it is left out of the log text here and of
        // the applied steps below, while the others go through.
        if (st.error != DisplayError::success) continue;
        text += st.kind == SimConfigStep::Kind::origin
                    ? " origin " + std::to_string(st.display) + " (" + std::to_string(st.x) + ", " + std::to_string(st.y) + ")"
                    : " mirror " + std::to_string(st.display) + " of " + std::to_string(st.master);
      }
      s.log.add(SimActor::host, SimLogKind::displayConfigured, std::move(text));
      std::vector<SimConfigStep> steps;
      for (const auto& st : t->steps)
        if (st.error == DisplayError::success) steps.push_back(st);
      s.applyConfiguration(steps);
      return DisplayError::success;
    });
  }

 private:
  // Checks a step against the displays online now and stores it with its answer, changing no
  // display yet. A mirror step needs a master that is online and is not the display itself; master
  // 0 passes, as it ends mirroring. The displays may change before completion, so
  // applyConfiguration looks them up again.
  int32_t step(SimConfigStep st) {
    return model_->with([&](SimState& s) -> int32_t {
      auto* t = s.displays.transaction(number_);
      if (!t || t->outcome != SimTransaction::Outcome::open) return DisplayError::illegalArgument;
      if (!s.displays.find(st.display) ||
          (st.kind == SimConfigStep::Kind::mirror && st.master != 0 &&
           (!s.displays.find(st.master) || st.master == st.display)))
        st.error = DisplayError::illegalArgument;
      t->steps.push_back(st);
      return st.error;
    });
  }

  const std::shared_ptr<SimModel> model_;
  const uint64_t number_;
};

}  // namespace

// A class is there when it is one of the four known names and has not been marked missing, so an
// unknown name gives false whatever the model says.
bool SimDisplays::hasClass(const std::string& name) {
  static const std::set<std::string> known = {VirtualDisplayClass::descriptor, VirtualDisplayClass::display,
                                              VirtualDisplayClass::settings, VirtualDisplayClass::mode};
  return model_->with([&](SimState& s) { return known.contains(name) && !s.displays.missingClasses.contains(name); });
}

std::shared_ptr<VirtualDisplay> SimDisplays::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  // Identifiers start at 1, so 0 is free to mean refused. The handle is made after with() has
  // returned.
  auto id = model_->with([&](SimState& s) -> DisplayID {
    if (s.displays.refusesVirtualDisplays || s.displays.missingClasses.contains(VirtualDisplayClass::display)) {
      s.log.add(SimActor::host, SimLogKind::virtualDisplayRefused, "virtual display \"" + descriptor.name + "\" refused");
      return 0;
    }
    return s.addVirtualDisplay(descriptor);
  });
  if (id == 0) return nullptr;
  return std::make_shared<SimVirtualDisplayObject>(model_, id);
}

// The order of the steps sets what a read shows: finished displays are removed, the list is taken,
// and only then are the counters lowered. A new display with unlistedReads 2 is absent from two
// reads and appears in the third. A dropped one with lingeringReads 1 is still in the next read
// and gone from the one after.
std::vector<DisplayID> SimDisplays::onlineDisplays(uint32_t room) {
  return model_->with([&](SimState& s) {
    auto& displays = s.displays;
    // A dropped display goes once its last listing is over, and this read counts for every
    // display arriving or leaving.
    std::vector<DisplayID> gone;
    // The identifiers are gathered first because disconnectDisplay erases from the very list this
    // loop walks.
    for (const auto& d : displays.online)
      if (d.dropped && d.lingeringReads <= 0) gone.push_back(d.id);
    for (DisplayID id : gone) s.disconnectDisplay(SimActor::mac, id);
    auto out = displays.listed();
    // The main display comes first, so it is the last to be cut when room is short.
    if (out.size() > room) out.resize(room);
    for (auto& d : displays.online) {
      if (d.unlistedReads > 0) --d.unlistedReads;
      if (d.dropped) --d.lingeringReads;
    }
    return out;
  });
}

// Unlike onlineDisplays, this neither lowers the counters nor removes dropped displays, so it can
// be called freely between reads of the online list. Mirroring displays are left out because they
// draw nothing of their own.
std::vector<DisplayID> SimDisplays::activeDisplays(uint32_t room) {
  return model_->with([&](SimState& s) {
    std::vector<DisplayID> out;
    for (DisplayID id : s.displays.listed())
      if (s.displays.find(id)->mirrorOf == 0 && out.size() < room) out.push_back(id);
    return out;
  });
}

DisplayID SimDisplays::mainDisplay() {
  return model_->with([](SimState& s) { return s.displays.main; });
}

// An unknown display gives an empty rectangle, as the number getters below give 0; uuid() alone
// tells an unknown display apart, with no value.
Rect SimDisplays::bounds(DisplayID display) {
  return model_->with([&](SimState& s) {
    const auto* d = s.displays.find(display);
    return d ? d->bounds : Rect{};
  });
}

uint32_t SimDisplays::vendorNumber(DisplayID display) {
  return model_->with([&](SimState& s) {
    const auto* d = s.displays.find(display);
    return d ? d->vendor : 0u;
  });
}

uint32_t SimDisplays::modelNumber(DisplayID display) {
  return model_->with([&](SimState& s) {
    const auto* d = s.displays.find(display);
    return d ? d->model : 0u;
  });
}

uint32_t SimDisplays::serialNumber(DisplayID display) {
  return model_->with([&](SimState& s) {
    const auto* d = s.displays.find(display);
    return d ? d->serial : 0u;
  });
}

std::optional<std::string> SimDisplays::uuid(DisplayID display) {
  return model_->with([&](SimState& s) -> std::optional<std::string> {
    const auto* d = s.displays.find(display);
    if (!d) return std::nullopt;
    return d->uuid;
  });
}

// The answer 0 covers both a display that mirrors nothing and an identifier that is not online.
DisplayID SimDisplays::mirrorsDisplay(DisplayID display) {
  return model_->with([&](SimState& s) {
    const auto* d = s.displays.find(display);
    return d ? d->mirrorOf : DisplayID{0};
  });
}

DisplayConfigurationBegin SimDisplays::beginConfiguration() {
  auto number = model_->with([&](SimState& s) -> std::optional<uint64_t> {
    auto& displays = s.displays;
    if (displays.beginError) {
      s.log.add(SimActor::host, SimLogKind::displayConfigurationRefused,
                "display configuration refused with " + std::to_string(*displays.beginError));
      return std::nullopt;
    }
    SimTransaction t;
    t.number = displays.nextTransaction++;
    displays.transactions.push_back(t);
    // Only the newest are kept. Numbers are not reused, so the number of a transaction that has
    // gone is not found, and its handle is answered as if it were no longer open.
    if (displays.transactions.size() > SimDisplaysState::keptTransactions) displays.transactions.pop_front();
    ++displays.openTransactions;
    s.log.add(SimActor::host, SimLogKind::displayConfigurationBegun,
              "display configuration " + std::to_string(t.number) + " begun");
    return t.number;
  });
  if (!number) return {model_->with([](SimState& s) { return *s.displays.beginError; }), nullptr};
  return {DisplayError::success, std::make_shared<SimDisplayConfiguration>(model_, *number)};
}

// The SimState members that reach across sections for displays.

DisplayID SimState::addVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  SimMonitor monitor;
  // Until settings give it a mode, a virtual display is as large as its maximum in pixels.
  monitor.size = {double(descriptor.maxPixelsWide), double(descriptor.maxPixelsHigh)};
  monitor.name = descriptor.name;
  monitor.vendor = descriptor.vendorID;
  monitor.model = descriptor.productID;
  monitor.serial = descriptor.serialNum;
  // Placed to the right of the others like a plugged-in monitor, and made main when nothing else
  // is online.
  const SimDisplay& added = displays.add(monitor);
  const DisplayID id = added.id;
  // Looked up again because add() gives back a const reference, and the fields below must be
  // written.
  auto* d = displays.find(id);
  d->isVirtual = true;
  d->serial = descriptor.serialNum;  // 0 stays 0 for a virtual display
  // Set before any read can see the display, since the whole change happens in one pass through
  // the model.
  d->unlistedReads = displays.unlistedReadsOfNew;
  displays.virtualDisplays.push_back({id, descriptor, std::nullopt});
  log.add(SimActor::host, SimLogKind::virtualDisplayCreated,
          "virtual display " + std::to_string(id) + " \"" + descriptor.name + "\" created, serial " +
              std::to_string(descriptor.serialNum) + ", product " + numberText(descriptor.productID));
  // Each virtual display arrives with a desktop of its own, which also becomes the active one if
  // there was none.
  const SimSpace& space = desktops.add(id);
  log.add(SimActor::mac, SimLogKind::desktopAdded,
          "desktop " + std::to_string(space.id) + " added on display " + std::to_string(id));
  return id;
}

// Called when the host's handle goes. The record goes at once, but the display itself may stay
// online for some reads.
void SimState::dropVirtualDisplay(DisplayID id) {
  auto& v = displays.virtualDisplays;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const SimVirtualDisplay& r) { return r.id == id; }), v.end());
  auto* d = displays.find(id);
  if (!d) return;  // the Mac ended it already
  log.add(SimActor::host, SimLogKind::virtualDisplayDropped, "virtual display " + std::to_string(id) + " dropped");
  if (displays.lingeringReadsOfDropped > 0) {
    // From here onlineDisplays counts the reads down and does the removal; until then the display
    // stays in the list, and applyConfiguration passes it over.
    d->dropped = true;
    d->lingeringReads = displays.lingeringReadsOfDropped;
    return;
  }
  disconnectDisplay(SimActor::mac, id);
}

// Ends a virtual display from the system's side while the host may still hold its handle. Unlike a
// drop, it removes the display at once, without lingering reads, and then tells the host through
// the descriptor's handler if both handler and queue were given.
void SimState::terminateVirtualDisplay(DisplayID id) {
  auto& v = displays.virtualDisplays;
  auto record = std::find_if(v.begin(), v.end(), [&](const SimVirtualDisplay& r) { return r.id == id; });
  if (record == v.end()) return;
  // Copied because the erase destroys the record, while the handler and its queue are still needed
  // at the end.
  auto descriptor = record->descriptor;
  v.erase(record);
  log.add(SimActor::mac, SimLogKind::virtualDisplayTerminated, "virtual display " + std::to_string(id) + " terminated");
  disconnectDisplay(SimActor::mac, id);
  if (descriptor.terminationHandler && descriptor.queue)
    afterUnlock([queue = descriptor.queue, handler = descriptor.terminationHandler] { queue->async(handler); });
}

// Takes a display out of every section that refers to it; an identifier that is not online changes
// nothing. The order matters: mirrors are released before a new main display is chosen, so a
// display that mirrored the lost one can take its place.
void SimState::disconnectDisplay(SimActor by, DisplayID id) {
  auto it = std::find_if(displays.online.begin(), displays.online.end(), [&](const SimDisplay& d) { return d.id == id; });
  if (it == displays.online.end()) return;
  displays.online.erase(it);
  log.add(by, SimLogKind::displayRemoved, "display " + std::to_string(id) + " removed");
  auto& ds = desktops.displays;
  ds.erase(std::remove_if(ds.begin(), ds.end(), [&](const SimDisplayDesktops& d) { return d.display == id; }), ds.end());
  for (auto& d : displays.online)
    if (d.mirrorOf == id) d.mirrorOf = 0;
  // Windows of the lost display keep their frames but belong to no display, so shiftArrangement no
  // longer moves them.
  for (auto& w : windows.windows)
    if (w.display == id) w.display = 0;
  // The lost display's desktops are already erased, so the first entry left belongs to another
  // display.
  if (desktops.activeDisplay == id) desktops.activeDisplay = ds.empty() ? 0 : ds.front().display;
  if (displays.main == id) {
    // Stays 0 when no display that draws is left. Otherwise the one that came online earliest
    // takes over.
    displays.main = 0;
    for (const auto& d : displays.online)
      if (d.mirrorOf == 0) {
        displays.main = d.id;
        break;
      }
    if (displays.main != 0) {
      log.add(SimActor::mac, SimLogKind::mainDisplayChanged, "display " + std::to_string(displays.main) + " became main");
      const Point o = displays.find(displays.main)->bounds.origin;
      // Brings the new main display to (0, 0). If it lay at (1920, 0), everything moves by -1920,
      // and a display at (3840, 0) ends at (1920, 0).
      shiftArrangement(-o.x, -o.y);
    }
  }
}

// Moves displays and their windows by the same amount, so each window keeps its place on its
// display. Windows on no display stay put.
void SimState::shiftArrangement(double dx, double dy) {
  if (dx == 0 && dy == 0) return;
  for (auto& d : displays.online) {
    d.bounds.origin.x += dx;
    d.bounds.origin.y += dy;
  }
  for (auto& w : windows.windows) {
    if (w.display == 0) continue;
    w.frame.origin.x += dx;
    w.frame.origin.y += dy;
  }
}

// Applies steps in passes instead of in the order given: mirroring first, then origins, then the
// main display, the shift to (0, 0) and the mirrors' origins. Mirroring has to be settled first,
// because the later passes ask which displays draw. Within a pass the later step wins, and a step
// whose display has gone or was dropped is skipped.
void SimState::applyConfiguration(const std::vector<SimConfigStep>& steps) {
  std::set<DisplayID> moved, stoppedMirroring;
  for (const auto& st : steps) {
    auto* d = displays.find(st.display);
    if (!d || d->dropped || st.kind != SimConfigStep::Kind::mirror) continue;
    if (st.master != 0 && !displays.find(st.master)) continue;
    // Only a display that goes from drawing to mirroring gives up its windows; a change from one
    // master to another has none left to release.
    if (st.master != 0 && d->mirrorOf == 0) {
      // Its windows stay where they were, on nothing that draws.
      for (auto& w : windows.windows)
        if (w.display == d->id) w.display = 0;
    }
    if (st.master == 0 && d->mirrorOf != 0) stoppedMirroring.insert(d->id);
    d->mirrorOf = st.master;
  }
  for (const auto& st : steps) {
    auto* d = displays.find(st.display);
    if (!d || d->dropped || st.kind != SimConfigStep::Kind::origin) continue;
    // The distance must be taken before the origin is overwritten. Moving a display from (1920, 0)
    // to (-1280, 0) gives dx = -3200, so its window at x 2000 goes to -1200 and keeps its 80
    // points from the left edge.
    const double dx = st.x - d->bounds.origin.x, dy = st.y - d->bounds.origin.y;
    d->bounds.origin = {double(st.x), double(st.y)};
    // Remembered so that a display which stops mirroring and is also placed keeps the place it was
    // given.
    moved.insert(d->id);
    for (auto& w : windows.windows)
      if (w.display == d->id && d->mirrorOf == 0) {
        w.frame.origin.x += dx;
        w.frame.origin.y += dy;
      }
  }
  // A display that draws again without being placed comes back to the right of the others.
  for (DisplayID id : stoppedMirroring) {
    if (moved.contains(id)) continue;
    auto* d = displays.find(id);
    // Mirroring displays are not measured, as they lie over their masters. With one drawing
    // display spanning 0 to 1920, the returning one goes to (1920, 0).
    double right = 0;
    for (const auto& o : displays.online)
      if (o.id != id && o.mirrorOf == 0) right = std::max(right, o.bounds.maxX());
    d->bounds.origin = {right, 0};
  }
  // The display that draws at (0, 0) is main; without one the main display stays main (or,
  // mirroring now, gives way to the first that draws) and the arrangement follows it.
  // A dropped display still listed takes no part.
  DisplayID main = 0;
  // The order starts with the present main display, so it keeps its role when several displays
  // stand at (0, 0).
  for (DisplayID id : displays.ordered()) {
    const auto* d = displays.find(id);
    if (d->mirrorOf == 0 && !d->dropped && d->bounds.origin == Point{0, 0}) {
      main = id;
      break;
    }
  }
  if (main == 0) {
    const auto* current = displays.find(displays.main);
    if (current && current->mirrorOf == 0 && !current->dropped) {
      main = current->id;
    } else {
      for (DisplayID id : displays.ordered())
        if (displays.find(id)->mirrorOf == 0 && !displays.find(id)->dropped) {
          main = id;
          break;
        }
    }
  }
  if (main != 0 && main != displays.main) {
    displays.main = main;
    log.add(SimActor::mac, SimLogKind::mainDisplayChanged, "display " + std::to_string(main) + " became main");
  }
  // A main display that was itself moved pulls the others along: placed at (100, 50) with none at
  // (0, 0), it stays main and everything shifts by (-100, -50).
  if (const auto* m = displays.find(displays.main)) {
    const Point o = m->bounds.origin;
    shiftArrangement(-o.x, -o.y);
  }
  // Done after the shift, so that a mirror takes its master's final origin.
  for (auto& d : displays.online) {
    if (d.mirrorOf == 0) continue;
    if (const auto* master = displays.find(d.mirrorOf)) d.bounds.origin = master->bounds.origin;
  }
  // A mirroring display shows its master's desktop: the active desktop becomes the main
  // display's. The arrangement's own notification tells of it, not a desktop switch.
  if (const auto* active = displays.find(desktops.activeDisplay); active && active->mirrorOf != 0)
    if (const auto* shown = desktops.of(displays.main); shown && shown->current != 0)
      desktops.activate(shown->current);
}

// Picks the drawing display that shares the largest area with the frame. A 1000x500 frame at
// (1500, 0) over two 1920x1080 displays side by side covers 420 * 500 = 210000 on the left and 580
// * 500 = 290000 on the right, so the right one wins. On equal areas the one that came online
// earlier is kept, and without any shared area the answer is 0.
DisplayID SimState::displayUnder(const Rect& frame) const {
  DisplayID best = 0;
  double most = 0;
  for (const auto& d : displays.online) {
    if (d.mirrorOf != 0) continue;
    const Rect overlap = frame.intersection(d.bounds);
    const double area = overlap.size.width * overlap.size.height;
    if (area > most) {
      most = area;
      best = d.id;
    }
  }
  return best;
}

}  // namespace vx
