#include "VXShared/RecoveryNetwork.hpp"

#include "Platform/NetworkConfiguration.hpp"
#include "VXShared/PairingRecords.hpp"
#include "VXShared/Recovery.hpp"
#include "VXShared/SSHDestination.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

namespace vx {
namespace {

using nlohmann::json;

// Store values count only as dictionaries.
std::optional<json> dictionary(NetworkConfiguration& net, const std::string& key) {
  auto value = net.storeValue(key);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> textEntry(const std::optional<json>& d, const char* key) {
  if (!d) return std::nullopt;
  auto it = d->find(key);
  if (it == d->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> textList(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::set<std::string> bridgedInterfaces(NetworkConfiguration& net) {
  std::set<std::string> names;
  auto value = net.preferencesValue("VirtualNetworkInterfaces");
  if (!value || !value->is_object()) return names;
  auto bridges = value->find("Bridge");
  if (bridges == value->end() || !bridges->is_object()) return names;
  for (const auto& bridge : *bridges) {
    if (!bridge.is_object()) continue;
    auto members = bridge.find("Interfaces");
    if (members == bridge.end()) continue;
    for (auto& name : textList(*members)) names.insert(std::move(name));
  }
  return names;
}

bool uses8021X(NetworkConfiguration& net, const std::string& name, const std::string& serviceID) {
  auto eapol = dictionary(net, "State:/Network/Interface/" + name + "/EAPOL");
  if (eapol && !eapol->empty() && eapol->contains("SupplicantState")) return true;
  return dictionary(net, "Setup:/Network/Service/" + serviceID + "/IEEE8021X").has_value();
}

std::string lowerASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::vector<RecoveryInterface> RecoveryInterface::active() {
  auto net = PlatformService<NetworkConfiguration>::get();
  std::map<std::string, bool> candidates;  // name -> Wi-Fi
  auto enroll = [&](const std::optional<NetworkInterface>& interface) {
    if (!interface || !interface->bsdName || !interface->type) return;
    switch (*interface->type) {
      case NetworkInterfaceType::wifi:
        candidates[*interface->bsdName] = true;
        break;
      case NetworkInterfaceType::ethernet:
      case NetworkInterfaceType::bridge:
      case NetworkInterfaceType::bond:
      case NetworkInterfaceType::vlan:
        candidates[*interface->bsdName] = false;
        break;
      case NetworkInterfaceType::other:
        break;
    }
  };
  for (const auto& interface : net->interfaces()) enroll(interface);
  for (const auto& service : net->allServices()) enroll(service.interface);

  auto list = net->interfaceAddresses();
  if (!list) return {};
  std::map<std::string, std::set<std::string>> addresses;
  for (const auto& entry : *list) {
    if (!candidates.contains(entry.name) || !entry.up || !entry.running) continue;
    if (entry.family == AddressFamily::ipv4) {
      char text[16];
      if (entry.address.size() != 4 || !inet_ntop(AF_INET, entry.address.data(), text, sizeof text)) continue;
      if (RecoveryInfo::validLANAddress(text)) addresses[entry.name].insert(text);
    } else if (entry.family == AddressFamily::ipv6) {
      addresses[entry.name];  // up with IPv6 only: listed, without addresses
    }
  }

  std::vector<RecoveryInterface> out;
  for (auto& [name, set] : addresses) {
    auto link = dictionary(*net, "State:/Network/Interface/" + name + "/Link");
    if (link) {
      auto active = link->find("Active");
      if (active != link->end() && active->is_boolean() && !active->get<bool>()) continue;
    }
    out.push_back({name, candidates[name], std::vector<std::string>(set.begin(), set.end())});
  }
  return out;
}

std::optional<PreferredLANResult> RecoveryInterface::preferredLAN(const std::vector<RecoveryInterface>& interfaces) {
  auto net = PlatformService<NetworkConfiguration>::get();
  auto set = net->currentSet();
  if (!set || !set->services) return std::nullopt;
  auto primary = textEntry(dictionary(*net, "State:/Network/Global/IPv4"), "PrimaryInterface");
  auto bridged = bridgedInterfaces(*net);

  std::map<std::string, size_t> rankOf;
  for (size_t i = 0; i < set->serviceOrder.size(); ++i) rankOf.emplace(set->serviceOrder[i], i);
  auto rank = [&](const NetworkService& s) {
    if (!s.serviceID) return std::numeric_limits<size_t>::max();
    auto it = rankOf.find(*s.serviceID);
    return it == rankOf.end() ? std::numeric_limits<size_t>::max() : it->second;
  };
  std::vector<NetworkService> services = *set->services;
  std::stable_sort(services.begin(), services.end(),
                   [&](const NetworkService& a, const NetworkService& b) { return rank(a) < rank(b); });

  std::vector<PreferredLANResult> candidates;
  for (const auto& service : services) {
    if (!service.enabled || !service.interface || !service.interface->bsdName || !service.interface->type) continue;
    auto type = *service.interface->type;
    if (type != NetworkInterfaceType::ethernet && type != NetworkInterfaceType::wifi) continue;
    const std::string& name = *service.interface->bsdName;
    if (!service.interface->hardwarePort || bridged.contains(name)) continue;
    auto record = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const RecoveryInterface& r) { return r.name == name; });
    if (record == interfaces.end() || !service.serviceID) continue;

    std::vector<std::string> addresses;
    if (auto state = dictionary(*net, "State:/Network/Service/" + *service.serviceID + "/IPv4")) {
      auto listed = state->find("Addresses");
      if (listed != state->end()) addresses = textList(*listed);
    }
    addresses.insert(addresses.end(), record->addresses.begin(), record->addresses.end());
    auto address = std::find_if(addresses.begin(), addresses.end(), [](const std::string& a) { return usableAddress(a); });
    if (address == addresses.end()) continue;
    candidates.push_back({*record, *address, uses8021X(*net, name, *service.serviceID)});
  }

  if (candidates.empty()) return std::nullopt;
  if (primary) {
    auto match = std::find_if(candidates.begin(), candidates.end(),
                              [&](const PreferredLANResult& c) { return c.interface.name == *primary; });
    if (match != candidates.end()) return *match;
  }
  return candidates.front();
}

bool RecoveryInterface::usableAddress(std::string_view text) {
  return RecoveryInfo::validLANAddress(text) && !text.starts_with("169.254.");
}

std::vector<std::string> recoveryHosts(const VXRemote& remote) {
  std::vector<std::string> entries;
  if (remote.direct) entries.push_back(*remote.direct);
  if (remote.recovery && remote.recovery->lanIPv4) {
    const auto& lan = *remote.recovery->lanIPv4;
    for (size_t i = 0; i < lan.size() && i < 16; ++i)
      if (RecoveryInfo::validLANAddress(lan[i]) && lan[i] != remote.tailnet) entries.push_back(lan[i]);
  }
  if (remote.tailnet) entries.push_back(*remote.tailnet);

  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen;
  for (auto& entry : entries)
    if (SSHDestination::validHost(entry) && seen.insert(lowerASCII(entry)).second) hosts.push_back(std::move(entry));
  return hosts;
}

}  // namespace vx
