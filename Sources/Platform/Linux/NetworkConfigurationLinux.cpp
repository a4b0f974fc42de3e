#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/NetworkConfigurationLinux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

// Linux has no network "services" or "sets": every interface other than loopback counts as
// one configured service (its ID is the interface name, enabled while administratively up),
// all in one current set, ordered by the metric of the interface's default route. The live
// state comes from sysfs, the routing table and wpa_supplicant.
//
// The logic's rules were made on macOS names ("en" ports, "utun" tunnels). Linux names its
// interfaces otherwise, so this source reports the facts behind those names instead: a
// hardware port is an interface the kernel or udev named as Ethernet or Wi-Fi hardware, a
// tunnel one that is a TUN/TAP or WireGuard device.
namespace vx {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// A name from a key is used as a path component: refuse anything that could leave the folder.
bool plainName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::string> between(const std::string& key, const std::string& prefix, const std::string& suffix) {
  if (key.size() < prefix.size() + suffix.size() || !key.starts_with(prefix) || !key.ends_with(suffix))
    return std::nullopt;
  std::string name = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  if (!plainName(name)) return std::nullopt;
  return name;
}

struct DefaultRoute {
  std::string interface;
  unsigned long metric = 0;
};

class NetworkConfigurationLinux final : public NetworkConfiguration {
 public:
  explicit NetworkConfigurationLinux(LinuxNetworkPaths paths) : paths_(std::move(paths)) {}

  std::vector<NetworkInterface> interfaces() override {
    std::vector<NetworkInterface> out;
    for (const auto& name : names()) out.push_back(interfaceNamed(name));
    return out;
  }

  std::vector<NetworkService> allServices() override {
    std::vector<NetworkService> out;
    for (const auto& name : names()) {
      auto flags = flagsOf(name);
      if (!flags || (*flags & IFF_LOOPBACK)) continue;
      out.push_back({name, (*flags & IFF_UP) != 0, interfaceNamed(name)});
    }
    return out;
  }

  std::optional<NetworkSet> currentSet() override {
    if (!present(paths_.interfaces)) return std::nullopt;
    NetworkSet set;
    set.services = allServices();
    for (const auto& route : defaultRoutes())
      if (std::find(set.serviceOrder.begin(), set.serviceOrder.end(), route.interface) == set.serviceOrder.end())
        set.serviceOrder.push_back(route.interface);
    return set;
  }

  std::optional<nlohmann::json> storeValue(const std::string& key) override {
    if (key == "State:/Network/Global/IPv4") {
      auto routes = defaultRoutes();
      if (routes.empty()) return std::nullopt;
      return nlohmann::json{{"PrimaryInterface", routes.front().interface}};
    }
    if (auto name = between(key, "State:/Network/Interface/", "/Link")) return link(*name);
    if (auto name = between(key, "State:/Network/Interface/", "/EAPOL")) return eapol(*name);
    if (auto id = between(key, "State:/Network/Service/", "/IPv4")) return serviceIPv4(*id);
    return std::nullopt;
  }

  std::optional<nlohmann::json> preferencesValue(const std::string& key) override {
    if (key != "VirtualNetworkInterfaces") return std::nullopt;
    nlohmann::json bridges = nlohmann::json::object();
    for (const auto& name : names()) {
      if (!present(paths_.interfaces / name / "bridge")) continue;
      std::vector<std::string> members;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(paths_.interfaces / name / "brif", error))
        members.push_back(entry.path().filename().string());
      std::sort(members.begin(), members.end());
      bridges[name] = {{"Interfaces", members}};
    }
    return nlohmann::json{{"Bridge", bridges}};
  }

  std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    std::map<std::string, bool> tunnels;  // looked up once per interface
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      InterfaceAddress entry;
      entry.name = a->ifa_name ? a->ifa_name : "";
      entry.up = (a->ifa_flags & IFF_UP) != 0;
      entry.running = (a->ifa_flags & IFF_RUNNING) != 0;
      auto [known, fresh] = tunnels.try_emplace(entry.name, false);
      if (fresh) known->second = plainName(entry.name) && tunnelDevice(entry.name);
      entry.tunnel = known->second;
      if (!a->ifa_addr) {
        entry.family = AddressFamily::none;
      } else if (a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        entry.family = AddressFamily::ipv4;
        entry.address.assign(bytes, bytes + 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        entry.family = AddressFamily::ipv6;
        entry.address.assign(bytes, bytes + 16);
      } else {
        entry.family = AddressFamily::other;
      }
      out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
  }

 private:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(paths_.interfaces, error)) {
      auto name = entry.path().filename().string();
      if (plainName(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  NetworkInterface interfaceNamed(const std::string& name) {
    // The names the kernel ("eth", "wlan") and udev's predictable naming ("en", "wl") give
    // Ethernet and Wi-Fi hardware; virtual devices are named otherwise (br, bond, veth, ...).
    const bool hardware = name.starts_with("eth") || name.starts_with("en") || name.starts_with("wl");
    return {name, typeOf(name), hardware};
  }

  std::string deviceType(const std::string& name) {
    std::string type;
    std::ifstream uevent(paths_.interfaces / name / "uevent");
    for (std::string line; std::getline(uevent, line);)
      if (line.starts_with("DEVTYPE=")) type = line.substr(8);
    return type;
  }

  // TUN and TAP devices show their flags in sysfs; WireGuard devices say what they are.
  bool tunnelDevice(const std::string& name) {
    return present(paths_.interfaces / name / "tun_flags") || deviceType(name) == "wireguard";
  }

  std::optional<NetworkInterfaceType> typeOf(const std::string& name) {
    fs::path dir = paths_.interfaces / name;
    auto hardware = firstLine(dir / "type");
    if (!hardware) return std::nullopt;
    if (present(dir / "wireless") || present(dir / "phy80211")) return NetworkInterfaceType::wifi;
    if (present(dir / "bridge")) return NetworkInterfaceType::bridge;
    if (present(dir / "bonding")) return NetworkInterfaceType::bond;
    const std::string deviceType = this->deviceType(name);
    if (deviceType == "vlan") return NetworkInterfaceType::vlan;
    // Hardware type 1 is Ethernet framing; a device type (tunnel, modem, ...) makes it another kind.
    if (*hardware == "1" && deviceType.empty()) return NetworkInterfaceType::ethernet;
    return NetworkInterfaceType::other;
  }

  std::optional<unsigned long> flagsOf(const std::string& name) {
    auto text = firstLine(paths_.interfaces / name / "flags");
    if (!text) return std::nullopt;
    try {
      return std::stoul(*text, nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
  }

  // Default routes, lowest metric first; equal metrics keep the table's order.
  std::vector<DefaultRoute> defaultRoutes() {
    std::vector<DefaultRoute> routes;
    std::ifstream in(paths_.routes);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string interface, destination, gateway, flags, refCount, use, metric, mask;
      if (!(fields >> interface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
      try {
        if (destination != "00000000" || mask != "00000000" || !(std::stoul(flags, nullptr, 16) & RTF_UP)) continue;
        routes.push_back({interface, std::stoul(metric)});
      } catch (...) {
        continue;
      }
    }
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    return routes;
  }

  std::optional<nlohmann::json> link(const std::string& name) {
    auto state = firstLine(paths_.interfaces / name / "operstate");
    if (!state) return std::nullopt;
    if (*state == "up") return nlohmann::json{{"Active", true}};
    if (*state == "down" || *state == "lowerlayerdown" || *state == "notpresent" || *state == "dormant")
      return nlohmann::json{{"Active", false}};
    return std::nullopt;  // "unknown" (tunnels and the like): no link to judge
  }

  std::optional<nlohmann::json> serviceIPv4(const std::string& id) {
    auto list = interfaceAddresses();
    if (!list) return std::nullopt;
    std::vector<std::string> addresses;
    for (const auto& entry : *list) {
      if (entry.name != id || entry.family != AddressFamily::ipv4) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, entry.address.data(), text, sizeof text)) addresses.push_back(text);
    }
    if (addresses.empty()) return std::nullopt;
    return nlohmann::json{{"Addresses", addresses}};
  }

  // 802.1X is reported by wpa_supplicant (wireless or wired driver) through its control
  // socket: key management "IEEE 802.1X" or "WPA2/IEEE 802.1X/EAP" and the like.
  std::optional<nlohmann::json> eapol(const std::string& name) {
    auto reply = supplicantStatus(name);
    if (!reply) return std::nullopt;
    std::string keyManagement, state;
    std::istringstream lines(*reply);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("key_mgmt=")) keyManagement = line.substr(9);
      if (line.starts_with("wpa_state=")) state = line.substr(10);
    }
    if (keyManagement.find("802.1X") == std::string::npos) return std::nullopt;
    return nlohmann::json{{"SupplicantState", state}};
  }

  std::optional<std::string> supplicantStatus(const std::string& name) {
    sockaddr_un remote{};
    remote.sun_family = AF_UNIX;
    std::string path = (paths_.supplicants / name).string();
    if (path.size() >= sizeof remote.sun_path || !present(path)) return std::nullopt;
    std::copy(path.begin(), path.end(), remote.sun_path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A bare family asks the kernel for an unnamed abstract address, to which the reply goes.
    timeval bound{1, 0};  // a supplicant that does not answer within a second reports nothing
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(sa_family_t)) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 && send(fd, "STATUS", 6, 0) == 6) {
      char buffer[4096];
      // Unsolicited event messages begin with "<"; the answer follows them.
      for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (buffer[0] == '<') continue;
        result = std::string(buffer, static_cast<size_t>(n));
        break;
      }
    }
    close(fd);
    return result;
  }

  LinuxNetworkPaths paths_;
};

}  // namespace

std::shared_ptr<NetworkConfiguration> makeLinuxNetworkConfiguration(LinuxNetworkPaths paths) {
  return std::make_shared<NetworkConfigurationLinux>(std::move(paths));
}


}  // namespace vx
