/*
 * Checks which LAN interfaces and addresses are offered for recovery, and in what order the hosts
 * of a remote are tried. Most cases fill a fake network configuration with interfaces, services,
 * addresses and store entries, install it as the current service, and then call static functions
 * that read it from there. A test can therefore change the fake between two calls and see the
 * effect at once. One case swaps the fake for the Linux configuration and feeds it files in a
 * scratch folder. The address check and the host list at the end work on their arguments alone.
 */
#include "VXShared/RecoveryNetwork.hpp"

#include "Platform/Linux/NetworkConfigurationLinux.hpp"
#include "support/FakeNetworkConfiguration.hpp"
#include "support/ScratchFolder.hpp"
#include "VXShared/PairingRecords.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace vx;
using vx::test::FakeNetworkConfiguration;
using nlohmann::json;

namespace {

using Type = NetworkInterfaceType;

// The framework builds a new fixture for each test, so changes to the fake do not carry over from
// one test to the next.
class RecoveryNetworkTest : public testing::Test {
 protected:
  std::shared_ptr<FakeNetworkConfiguration> net = std::make_shared<FakeNetworkConfiguration>();
  // Must stay below net: members are initialised in declaration order, and this one is built from
  // net.
  ScopedService<NetworkConfiguration> scoped{net};

  void interface(const std::string& name, Type type) { net->interfaceList.push_back({name, type}); }
  // Needs net->addresses to hold a list, so it cannot be called once a test has reset it.
  void address(InterfaceAddress a) { net->addresses->push_back(std::move(a)); }
  // A service of the current set, named after its interface.
  void service(const std::string& name, Type type, bool enabled = true) {
    // The current set appears with the first service, so a test that adds none runs without a set.
    // It starts with no service order. The "S-" prefix matters to callers, because store keys such
    // as State:/Network/Service/S-en0/IPv4 repeat the whole ID.
    if (!net->current) net->current = NetworkSet{std::vector<NetworkService>{}, {}};
    net->current->services->push_back({"S-" + name, enabled, NetworkInterface{name, type}});
  }
};

// The interfaces are registered first and then given addresses that differ in one respect at a
// time, so an entry missing from the expected list points to the condition that dropped it.
TEST_F(RecoveryNetworkTest, ActiveListsLANInterfacesThatAreUpRunningAndActive) {
  interface("en0", Type::ethernet);
  interface("en1", Type::ethernet);
  interface("en2", Type::ethernet);
  interface("en3", Type::ethernet);
  interface("en4", Type::wifi);
  interface("bridge0", Type::bridge);
  interface("bond0", Type::bond);
  interface("vlan0", Type::vlan);
  interface("ppp0", Type::other);
  interface("utun3", Type::other);
  // Entries that lack a name or a type. en9 gets a working address below and is still not
  // expected, because its type is unknown.
  net->interfaceList.push_back({std::nullopt, Type::ethernet});
  net->interfaceList.push_back({"en9", std::nullopt});
  // Known to the interface list as Ethernet, registered again by a service as Wi-Fi.
  interface("en5", Type::ethernet);
  // en5 is expected with the wifi flag set, so the type given by the service wins over the one in
  // the interface list.
  net->services.push_back({"S-en5", true, NetworkInterface{"en5", Type::wifi}});
  // Only a service knows en6.
  net->services.push_back({"S-en6", false, NetworkInterface{"en6", Type::ethernet}});

  address(FakeNetworkConfiguration::ipv4("en0", "192.168.1.20"));
  address(FakeNetworkConfiguration::ipv4("en0", "169.254.3.4"));
  address(FakeNetworkConfiguration::ipv4("en0", "192.168.1.20"));
  address(FakeNetworkConfiguration::ipv4("en0", "224.0.0.1"));  // not a LAN address
  address(FakeNetworkConfiguration::ipv4("en1", "10.0.1.1", true, false));  // up, not running
  address(FakeNetworkConfiguration::ipv4("en2", "10.0.2.1"));
  // The nested braces build a JSON object with one key. A Boolean false under Active removes an
  // interface that is otherwise up and running; an interface with no Link entry, such as en0,
  // counts as active.
  net->store["State:/Network/Interface/en2/Link"] = {{"Active", false}};
  address(FakeNetworkConfiguration::ipv4("en3", "10.0.3.1"));
  net->store["State:/Network/Interface/en3/Link"] = {{"Active", "no"}};  // not a Boolean: ignored
  // An IPv6 address is enough to list en4, but it is not reported, so en4 is expected with an
  // empty address list.
  address(FakeNetworkConfiguration::ipv6("en4", "fe80::1"));
  address(FakeNetworkConfiguration::ipv4("bridge0", "10.0.4.1"));
  net->store["State:/Network/Interface/bridge0/Link"] = json::array({false});  // not a dictionary
  address(FakeNetworkConfiguration::ipv4("bond0", "10.0.5.1", false, true));  // running, not up
  // Entries that are up and running but belong to neither IP family; vlan0 has no others and is
  // not expected.
  address({"vlan0", true, true, AddressFamily::none, {}});
  address({"vlan0", true, true, AddressFamily::other, Bytes(6)});
  address(FakeNetworkConfiguration::ipv4("ppp0", "10.0.6.1"));
  address(FakeNetworkConfiguration::ipv4("utun3", "100.101.102.103"));
  address(FakeNetworkConfiguration::ipv4("en9", "10.0.9.1"));
  address(FakeNetworkConfiguration::ipv4("en5", "10.0.7.1"));
  address(FakeNetworkConfiguration::ipv4("en6", "10.0.8.1"));
  address(FakeNetworkConfiguration::ipv4("en7", "10.0.10.1"));  // not a candidate at all

  // Sorted by interface name, not by the order of registration. en6 is present although its
  // service is disabled, so being enabled plays no part here, unlike in preferredLAN.
  std::vector<RecoveryInterface> expected = {
      {"bridge0", false, {"10.0.4.1"}},
      {"en0", false, {"169.254.3.4", "192.168.1.20"}},
      {"en3", false, {"10.0.3.1"}},
      {"en4", true, {}},
      {"en5", true, {"10.0.7.1"}},
      {"en6", false, {"10.0.8.1"}},
  };
  EXPECT_EQ(RecoveryInterface::active(), expected);

  // With no address list at all the result is empty rather than an error, even though the
  // interfaces are still registered.
  net->addresses.reset();
  EXPECT_TRUE(RecoveryInterface::active().empty());
}

TEST_F(RecoveryNetworkTest, PreferredLANSkipsLinkLocalAndTakesTheStateAddressesFirst) {
  service("en0", Type::ethernet);
  std::vector<RecoveryInterface> list = {{"en0", false, {"169.254.3.4", "192.168.1.20"}}};
  auto r = RecoveryInterface::preferredLAN(list);
  ASSERT_TRUE(r);
  // The chosen entry comes back whole, including the link-local address that was passed over.
  EXPECT_EQ(r->interface, list[0]);
  EXPECT_EQ(r->address, "192.168.1.20");
  EXPECT_FALSE(r->uses8021X);

  net->store["State:/Network/Service/S-en0/IPv4"] = {{"Addresses", {"169.254.9.9", 7, "10.9.9.9"}}};
  EXPECT_EQ(RecoveryInterface::preferredLAN(list)->address, "10.9.9.9");

  list[0].addresses = {"169.254.3.4"};
  net->store.clear();
  EXPECT_FALSE(RecoveryInterface::preferredLAN(list));
}

// An interface without addresses is not ruled out by that alone: the same list fails while the
// store is empty and succeeds once the service state supplies an address.
TEST_F(RecoveryNetworkTest, PreferredLANWifiWithoutIPv4NeedsTheServiceState) {
  service("en1", Type::wifi);
  std::vector<RecoveryInterface> list = {{"en1", true, {}}};
  EXPECT_FALSE(RecoveryInterface::preferredLAN(list));
  net->store["State:/Network/Service/S-en1/IPv4"] = {{"Addresses", {"192.168.7.7"}}};
  auto r = RecoveryInterface::preferredLAN(list);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, "192.168.7.7");
  EXPECT_TRUE(r->interface.wifi);
}

TEST_F(RecoveryNetworkTest, PreferredLANPrefersThePrimaryInterfaceThenTheServiceOrder) {
  service("en0", Type::ethernet);
  service("en1", Type::ethernet);
  std::vector<RecoveryInterface> list = {{"en0", false, {"10.0.0.1"}}, {"en1", false, {"10.0.0.2"}}};
  EXPECT_EQ(RecoveryInterface::preferredLAN(list)->interface.name, "en0");

  net->store["State:/Network/Global/IPv4"] = {{"PrimaryInterface", "en1"}};
  // The order puts en0 first on purpose, so en1 can win only through the primary interface entry.
  net->current->serviceOrder = {"S-en0", "S-en1"};
  EXPECT_EQ(RecoveryInterface::preferredLAN(list)->interface.name, "en1");

  // A primary interface without a candidate falls back to the first in service order.
  net->store["State:/Network/Global/IPv4"] = {{"PrimaryInterface", "en7"}};
  net->current->serviceOrder = {"S-en1"};  // en0 is unordered and ranks after en1
  EXPECT_EQ(RecoveryInterface::preferredLAN(list)->interface.name, "en1");
  // A primary interface that is not a string counts as absent, and the order set above still
  // decides.
  net->store["State:/Network/Global/IPv4"] = {{"PrimaryInterface", 5}};
  EXPECT_EQ(RecoveryInterface::preferredLAN(list)->interface.name, "en1");
}

TEST_F(RecoveryNetworkTest, PreferredLANSkipsServicesThatCannotServe) {
  struct Row {
    const char* what;
    // Lambdas without captures convert to plain function pointers. They take the fake as a
    // parameter because each row has to act on the set rebuilt inside the loop.
    void (*arrange)(FakeNetworkConfiguration&);
  };
  const Row rows[] = {
      {"disabled", [](FakeNetworkConfiguration& n) { n.current->services->front().enabled = false; }},
      {"no service ID", [](FakeNetworkConfiguration& n) { n.current->services->front().serviceID.reset(); }},
      {"no interface", [](FakeNetworkConfiguration& n) { n.current->services->front().interface.reset(); }},
      {"no BSD name", [](FakeNetworkConfiguration& n) { n.current->services->front().interface->bsdName.reset(); }},
      {"bond", [](FakeNetworkConfiguration& n) { n.current->services->front().interface->type = Type::bond; }},
      {"bridge member",
       [](FakeNetworkConfiguration& n) {
         // en0 is the second member, so the check has to look beyond the first name in the bridge.
         n.preferences["VirtualNetworkInterfaces"] = {{"Bridge", {{"bridge0", {{"Interfaces", {"en2", "en0"}}}}}}};
       }},
      {"not in the list", [](FakeNetworkConfiguration& n) { n.current->services->front().interface->bsdName = "en8"; }},
      {"no current set", [](FakeNetworkConfiguration& n) { n.current.reset(); }},
      {"no services", [](FakeNetworkConfiguration& n) { n.current->services.reset(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes the previous row. Without this, service() would append to a damaged set, and after
    // the "no services" row it would push into a list that no longer exists.
    net->current.reset();
    net->preferences.clear();
    service("en0", Type::ethernet);
    std::vector<RecoveryInterface> list = {{"en0", false, {"10.0.0.1"}}};
    // Proves that the setup works before the row breaks it, so the refusal below can come only
    // from the row's change.
    ASSERT_TRUE(RecoveryInterface::preferredLAN(list));
    row.arrange(*net);
    EXPECT_FALSE(RecoveryInterface::preferredLAN(list));
  }
}

TEST_F(RecoveryNetworkTest, PreferredLANNeedsAnEnNameOutsideAnyBridge) {
  service("bridge0", Type::ethernet);
  service("en1", Type::ethernet);
  service("en2", Type::ethernet);
  // bridge0 fails by its name and en1 by its membership. en2 is named twice, but once where a
  // dictionary belongs and once as a bare string where a list belongs.
  net->preferences["VirtualNetworkInterfaces"] = {
      {"Bridge", {{"bridge0", {{"Interfaces", {"en1"}}}}, {"broken", "en2"}, {"bridge1", {{"Interfaces", "en2"}}}}}};
  std::vector<RecoveryInterface> list = {
      {"bridge0", false, {"10.0.0.1"}}, {"en1", false, {"10.0.0.2"}}, {"en2", false, {"10.0.0.3"}}};
  // Mistyped bridge entries name nobody, so en2 stays a candidate.
  EXPECT_EQ(RecoveryInterface::preferredLAN(list)->interface.name, "en2");
}

// The Linux names of a wired and a wireless port (names no machine running the test has, so
// that its own addresses stay out), a bridge and a TUN device, as the Linux configuration
// reads them from a sysfs-like tree: the ports serve recovery, the others do not.
TEST(RecoveryNetworkOnLinux, PreferredLANFindsLinuxPortNames) {
  test::ScratchFolder scratch;
  LinuxNetworkPaths paths{scratch / "net", scratch / "route", scratch / "wpa"};
  // Writes the files of one port. The streams are temporaries, so each file is flushed and closed
  // at the end of its statement. Apart from the name, the wired port, the wireless port and the
  // bridge differ only in the extra subdirectory.
  auto add = [&](const std::string& name, const std::string& type, const std::string& extra = "") {
    std::filesystem::create_directories(paths.interfaces / name);
    std::ofstream(paths.interfaces / name / "type") << type << "\n";
    std::ofstream(paths.interfaces / name / "flags") << "0x1003\n";
    std::ofstream(paths.interfaces / name / "operstate") << "up\n";
    std::ofstream(paths.interfaces / name / "uevent") << "INTERFACE=" << name << "\n";
    if (!extra.empty()) std::filesystem::create_directories(paths.interfaces / name / extra);
  };
  add("enx9a9b9c", "1");
  add("wlx9a9b9c", "1", "wireless");
  add("vxbr9", "1", "bridge");
  add("vxtun9", "65534");
  std::ofstream(paths.interfaces / "vxtun9" / "tun_flags") << "0x1001\n";
  // The tunnel and the bridge get the lowest metrics, 10 and 20, against 100 for the wired and 600
  // for the wireless port. Going by metric alone would pick the tunnel, so the test shows that
  // such devices are left out before ranking. The wireless row precedes the wired one, so file
  // order cannot explain the result either.
  std::ofstream(paths.routes) << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                                 "vxtun9\t00000000\t0101A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
                                 "vxbr9\t00000000\t0101A8C0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n"
                                 "wlx9a9b9c\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                 "enx9a9b9c\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  ScopedService<NetworkConfiguration> scoped{makeLinuxNetworkConfiguration(paths)};
  std::vector<RecoveryInterface> list = {{"enx9a9b9c", false, {"192.168.1.20"}},
                                         {"vxbr9", false, {"192.168.1.30"}},
                                         {"vxtun9", false, {"192.168.1.40"}},
                                         {"wlx9a9b9c", true, {"192.168.1.50"}}};
  auto wired = RecoveryInterface::preferredLAN(list);
  ASSERT_TRUE(wired) << "a Linux Ethernet port serves";
  EXPECT_EQ(wired->interface.name, "enx9a9b9c");
  EXPECT_EQ(wired->address, "192.168.1.20");
  // Only the candidate list shrinks; the files still describe the wired port. An interface missing
  // from the list is not chosen, however good its route.
  list.erase(list.begin());
  auto wireless = RecoveryInterface::preferredLAN(list);
  ASSERT_TRUE(wireless) << "so does a Linux Wi-Fi port";
  EXPECT_EQ(wireless->interface.name, "wlx9a9b9c");
  list.pop_back();
  EXPECT_EQ(RecoveryInterface::preferredLAN(list), std::nullopt) << "bridges and tunnels never serve";
}

TEST_F(RecoveryNetworkTest, PreferredLANReports8021X) {
  service("en0", Type::ethernet);
  std::vector<RecoveryInterface> list = {{"en0", false, {"10.0.0.1"}}};
  struct Row {
    const char* what;
    std::map<std::string, json> store;
    bool expected;
  };
  // An EAPOL dictionary counts only when it has a SupplicantState key, whereas the service's
  // IEEE8021X entry counts by being there, even when empty.
  const Row rows[] = {
      {"nothing", {}, false},
      {"supplicant state", {{"State:/Network/Interface/en0/EAPOL", {{"SupplicantState", "Authenticated"}}}}, true},
      {"EAPOL without a state", {{"State:/Network/Interface/en0/EAPOL", {{"Mode", 1}}}}, false},
      {"EAPOL not a dictionary", {{"State:/Network/Interface/en0/EAPOL", "SupplicantState"}}, false},
      {"configured for the service", {{"Setup:/Network/Service/S-en0/IEEE8021X", json::object()}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Replaces the whole store, so entries of an earlier row cannot leak into this one.
    net->store = row.store;
    EXPECT_EQ(RecoveryInterface::preferredLAN(list)->uses8021X, row.expected);
  }
}

TEST(RecoveryInterface, UsableAddress) {
  EXPECT_TRUE(RecoveryInterface::usableAddress("192.168.1.20"));
  EXPECT_FALSE(RecoveryInterface::usableAddress("169.254.3.4"));
  EXPECT_TRUE(RecoveryInterface::usableAddress("169.255.3.4"));
  EXPECT_FALSE(RecoveryInterface::usableAddress("127.0.0.1"));
  EXPECT_FALSE(RecoveryInterface::usableAddress("office-mac.local"));
}

TEST(RecoveryHosts, DirectThenLANThenTailnetWithoutRepeats) {
  auto remote = [](std::optional<std::string> direct, std::optional<std::vector<std::string>> lan,
                   std::optional<std::string> tailnet) {
    VXRemote r("Office");
    r.direct = std::move(direct);
    // A remote without a LAN list gets no recovery record at all, which is a different case from a
    // record with an empty list.
    if (lan) {
      RecoveryInfo info;
      info.major = 14;
      info.account = "admin";
      info.lanIPv4 = std::move(lan);
      r.recovery = info;
    }
    r.tailnet = std::move(tailnet);
    return r;
  };
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("10.0.0." + std::to_string(i));
  std::vector<std::string> first16(twenty.begin(), twenty.begin() + 16);

  struct Row {
    const char* what;
    VXRemote remote;
    std::vector<std::string> hosts;
  };
  // A repeat keeps the place and spelling of its first appearance. In the first row the tailnet
  // address is already among the LAN addresses, so it is listed once. An unusable direct name is
  // dropped without affecting the hosts after it.
  const Row rows[] = {
      {"all three",
       remote("Office-Mac.local", std::vector<std::string>{"10.0.0.5", "100.101.102.103", "10.0.0.5"}, "100.101.102.103"),
       {"Office-Mac.local", "10.0.0.5", "100.101.102.103"}},
      {"case-insensitive repeat", remote("OFFICE-MAC.LOCAL", std::nullopt, "office-mac.local"), {"OFFICE-MAC.LOCAL"}},
      {"direct with a blank", remote("office mac", std::nullopt, "100.64.0.1"), {"100.64.0.1"}},
      {"at most 16 LAN addresses", remote(std::nullopt, twenty, std::nullopt), first16},
      {"invalid LAN addresses dropped",
       remote(std::nullopt, std::vector<std::string>{"127.0.0.1", "10.0.0.1", "mac.local"}, std::nullopt),
       {"10.0.0.1"}},
      {"nothing", remote(std::nullopt, std::nullopt, std::nullopt), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(recoveryHosts(row.remote), row.hosts);
  }
  // Invalid addresses among the first 16 still use up places.
  std::vector<std::string> padded(16, "0.0.0.0");
  // The valid address is the seventeenth. The cut to 16 comes before the filter, so the result is
  // empty instead of holding 10.0.0.9.
  padded.push_back("10.0.0.9");
  EXPECT_TRUE(recoveryHosts(remote(std::nullopt, padded, std::nullopt)).empty());
}

}  // namespace
