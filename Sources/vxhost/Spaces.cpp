/*
 * Reads the desktops afresh from the window server for each operation and changes them by posting
 * keys or driving Mission Control, so no list is cached that could go stale. Requests that take
 * time are split into delayed steps on the main queue; each step holds the object weakly, and the
 * steps that act for a viewer first ask whether the requester is still current. Adding, removing
 * and sharing end in a forced broadcast, while a switch that posts keys leaves the new state to
 * the next poll. The last state and the last bar layout are kept as text to tell a change from a
 * repeat.
 */
#include "vxhost/Spaces.hpp"

#include "Foundation/VXLog.hpp"
#include "VXShared/Desktops.hpp"

#include <cstdlib>

namespace vx {
namespace {

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Drops the fraction: 12.9 reads "12".
std::string integerText(double value) { return std::to_string(static_cast<int64_t>(value)); }

}  // namespace

std::shared_ptr<Spaces> Spaces::make(const PlatformServices& services, QueueRef main, SpacesHooks hooks) {
  return std::make_shared<Spaces>(services, std::move(main), std::move(hooks));
}

// missionControl_ copies hooks.isLocked before hooks is moved into hooks_. Members are initialized
// in the order the class declares them, so hooks_ must stay declared after missionControl_.
Spaces::Spaces(const PlatformServices& services, QueueRef main, SpacesHooks hooks)
    : windowServer_(services.windowServer),
      userDefaults_(services.userDefaults),
      eventPosting_(services.eventPosting),
      displays_(services.displays),
      missionControl_{services.accessibility, services.eventPosting, services.displays, hooks.isLocked},
      main_(std::move(main)),
      hooks_(std::move(hooks)) {}

bool Spaces::locked() const { return hooks_.isLocked && hooks_.isLocked(); }

void Spaces::releaseAllInput() {
  if (hooks_.releaseAllInput) hooks_.releaseAllInput();
}

// Without a window server the count is 0, which makes both addSpace and removeSpace refuse.
size_t Spaces::desktopCount() { return windowServer_ ? VXDesktops::list(*windowServer_).size() : 0; }

std::function<bool()> Spaces::stillCurrent(SpacesRequester requester) const {
  // An empty requester counts as no longer current; calling it directly would throw.
  return [requester = std::move(requester)] { return requester && requester(); };
}

// Window server -----------------------------------------------------------------------

bool Spaces::hasWindowServerFunctions() {
  if (!windowServer_) return false;
  auto connection = windowServer_->mainConnection();
  // Having the service isn't enough: the connection, the display spaces and the active space must
  // each give an answer.
  return connection && windowServer_->managedDisplaySpaces(*connection) && windowServer_->activeSpace(*connection);
}

std::vector<uint64_t> Spaces::desktopIDs() {
  std::vector<uint64_t> ids;
  if (!windowServer_) return ids;
  for (const auto& d : VXDesktops::list(*windowServer_)) ids.push_back(d.id);
  return ids;
}

// Empty without a window server, or when the active space is not among the listed desktops.
// Callers must not take that for index 0.
std::optional<int64_t> Spaces::activeIndex() {
  const uint64_t active = windowServer_ ? VXDesktops::activeID(*windowServer_) : 0;
  const auto ids = desktopIDs();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == active) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::set<int64_t> Spaces::enabledDesktopShortcuts() {
  std::set<int64_t> enabled;
  if (!userDefaults_) return enabled;
  auto keys = userDefaults_->dictionary(hotKeysDomain, "AppleSymbolicHotKeys");
  if (!keys) return enabled;
  for (int64_t n = 1; n <= 9; ++n) {
    // Desktop n's entry is keyed n + 117, as text: desktop 1 is "118" and desktop 9 is "126".
    auto entry = keys->find(std::to_string(n + 117));
    if (entry == keys->end() || !entry->is_object()) continue;
    auto flag = entry->find("enabled");
    if (flag == entry->end()) continue;
    // A property list's Boolean may come as a number.
    const bool on = flag->is_boolean() ? flag->get<bool>() : flag->is_number() && flag->get<double>() != 0;
    if (on) enabled.insert(n);
  }
  return enabled;
}

void Spaces::postKey(uint16_t keyCode, uint64_t flags) {
  if (!eventPosting_) return;
  const auto source = eventPosting_->makeSource();
  // A press and its release. If one event can't be made, the other is still posted.
  for (bool down : {true, false}) {
    auto event = eventPosting_->keyboardEvent(source, keyCode, down);
    if (!event) continue;
    event->flags = flags;
    eventPosting_->post(*event);
  }
}

void Spaces::pressSwitch(int64_t toIndex) {
  // digitKeyCodes has nine entries, so this also guards the array access: index 0 presses 1, index
  // 8 presses 9.
  if (toIndex < 0 || toIndex > 8) return;
  postKey(digitKeyCodes[static_cast<size_t>(toIndex)], ModifierFlag::control);
}

// Controller operations -----------------------------------------------------------------

void Spaces::broadcastSpaces(bool force) {
  // Returning before lastSpaces_ is touched means a change that happens while nobody is connected
  // or the screen is locked is still seen as new by a later poll. A forced call has to pass these
  // tests too.
  if (!hooks_.hasSessions || !hooks_.hasSessions()) return;
  if (!hasWindowServerFunctions() || locked()) return;
  const auto desktops = VXDesktops::list(*windowServer_);
  const auto hidden = VXDesktops::hiddenIndices(desktops);
  const auto active = activeIndex();

  std::vector<std::string> hiddenTexts;
  for (int64_t h : hidden) hiddenTexts.push_back(std::to_string(h));
  // Three desktops with index 1 active and index 2 hidden give "3/1/[2]"; an unknown active
  // desktop is written "-".
  const std::string summary = std::to_string(desktops.size()) + "/" + (active ? std::to_string(*active) : "-") +
                              "/[" + joined(hiddenTexts, ", ") + "]";
  if (!force && summary == lastSpaces_) return;
  lastSpaces_ = summary;

  SpacesState state;
  state.count = static_cast<int64_t>(desktops.size());
  state.active = active;
  // Left unset, rather than sent as an empty list, when no desktop is hidden.
  if (!hidden.empty()) state.hidden = hidden;
  if (hooks_.sendToEverySession) hooks_.sendToEverySession(state);
}

void Spaces::addSpace(const std::string& label, SpacesRequester requester) {
  const auto count = static_cast<int64_t>(desktopCount());
  if (count < 1 || count > maxDesktopsToAdd) return;
  vxLog("Desktops: " + label + " requested a new desktop (current count " + std::to_string(count) + ")");
  // Keys, modifiers and buttons held for viewers are let go before Mission Control is driven, so
  // they can't mix with its input.
  releaseAllInput();
  auto self = weak_from_this();
  // The result is ignored: desktops are counted again and broadcast whether or not the add
  // succeeded, so viewers get the real state. The delay comes before the recount.
  MissionControlAX::addDesktop(missionControl_, stillCurrent(std::move(requester)), [self, main = main_](bool) {
    main->asyncAfter(countAfterAdd, [self] {
      auto spaces = self.lock();
      if (!spaces) return;
      vxLog("Desktop count is now " + std::to_string(spaces->desktopCount()));
      spaces->broadcastSpaces(true);
    });
  });
}

void Spaces::removeSpace(int64_t index, SpacesRequester requester) {
  const auto count = static_cast<int64_t>(desktopCount());
  // The last desktop is never removed, and the index is checked against a fresh count.
  if (count <= 1 || index < 0 || index >= count) {
    vxLog("Desktop " + std::to_string(index + 1) + " cannot be removed (count " + std::to_string(count) + ")");
    return;
  }
  vxLog("Client requested removal of desktop " + std::to_string(index + 1) + " of " + std::to_string(count));
  releaseAllInput();
  Nanos wait{0};
  if (activeIndex() == index) {
    // The active desktop is left first, for its left neighbour, or for index 1 when it is index 0.
    // A neighbour is one step away, so even the arrow route posts its key without delay, well
    // within the wait. The requester is copied here because it is still needed below.
    switchSpace(index == 0 ? 1 : index - 1, requester);
    wait = waitAfterSwitchingAway;
  }
  auto current = stillCurrent(std::move(requester));
  main_->asyncAfter(wait, [self = weak_from_this(), index, current] {
    auto spaces = self.lock();
    // Asked again because the viewer may have gone during the wait; the removal is then dropped.
    if (!spaces || !current()) return;
    MissionControlAX::removeDesktop(spaces->missionControl_, index, current,
                                    [self, main = spaces->main_](bool) {
                                      main->asyncAfter(countAfterRemove, [self] {
                                        auto again = self.lock();
                                        if (!again) return;
                                        vxLog("Desktop count is now " + std::to_string(again->desktopCount()));
                                        again->broadcastSpaces(true);
                                      });
                                    });
  });
}

void Spaces::shareSpace(int64_t index, bool shared) {
  const auto desktops = windowServer_ ? VXDesktops::list(*windowServer_) : std::vector<VXDesktops::Desktop>{};
  if (index < 0 || index >= static_cast<int64_t>(desktops.size())) return;
  const bool saved = VXDesktops::setShared(shared, desktops[static_cast<size_t>(index)].key, desktops);
  std::string line = "Desktop " + std::to_string(index + 1) + ": " + (shared ? "shared" : "no longer shared");
  // The store refuses only hiding the last shared desktop, or fails to write.
  if (!saved) line += " \u2014 at least one desktop must remain shared";
  vxLog(line);
  // Sent even when the store refused, so a viewer that already shows the change is put right.
  broadcastSpaces(true);
}

void Spaces::switchSpace(int64_t index, SpacesRequester requester) {
  if (!hasWindowServerFunctions() || index < 0 || index >= static_cast<int64_t>(desktopIDs().size())) return;
  const auto active = activeIndex();
  // With no known active desktop there is no direction to step in, and on the target there is
  // nothing to do. The requester gets the state instead of a key press.
  if (!active || *active == index) {
    broadcastSpaces(true);
    return;
  }
  vxLog("Client requested desktop " + std::to_string(index + 1) + " (active " + std::to_string(*active + 1) + ")");
  releaseAllInput();
  // The set holds desktop numbers from 1, hence index + 1. Indices above 8 are never in it and
  // always take the arrow route.
  if (enabledDesktopShortcuts().contains(index + 1)) {
    pressSwitch(index);
    return;
  }
  // A later switch by arrows raises the counter, and the steps still waiting from this one then do
  // nothing.
  const int64_t generation = ++arrowSteps_;
  const int64_t steps = std::llabs(index - *active);
  const uint16_t key = *active < index ? KeyCode::rightArrow : KeyCode::leftArrow;
  auto current = stillCurrent(std::move(requester));
  for (int64_t k = 0; k < steps; ++k) {
    // From index 1 to index 4 this posts three right arrows, at 0, 400 and 800 ms.
    main_->asyncAfter(stepInterval * k, [self = weak_from_this(), generation, key, current] {
      auto spaces = self.lock();
      if (!spaces || spaces->arrowSteps_ != generation || !current()) return;
      spaces->postKey(key, arrowFlags);
    });
  }
}

std::optional<BarInfo> Spaces::barInfo() {
  const auto bars = MissionControlAX::barInfo(missionControl_);
  const auto slots = hooks_.desktopDisplays ? hooks_.desktopDisplays() : std::vector<std::pair<int64_t, DisplayID>>{};
  std::vector<BarInfo> entries;
  for (const auto& bar : bars) {
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.second == bar.display; });
    // A bar on a display that belongs to no desktop slot is of no use to a viewer and is left out.
    if (slot == slots.end()) continue;
    const Rect bounds = displays_ ? displays_->bounds(bar.display) : Rect{};
    BarInfo entry;
    entry.desktop = slot->first;
    entry.displayWidth = bounds.size.width;
    // Thumbnails are made relative to their display: on a display that starts at x = 1440, one at
    // x = 1500 is sent as 60.
    for (const auto& t : bar.thumbnails)
      entry.thumbnails.push_back({t.origin.x - bounds.origin.x, t.origin.y - bounds.origin.y, t.size.width,
                                  t.size.height});
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;

  std::vector<std::string> summary;
  for (const auto& e : entries) {
    std::string line = "client desktop " + std::to_string(e.desktop + 1) + ": ";
    if (e.thumbnails.empty()) {
      line += "-";
    } else {
      const auto& t = e.thumbnails.front();
      line += integerText(t[0]) + "," + integerText(t[1]) + " " + integerText(t[2]) + "x" + integerText(t[3]);
    }
    line += " (" + std::to_string(e.thumbnails.size()) + ")";
    summary.push_back(std::move(line));
  }
  // Logged on change. With no bars the method has already returned, so closing Mission Control and
  // opening it again with the same layout logs nothing.
  if (summary != lastBarSummary_) {
    lastBarSummary_ = summary;
    vxLog("Mission Control bars: " + joined(summary, " | "));
  }

  BarInfo result = entries.front();
  // The first bar is the result itself and any others travel inside it.
  if (entries.size() > 1) result.more = std::vector<BarInfo>(entries.begin() + 1, entries.end());
  return result;
}

}  // namespace vx
