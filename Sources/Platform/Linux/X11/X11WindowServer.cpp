#include "Platform/Linux/X11/X11WindowServer.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"
#include "Platform/Linux/X11/X11Properties.hpp"

#include <cstdio>

namespace vx {

std::string x11DesktopUUID(uint32_t index) {
  if (index == 0) return "";
  return "X11-DESKTOP-" + std::to_string(index + 1);
}

X11WindowServer::X11WindowServer(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)), atoms_(std::make_unique<x11::Atoms>(connection_->raw())) {}

X11WindowServer::~X11WindowServer() = default;

std::optional<X11WindowServer::Desktops> X11WindowServer::read() {
  if (!connection_->isAlive()) return std::nullopt;
  xcb_connection_t* c = connection_->raw();
  const xcb_window_t root = connection_->root();
  Desktops out;
  if (x11::ewmhManager(c, *atoms_, root)) {
    auto count = x11::getProperty(c, root, atoms_->get("_NET_NUMBER_OF_DESKTOPS"));
    auto current = x11::getProperty(c, root, atoms_->get("_NET_CURRENT_DESKTOP"));
    if (count && count->cardinal() && *count->cardinal() >= 1) {
      out.managed = true;
      out.count = *count->cardinal();
      out.current = current && current->cardinal() && *current->cardinal() < out.count ? *current->cardinal() : 0;
    }
  }
  if (!connection_->isAlive()) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> X11WindowServer::managedDisplaySpaces(int32_t connection) {
  if (connection != mainConnectionID) return nlohmann::json();
  auto desktops = read();
  if (!desktops) return nlohmann::json();
  auto entry = [](uint32_t index) {
    return nlohmann::json{{"type", 0},
                          {"id64", uint64_t{index} + 1},
                          {"ManagedSpaceID", uint64_t{index} + 1},
                          {"uuid", x11DesktopUUID(index)}};
  };
  nlohmann::json display = {{"Display Identifier", "Main"}, {"Spaces", nlohmann::json::array()}};
  for (uint32_t i = 0; i < desktops->count; ++i) display["Spaces"].push_back(entry(i));
  display["Current Space"] = entry(desktops->current);
  return nlohmann::json::array({std::move(display)});
}

std::optional<uint64_t> X11WindowServer::activeSpace(int32_t connection) {
  if (connection != mainConnectionID) return 0;
  auto desktops = read();
  if (!desktops) return 0;
  return uint64_t{desktops->current} + 1;
}

bool X11WindowServer::switchTo(uint64_t spaceID) {
  auto desktops = read();
  if (!desktops || !desktops->managed || spaceID == 0 || spaceID > desktops->count) return false;
  x11::sendRootMessage(connection_->raw(), connection_->root(), atoms_->get("_NET_CURRENT_DESKTOP"),
                       connection_->root(), {static_cast<uint32_t>(spaceID - 1), XCB_CURRENT_TIME});
  return connection_->isAlive();
}

bool X11WindowServer::addDesktop() {
  auto desktops = read();
  if (!desktops || !desktops->managed) return false;
  x11::sendRootMessage(connection_->raw(), connection_->root(), atoms_->get("_NET_NUMBER_OF_DESKTOPS"),
                       connection_->root(), {desktops->count + 1});
  return connection_->isAlive();
}

bool X11WindowServer::removeDesktop() {
  auto desktops = read();
  if (!desktops || !desktops->managed || desktops->count <= 1) return false;
  x11::sendRootMessage(connection_->raw(), connection_->root(), atoms_->get("_NET_NUMBER_OF_DESKTOPS"),
                       connection_->root(), {desktops->count - 1});
  return connection_->isAlive();
}

bool X11WindowServer::removeDesktop(uint32_t index) {
  auto desktops = read();
  if (!desktops || !desktops->managed || desktops->count <= 1 || index >= desktops->count) return false;
  xcb_connection_t* c = connection_->raw();
  const xcb_window_t root = connection_->root();
  const xcb_atom_t onDesktop = atoms_->get("_NET_WM_DESKTOP");
  constexpr uint32_t everyDesktop = 0xFFFFFFFF, fromPager = 2;
  const uint32_t refuge = index == 0 ? 0 : index - 1;
  // The manager takes the messages in order: the windows have moved before the count drops.
  for (const auto& w : x11::topLevels(c, *atoms_, root)) {
    auto property = x11::getProperty(c, w.client, onDesktop);
    auto desktop = property ? property->cardinal() : std::nullopt;
    if (!desktop || *desktop == everyDesktop || *desktop < index || *desktop >= desktops->count) continue;
    const uint32_t to = *desktop == index ? refuge : *desktop - 1;
    x11::sendRootMessage(c, root, onDesktop, w.client, {to, fromPager});
  }
  // What was shown stays shown, under its new number.
  if (desktops->current > index)
    x11::sendRootMessage(c, root, atoms_->get("_NET_CURRENT_DESKTOP"), root, {desktops->current - 1, XCB_CURRENT_TIME});
  x11::sendRootMessage(c, root, atoms_->get("_NET_NUMBER_OF_DESKTOPS"), root, {desktops->count - 1});
  return connection_->isAlive();
}

std::shared_ptr<X11WindowServer> makeX11WindowServer(std::shared_ptr<X11Connection> connection) {
  if (!connection || !connection->isAlive()) throw X11Failure::connection;
  return std::make_shared<X11WindowServer>(std::move(connection));
}

}  // namespace vx
