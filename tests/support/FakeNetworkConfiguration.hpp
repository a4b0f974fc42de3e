// A network configuration that serves whatever the test put in it. Its interfaces are named
// as on a Mac: an "en" interface is a hardware port and a "utun" one a tunnel, as the Mac's
// configuration reports them, besides any the test marks so itself.
#pragma once

#include "Platform/NetworkConfiguration.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>
#include <string>

namespace vx::test {

class FakeNetworkConfiguration final : public NetworkConfiguration {
 public:
  std::vector<NetworkInterface> interfaceList;
  std::vector<NetworkService> services;  // of all sets
  std::optional<NetworkSet> current;
  std::map<std::string, nlohmann::json> store;
  std::map<std::string, nlohmann::json> preferences;
  std::optional<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};

  std::vector<NetworkInterface> interfaces() override { return macFacts(interfaceList); }
  std::vector<NetworkService> allServices() override { return macFacts(services); }
  std::optional<NetworkSet> currentSet() override {
    auto set = current;
    if (set && set->services) *set->services = macFacts(*set->services);
    return set;
  }
  std::optional<nlohmann::json> storeValue(const std::string& key) override { return lookUp(store, key); }
  std::optional<nlohmann::json> preferencesValue(const std::string& key) override { return lookUp(preferences, key); }
  std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override {
    auto list = addresses;
    if (list)
      for (auto& entry : *list) entry.tunnel = entry.tunnel || entry.name.starts_with("utun");
    return list;
  }

  // An address list entry that is up and running unless told otherwise.
  static InterfaceAddress ipv4(const std::string& name, const std::string& text, bool up = true, bool running = true) {
    InterfaceAddress a{name, up, running, AddressFamily::ipv4, Bytes(4)};
    if (inet_pton(AF_INET, text.c_str(), a.address.data()) != 1) std::abort();
    return a;
  }
  static InterfaceAddress ipv6(const std::string& name, const std::string& text) {
    InterfaceAddress a{name, true, true, AddressFamily::ipv6, Bytes(16)};
    if (inet_pton(AF_INET6, text.c_str(), a.address.data()) != 1) std::abort();
    return a;
  }

 private:
  static NetworkInterface macFacts(NetworkInterface i) {
    i.hardwarePort = i.hardwarePort || (i.bsdName && i.bsdName->starts_with("en"));
    return i;
  }
  static std::vector<NetworkInterface> macFacts(std::vector<NetworkInterface> list) {
    for (auto& i : list) i = macFacts(std::move(i));
    return list;
  }
  static std::vector<NetworkService> macFacts(std::vector<NetworkService> list) {
    for (auto& s : list)
      if (s.interface) s.interface = macFacts(std::move(*s.interface));
    return list;
  }
  static std::optional<nlohmann::json> lookUp(const std::map<std::string, nlohmann::json>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace vx::test
