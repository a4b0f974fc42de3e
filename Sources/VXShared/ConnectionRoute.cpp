/*
 * Maps each route to its texts and time limit, and tries a route out by opening a connection and
 * waiting for the outcome. A probe checks its input, tries the recorded cable address first where
 * there is one, and falls back to the plain host. In an attempt, the state handler runs on a
 * global queue and writes into a shared Attempt, while the calling thread blocks on its semaphore.
 * The handler is set before the connection starts, and the result is read under the Attempt's
 * lock.
 */
#include "VXShared/ConnectionRoute.hpp"

#include "Platform/Service.hpp"
#include "Platform/UserDefaults.hpp"
#include "VXShared/SSHDestination.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <mutex>

namespace vx {

namespace {

constexpr const char* kMenuDomain = "tidewater.menu";
constexpr const char* kCableEndpointsKey = "CableEndpoints";

// The unsigned char parameter keeps a byte above 127 from reaching tolower as a negative value,
// which would be undefined behaviour.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// substr cuts its count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The interface of a link-local IPv6 address with a zone ("fe80::1%en5"); absent for any
// other text, a global address, or a zone that names no interface.
std::optional<std::string> linkLocalInterface(const std::string& text) {
  size_t percent = text.find('%');
  if (percent == std::string::npos) return std::nullopt;
  std::string address = text.substr(0, percent);
  std::string zone = text.substr(percent + 1);
  in6_addr parsed{};
  // inet_pton accepts no zone, so "fe80::1%en5" is split first and only "fe80::1" is parsed here.
  if (zone.empty() || inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return std::nullopt;
  if (!IN6_IS_ADDR_LINKLOCAL(&parsed)) return std::nullopt;
  if (if_nametoindex(zone.c_str()) == 0) return std::nullopt;
  return zone;
}

// The cable endpoint the menu app recorded for this host, if one is usable.
std::optional<std::string> cableEndpoint(const std::string& host) {
  auto endpoints = PlatformService<UserDefaults>::get()->dictionary(kMenuDomain, kCableEndpointsKey);
  if (!endpoints || !endpoints->is_object()) return std::nullopt;
  // Only the host's case is folded: "Studio.local" finds an entry stored under "studio.local",
  // while a stored key with capitals is never matched.
  auto entry = endpoints->find(lowercased(host));
  if (entry == endpoints->end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

// Interfaces of a direct cable link that the path does not report as wired Ethernet.
bool isDirectLinkInterface(std::string_view name) {
  return startsWith(name, "anri") || startsWith(name, "anpi") || startsWith(name, "thunderbolt");
}

// Shared by the waiting thread and the state handler. It is held through a shared pointer because
// a handler call may still be running when the wait has timed out; `lock` guards the three result
// fields.
struct Attempt {
  std::mutex lock;
  bool ok = false;
  std::string failure;
  std::string interface;
  DispatchSemaphore done;
};

}  // namespace

// Compares against rawValue itself, so the two directions cannot disagree.
std::optional<ConnectionRoute> ConnectionRoute::fromRawValue(std::string_view text) {
  for (auto c : allCases)
    if (ConnectionRoute(c).rawValue() == text) return ConnectionRoute(c);
  return std::nullopt;
}

std::string_view ConnectionRoute::rawValue() const {
  switch (value) {
    case cable:
      return "direct over cable";
    case lan:
      return "direct over Wi-Fi";
    case tailscale:
      return "Tailscale";
    case ssh:
      return "SSH tunnel";
  }
  return {};
}

std::string_view ConnectionRoute::title() const {
  switch (value) {
    case cable:
      return "Cable";
    case lan:
      return "Local Network";
    case tailscale:
      return "Tailscale";
    case ssh:
      return "SSH Tunnel";
  }
  return {};
}

// Bounds the wait of one attempt, not of a whole probe: a cable probe that makes two attempts can
// wait 2 x 1000 ms.
Nanos ConnectionRoute::timeout() const {
  using namespace std::chrono_literals;
  switch (value) {
    case cable:
      return 1000ms;
    case lan:
      return 2500ms;
    case tailscale:
      return 3000ms;
    case ssh:
      return 2000ms;
  }
  return 0ms;
}

ConnectionParameters ConnectionRoute::parameters(const std::string& identity, ByteSpan key, bool wired) {
  ConnectionParameters parameters = vxTLSParameters(KeyList{{identity, Bytes(key.begin(), key.end())}});
  parameters.prohibitWireless = wired;
  return parameters;
}

RouteProbeResult ConnectionRoute::probe(const std::string& host, uint16_t port, const std::string& identity,
                                        ByteSpan key) const {
  // Port 0 names no service to connect to.
  if (!SSHDestination::validHost(host) || port == 0) return {false, "Invalid endpoint", 0, "", host};
  if (value == cable) {
    if (auto endpoint = cableEndpoint(host)) {
      if (auto scope = linkLocalInterface(*endpoint)) {
        auto result = probeEndpoint(*endpoint, port, identity, key, scope);
        // A failed first attempt is dropped whole. The result then describes the plain host alone,
        // and its `ms` leaves out the time already spent here.
        if (result.ok) return result;
      }
    }
  }
  return probeEndpoint(host, port, identity, key, std::nullopt);
}

RouteProbeResult ConnectionRoute::probeEndpoint(const std::string& host, uint16_t port, const std::string& identity,
                                                ByteSpan key, const std::optional<std::string>& scope) const {
  bool isCable = value == cable;
  auto connection = PlatformService<NetTransport>::get()->connect(host, port, parameters(identity, key, isCable));
  auto attempt = std::make_shared<Attempt>();
  // The handler gets a weak reference because the connection keeps the handler; a strong one would
  // make the two keep each other alive while it is set.
  std::weak_ptr<NetConnection> weakConnection = connection;
  connection->setStateHandler([attempt, weakConnection, scope, isCable](ConnectionState state,
                                                                       std::optional<NetError> error) {
    std::lock_guard lock(attempt->lock);
    switch (state) {
      case ConnectionState::waiting:
        // Kept even when the attempt goes on, so that a wait that runs out can still tell what
        // held it up. A later ready state does not clear it.
        attempt->failure = error ? error->description : std::string();
        // A cable that has to wait has failed; other routes may still come up in time.
        if (isCable) attempt->done.signal();
        break;
      case ConnectionState::failed:
        attempt->failure = error ? error->description : std::string();
        attempt->done.signal();
        break;
      case ConnectionState::ready: {
        auto connection = weakConnection.lock();
        std::optional<NetPath> path = connection ? connection->currentPath() : std::nullopt;
        attempt->interface = scope ? *scope : (path ? path->interfaceName : std::string());
        if (!isCable) {
          attempt->ok = true;
        } else {
          std::string_view name = attempt->interface;
          // Being connected is not enough for a cable. A path reported as wired or a "bridge"
          // interface counts in any attempt, but a name such as "anpi0" counts only when a scope
          // was given. Otherwise the attempt ends at once with `ok` false.
          attempt->ok = (path && path->wiredEthernet) || startsWith(name, "bridge") ||
                        (scope && isDirectLinkInterface(name));
        }
        attempt->done.signal();
        break;
      }
      default:
        break;
    }
  });
  uint64_t start = Dispatch::nowNs();
  connection->start(DispatchQueue::global(QoS::userInitiated));
  // The outcome of the wait is not looked at: after a time-out `ok` is still false unless the
  // handler has set it in the meantime.
  attempt->done.wait(timeout());
  connection->setStateHandler(nullptr);
  connection->cancel();

  std::lock_guard lock(attempt->lock);
  double ms = static_cast<double>(Dispatch::nowNs() - start) / 1'000'000.0;
  return {attempt->ok, attempt->failure, ms, attempt->interface, host};
}

}  // namespace vx
