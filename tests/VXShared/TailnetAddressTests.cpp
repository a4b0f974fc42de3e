/*
 * Runs vxTailnetAddress against a table of interface lists and compares the address it picks, or
 * the absence of one. A fake configuration is installed once as the NetworkConfiguration service,
 * and its list is swapped before each call, so the lookup has to read the list afresh and cannot
 * keep an earlier answer.
 */
#include "VXShared/TailnetAddress.hpp"

#include "support/FakeNetworkConfiguration.hpp"

#include <gtest/gtest.h>

using namespace vx;
using vx::test::FakeNetworkConfiguration;

namespace {

TEST(TailnetAddress, FirstTunnelAddressInTheSharedRange) {
  auto v4 = [](const char* name, const char* text) { return FakeNetworkConfiguration::ipv4(name, text); };
  auto tunnel = [](const char* name, const char* text) {
    auto entry = FakeNetworkConfiguration::ipv4(name, text);
    // The flag is set by hand, so a name such as wg0 counts as a tunnel because its entry says so.
    entry.tunnel = true;
    return entry;
  };
  struct Row {
    const char* what;
    std::optional<std::vector<InterfaceAddress>> list;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"tunnel in range", std::vector{v4("utun4", "100.101.102.103")}, "100.101.102.103"},
      {"lowest of the range", std::vector{v4("utun0", "100.64.0.0")}, "100.64.0.0"},
      {"highest of the range", std::vector{v4("utun0", "100.127.255.255")}, "100.127.255.255"},
      {"above the range", std::vector{v4("utun4", "100.128.0.1")}, std::nullopt},
      {"below the range", std::vector{v4("utun4", "100.63.255.255")}, std::nullopt},
      {"not a tunnel", std::vector{v4("en0", "100.64.0.2")}, std::nullopt},
      {"first of two tunnels", std::vector{v4("utun7", "100.80.0.1"), v4("utun2", "100.70.0.1")}, "100.80.0.1"},
      {"IPv6 and empty entries skipped",
       std::vector{InterfaceAddress{"utun1", true, true, AddressFamily::none, {}},
                   FakeNetworkConfiguration::ipv6("utun1", "fd7a:115c:a1e0::1"), v4("utun1", "100.90.0.9")},
       "100.90.0.9"},
      // Linux names: the configuration says which interfaces are tunnels.
      {"Linux tunnel", std::vector{tunnel("tailscale0", "100.101.102.103")}, "100.101.102.103"},
      {"Linux link that is no tunnel", std::vector{v4("ppp0", "100.64.0.9"), tunnel("wg0", "100.70.0.1")},
       "100.70.0.1"},
      {"empty list", std::vector<InterfaceAddress>{}, std::nullopt},
      {"list unreadable", std::nullopt, std::nullopt},
  };
  auto net = std::make_shared<FakeNetworkConfiguration>();
  ScopedService<NetworkConfiguration> scoped(net);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // No value stands for a list that could not be read, a different input from an empty list with
    // the same result.
    net->addresses = row.list;
    EXPECT_EQ(vxTailnetAddress(), row.expected);
  }
}

}  // namespace
