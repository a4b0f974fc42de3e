// The system's network configuration as recovery access and the tailnet lookup read it: the
// interfaces with their kinds, the configured network services with their order, a keyed
// store of live state, a few preference values, and the interface address list. Every call
// reads afresh and may block briefly; any thread.
#pragma once

#include "Platform/Service.hpp"
#include "Foundation/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

enum class NetworkInterfaceType { wifi, ethernet, bridge, bond, vlan, other };

struct NetworkInterface {
  std::optional<std::string> bsdName;
  std::optional<NetworkInterfaceType> type;
  // A port of the machine's own network hardware, as recovery prefers it over virtual and
  // bridge interfaces of the same type: on macOS the "en" interfaces, on Linux the names the
  // kernel and udev give Ethernet and Wi-Fi devices ("eth", "en", "wl").
  bool hardwarePort = false;
  bool operator==(const NetworkInterface&) const = default;
};

struct NetworkService {
  std::optional<std::string> serviceID;
  bool enabled = false;
  std::optional<NetworkInterface> interface;
  bool operator==(const NetworkService&) const = default;
};

struct NetworkSet {
  std::optional<std::vector<NetworkService>> services;  // absent when they cannot be read
  std::vector<std::string> serviceOrder;                // service IDs, most preferred first
  bool operator==(const NetworkSet&) const = default;
};

enum class AddressFamily { none, ipv4, ipv6, other };

// One entry of the interface address list.
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool running = false;
  AddressFamily family = AddressFamily::none;  // none: the entry carries no address
  Bytes address;                               // network byte order: 4 bytes for IPv4, 16 for IPv6
  // The interface is a tunnel that VPN software opens: on macOS a "utun" interface, on Linux
  // a TUN/TAP or WireGuard device ("tailscale0", "wg0"); not a point-to-point link of a
  // carrier (ppp), whose addresses may lie in the same shared range as a tailnet's.
  bool tunnel = false;
  bool operator==(const InterfaceAddress&) const = default;
};

class NetworkConfiguration {
 public:
  virtual ~NetworkConfiguration() = default;
  // Every network interface the system knows.
  virtual std::vector<NetworkInterface> interfaces() = 0;
  // The network services of every configured set.
  virtual std::vector<NetworkService> allServices() = 0;
  // The set in use; absent when the preferences cannot be read.
  virtual std::optional<NetworkSet> currentSet() = 0;
  // A value of the live state, by key ("State:/Network/Global/IPv4", "State:/Network/
  // Interface/en0/Link", ...); absent when the key has none.
  virtual std::optional<nlohmann::json> storeValue(const std::string& key) = 0;
  // A preference value by key ("VirtualNetworkInterfaces"); absent when not set.
  virtual std::optional<nlohmann::json> preferencesValue(const std::string& key) = 0;
  // The interface address list in the system's order; absent when it cannot be read.
  virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() = 0;

};

}  // namespace vx
