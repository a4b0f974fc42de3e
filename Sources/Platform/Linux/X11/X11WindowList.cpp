#include "Platform/Linux/X11/X11WindowList.hpp"

#include "Platform/Linux/X11/X11Properties.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace vx {
namespace {

int64_t layerOf(const x11::TopLevel& w, x11::Atoms& atoms, bool& desktop) {
  desktop = false;
  if (w.overrideRedirect) return X11WindowLayer::popUp;
  if (w.types.empty()) return X11WindowLayer::normal;
  // The first type the window lists is the one it means.
  const xcb_atom_t type = w.types.front();
  if (type == atoms.get("_NET_WM_WINDOW_TYPE_NORMAL") || type == atoms.get("_NET_WM_WINDOW_TYPE_DIALOG"))
    return X11WindowLayer::normal;
  if (type == atoms.get("_NET_WM_WINDOW_TYPE_DOCK")) return X11WindowLayer::dock;
  if (type == atoms.get("_NET_WM_WINDOW_TYPE_DESKTOP")) {
    desktop = true;
    return X11WindowLayer::desktop;
  }
  return X11WindowLayer::floating;
}

class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(X11Screens screens) : screens_(std::move(screens)) {}

  std::optional<nlohmann::json> copyWindowInfo(uint32_t options, uint32_t) override {
    auto list = nlohmann::json::array();
    bool answered = false;
    for (const auto& screen : screens_()) {
      if (!screen.connection || !screen.connection->isAlive()) continue;
      auto& atoms = atoms_.of(screen.connection);
      auto windows = x11::topLevels(screen.connection->raw(), atoms, screen.connection->root());
      if (!screen.connection->isAlive()) continue;
      answered = true;
      for (const auto& w : windows) {
        if ((options & WindowListOption::onScreenOnly) && !w.viewable) continue;
        bool desktop = false;
        const int64_t layer = layerOf(w, atoms, desktop);
        if (desktop && (options & WindowListOption::excludeDesktopElements)) continue;
        const Rect b = w.frameBounds;
        const double scale = screen.scale > 0 ? screen.scale : 1;
        nlohmann::json e = {{WindowListKey::number, number(screen.connection.get(), w.client)},
                            {WindowListKey::layer, layer},
                            {WindowListKey::bounds,
                             {{"X", b.origin.x / scale + screen.origin.x},
                              {"Y", b.origin.y / scale + screen.origin.y},
                              {"Width", b.size.width / scale},
                              {"Height", b.size.height / scale}}}};
        // A window that names no process cannot be reached by its application: it carries
        // no owner, as the window server lists windows whose owner it cannot tell.
        if (w.pid) e[WindowListKey::ownerPID] = *w.pid;
        if (w.owner) e[WindowListKey::ownerName] = *w.owner;
        list.push_back(std::move(e));
      }
    }
    if (!answered) return std::nullopt;
    return list;
  }

 private:
  // Window numbers stay the same for a window while it lives and differ across displays,
  // whose servers hand out the same identifiers.
  uint32_t number(const X11Connection* connection, xcb_window_t window) {
    std::lock_guard lock(mutex_);
    auto [it, added] = numbers_.try_emplace({connection, window}, next_);
    if (added) ++next_;
    return it->second;
  }

  const X11Screens screens_;
  x11::AtomsByConnection atoms_;
  std::mutex mutex_;
  std::map<std::pair<const X11Connection*, xcb_window_t>, uint32_t> numbers_;
  uint32_t next_ = 1;
};

}  // namespace

std::shared_ptr<WindowList> makeX11WindowList(X11Screens screens) {
  return std::make_shared<X11WindowList>(std::move(screens));
}

}  // namespace vx
