// The LAN interfaces and addresses at which recovery access may reach a Mac, read from the
// platform's network configuration. Synchronous, free of shared state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

struct VXRemote;
struct PreferredLANResult;

struct RecoveryInterface {
  std::string name;  // the interface's BSD name
  bool wifi = false;
  std::vector<std::string> addresses;  // valid LAN addresses, sorted as text; may be empty
  bool operator==(const RecoveryInterface&) const = default;

  // The LAN interfaces (Wi-Fi, Ethernet, bridge, bond, VLAN) that are up, running and not
  // reported inactive, with their valid IPv4 addresses, in ascending order of name.
  static std::vector<RecoveryInterface> active();
  // The Ethernet or Wi-Fi hardware port and address recovery should use: services in their
  // configured order, the primary interface's first; absent when none has a usable address.
  static std::optional<PreferredLANResult> preferredLAN(const std::vector<RecoveryInterface>& interfaces);
  // A valid LAN address that is not link-local.
  static bool usableAddress(std::string_view text);
};

struct PreferredLANResult {
  RecoveryInterface interface;  // the record taken from the list given
  std::string address;
  bool uses8021X = false;
  bool operator==(const PreferredLANResult&) const = default;
};

// The hosts at which a paired remote may be tried for recovery: its direct address, the LAN
// addresses it last reported, then its tailnet address; checked as hosts, without repeats
// that differ only in case.
std::vector<std::string> recoveryHosts(const VXRemote& remote);

}  // namespace vx
