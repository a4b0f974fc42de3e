/*
 * Builds a small interface tree, routing table and supplicant socket in a scratch folder and
 * checks what the Linux network configuration reports from them. SetUp writes the files and passes
 * their paths on; tests then change files and ask the same object again, so answers have to follow
 * the files as they are now. A thread on a Unix datagram socket plays the supplicant. Interface
 * addresses come from the running machine instead, so the tests on them look only at loopback.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/NetworkConfigurationLinux.hpp"

#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

using namespace vx;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Type = NetworkInterfaceType;

// Replaces the whole file. The temporary stream closes at the end of its statement, so the text
// can be read once this returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A sysfs-like interface tree and routing table of a machine with Ethernet, Wi-Fi, a bridge,
// a bond, a VLAN and a tunnel.
class LinuxNetworkConfigurationTest : public testing::Test {
 protected:
  test::ScratchFolder scratch;
  LinuxNetworkPaths paths{scratch / "net", scratch / "route", scratch / "wpa"};
  std::shared_ptr<NetworkConfiguration> net;

  // Calling this again for a name rewrites these four files but leaves others in the folder, such
  // as tun_flags, as they are.
  void add(const std::string& name, const std::string& type, const std::string& flags, const std::string& operstate,
           const std::string& devtype = "") {
    fs::path dir = paths.interfaces / name;
    write(dir / "type", type + "\n");
    write(dir / "flags", flags + "\n");
    write(dir / "operstate", operstate + "\n");
    write(dir / "uevent", "INTERFACE=" + name + "\n" + (devtype.empty() ? "" : "DEVTYPE=" + devtype + "\n"));
  }

  void SetUp() override {
    add("lo", "772", "0x9", "unknown");
    add("eth0", "1", "0x1003", "up");
    // Differs from eth0 in its flags, which lack bit 0x1, and in being down; it is the interface
    // expected to be disabled.
    add("enp3s0", "1", "0x1002", "down");
    add("wlan0", "1", "0x1003", "dormant", "wlan");
    fs::create_directories(paths.interfaces / "wlan0" / "wireless");
    add("br0", "1", "0x1003", "up", "bridge");
    fs::create_directories(paths.interfaces / "br0" / "bridge");
    // The names in brif are the bridge's members. enp4s0 has no folder of its own in the tree and
    // must still be listed.
    write(paths.interfaces / "br0" / "brif" / "eth1", "");
    write(paths.interfaces / "br0" / "brif" / "enp4s0", "");
    add("eth1", "1", "0x1003", "up");
    add("bond0", "1", "0x1003", "up", "bond");
    fs::create_directories(paths.interfaces / "bond0" / "bonding");
    add("eth0.5", "1", "0x1003", "up", "vlan");
    add("tun0", "65534", "0x1091", "unknown");
    write(paths.interfaces / "tun0" / "tun_flags", "0x1001\n");
    add("tailscale0", "65534", "0x1091", "unknown");
    write(paths.interfaces / "tailscale0" / "tun_flags", "0x1001\n");
    add("wg0", "65534", "0x91", "unknown", "wireguard");
    add("ppp0", "512", "0x1091", "unknown");
    add("wwan0", "1", "0x1003", "up", "wwan");
    // A folder without any files: the interface is still reported, but with no type.
    fs::create_directories(paths.interfaces / "untyped");
    // Three rows have destination and mask 00000000: wlan0 with metric 600, br0 with 50 and eth0
    // with 100. The flags of br0 are 0002, without bit 0x1, so its low metric does not count and
    // the order becomes eth0, wlan0. The other eth0 row has a destination of its own and is no
    // default route.
    write(paths.routes,
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
          "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "br0\t00000000\t0100000A\t0002\t0\t0\t50\t00000000\t0\t0\t0\n"
          "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    net = makeLinuxNetworkConfiguration(paths);
  }
};

// Kinds from the tree; hardware ports from the names Linux gives Ethernet and Wi-Fi hardware,
// where macOS names its ports "en".
TEST_F(LinuxNetworkConfigurationTest, InterfaceKindsComeFromTheTree) {
  // Sorted by name, not in the order SetUp adds them. The third value marks a hardware port:
  // eth0.5 has it although its kind is vlan, while wwan0 shares the type number 1 with Ethernet
  // and is still other.
  std::vector<NetworkInterface> expected = {
      {"bond0", Type::bond},
      {"br0", Type::bridge},
      {"enp3s0", Type::ethernet, true},
      {"eth0", Type::ethernet, true},
      {"eth0.5", Type::vlan, true},
      {"eth1", Type::ethernet, true},
      {"lo", Type::other},
      {"ppp0", Type::other},
      {"tailscale0", Type::other},
      {"tun0", Type::other},
      {"untyped", std::nullopt},
      {"wg0", Type::other},
      {"wlan0", Type::wifi, true},
      {"wwan0", Type::other},
  };
  EXPECT_EQ(net->interfaces(), expected);
}

// The address list is this machine's own; whether an entry's interface is a tunnel comes
// from the tree, here one that makes loopback a TUN device.
TEST_F(LinuxNetworkConfigurationTest, TunnelsAreTUNAndWireGuardDevices) {
  // Gives nothing when the list has no lo entry, so a missing entry cannot pass for "no tunnel".
  auto tunnelOfLoopback = [&] {
    auto list = net->interfaceAddresses();
    EXPECT_TRUE(list);
    std::optional<bool> tunnel;
    for (const auto& entry : list.value_or(std::vector<InterfaceAddress>{}))
      if (entry.name == "lo") tunnel = entry.tunnel;
    return tunnel;
  };
  add("lo", "772", "0x9", "unknown");
  EXPECT_EQ(tunnelOfLoopback(), false);
  write(paths.interfaces / "lo" / "tun_flags", "0x1001\n");
  EXPECT_EQ(tunnelOfLoopback(), true);
  // The file has to go first, or it would still mark lo as a tunnel and the next check would prove
  // nothing about WireGuard.
  fs::remove(paths.interfaces / "lo" / "tun_flags");
  add("lo", "772", "0x9", "unknown", "wireguard");
  EXPECT_EQ(tunnelOfLoopback(), true);
  add("lo", "512", "0x1091", "unknown");  // a point-to-point link such as ppp is no tunnel
  EXPECT_EQ(tunnelOfLoopback(), false);
}

TEST_F(LinuxNetworkConfigurationTest, ServicesAreTheInterfacesOrderedByDefaultRoute) {
  auto set = net->currentSet();
  ASSERT_TRUE(set && set->services);
  EXPECT_EQ(set->serviceOrder, (std::vector<std::string>{"eth0", "wlan0"}));  // br0's route is down
  EXPECT_EQ(*set->services, net->allServices());
  auto& services = *set->services;
  // Loopback is among the interfaces but must not appear as a service.
  EXPECT_TRUE(std::none_of(services.begin(), services.end(), [](auto& s) { return s.serviceID == "lo"; }));
  auto enp3s0 = std::find_if(services.begin(), services.end(), [](auto& s) { return s.serviceID == "enp3s0"; });
  ASSERT_NE(enp3s0, services.end());
  EXPECT_FALSE(enp3s0->enabled);
  EXPECT_EQ(enp3s0->interface, (NetworkInterface{"enp3s0", Type::ethernet, true}));
  auto eth0 = std::find_if(services.begin(), services.end(), [](auto& s) { return s.serviceID == "eth0"; });
  ASSERT_NE(eth0, services.end());
  EXPECT_TRUE(eth0->enabled);

  // The primary interface is the first in the service order, here eth0, as metric 100 beats 600.
  EXPECT_EQ(net->storeValue("State:/Network/Global/IPv4"), (json{{"PrimaryInterface", "eth0"}}));
  // The removals go in steps: without routes there is no primary interface and the order is empty,
  // yet the set remains. Only when the interface folder is gone as well is there no set.
  fs::remove(paths.routes);
  EXPECT_EQ(net->storeValue("State:/Network/Global/IPv4"), std::nullopt);
  EXPECT_TRUE(net->currentSet()->serviceOrder.empty());
  fs::remove_all(paths.interfaces);
  EXPECT_EQ(net->currentSet(), std::nullopt);
}

TEST_F(LinuxNetworkConfigurationTest, LinkStateAndBridgesComeFromTheTree) {
  // Only "up" counts as active, so the dormant wlan0 gives false, while the "unknown" of tun0
  // gives no value at all. The key with "../net/eth0" would lead back to the real eth0 folder if
  // joined to the path, so it must be turned down by its name.
  const std::pair<std::string, std::optional<json>> rows[] = {
      {"State:/Network/Interface/eth0/Link", json{{"Active", true}}},
      {"State:/Network/Interface/enp3s0/Link", json{{"Active", false}}},
      {"State:/Network/Interface/wlan0/Link", json{{"Active", false}}},
      {"State:/Network/Interface/tun0/Link", std::nullopt},
      {"State:/Network/Interface/missing/Link", std::nullopt},
      {"State:/Network/Interface/../net/eth0/Link", std::nullopt},
      {"State:/Network/Interface//Link", std::nullopt},
      {"Setup:/Network/Service/eth0/IEEE8021X", std::nullopt},
      {"State:/Network/Interface/eth0/Other", std::nullopt},
  };
  for (const auto& [key, value] : rows) {
    SCOPED_TRACE(key);
    EXPECT_EQ(net->storeValue(key), value);
  }
  // Members come back sorted, although SetUp writes eth1 before enp4s0.
  EXPECT_EQ(net->preferencesValue("VirtualNetworkInterfaces"),
            (json{{"Bridge", {{"br0", {{"Interfaces", {"enp4s0", "eth1"}}}}}}}));
  EXPECT_EQ(net->preferencesValue("Other"), std::nullopt);
}

// Answers one control request on the socket at `path`, after an unsolicited event.
std::thread supplicant(const fs::path& path, std::string reply) {
  fs::create_directories(path.parent_path());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string p = path.string();
  std::copy(p.begin(), p.end(), address.sun_path);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval bound{10, 0};  // never hang the test when no request comes
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // The descriptor and the reply are copied into the thread, because it outlives this call; it
  // also closes the descriptor.
  return std::thread([fd, reply] {
    char request[64];
    sockaddr_un from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // A request must be exactly these six bytes, with no terminator. Anything else, or the receive
    // timing out with -1, gets no answer and the thread ends.
    if (n == 6 && std::string(request, 6) == "STATUS") {
      // The event goes out before the reply, so the reader has to pass over this datagram and wait
      // for the next.
      sendto(fd, "<3>CTRL-EVENT-SCAN-STARTED ", 27, 0, reinterpret_cast<sockaddr*>(&from), length);
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    close(fd);
  });
}

// Both supplicants report COMPLETED; what differs is key_mgmt. Only the one naming IEEE 802.1X/EAP
// gives a state, while WPA2-PSK gives none.
TEST_F(LinuxNetworkConfigurationTest, EAPOLStateComesFromTheSupplicant) {
  auto enterprise = supplicant(paths.supplicants / "wlan0", "bssid=00:11:22:33:44:55\nwpa_state=COMPLETED\n"
                                                           "key_mgmt=WPA2/IEEE 802.1X/EAP\n");
  EXPECT_EQ(net->storeValue("State:/Network/Interface/wlan0/EAPOL"), (json{{"SupplicantState", "COMPLETED"}}));
  // A std::thread destroyed while still joinable ends the program, so each one is joined before
  // the test goes on.
  enterprise.join();
  auto personal = supplicant(paths.supplicants / "eth0", "wpa_state=COMPLETED\nkey_mgmt=WPA2-PSK\n");
  EXPECT_EQ(net->storeValue("State:/Network/Interface/eth0/EAPOL"), std::nullopt);
  personal.join();
  EXPECT_EQ(net->storeValue("State:/Network/Interface/eth1/EAPOL"), std::nullopt);  // no supplicant
}

// Uses the default paths, so it needs a machine whose lo carries 127.0.0.1. Other addresses may be
// in the list too.
TEST(NetworkConfigurationLinux, ReadsThisMachinesAddressList) {
  auto list = makeLinuxNetworkConfiguration()->interfaceAddresses();
  ASSERT_TRUE(list);
  const InterfaceAddress loopback{"lo", true, true, AddressFamily::ipv4, Bytes{127, 0, 0, 1}};
  EXPECT_NE(std::find(list->begin(), list->end(), loopback), list->end());
}

}  // namespace
