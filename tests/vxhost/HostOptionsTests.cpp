#include "vxhost/HostOptions.hpp"

#include <gtest/gtest.h>

using namespace vx;

TEST(HostOptions, CommandLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    HostOptions expected;
  };
  const HostOptions d;
  auto with = [](auto change) {
    HostOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"nothing", {"vxhost"}, d},
      {"mbps 1 is raised", {"vxhost", "--mbps", "1"}, with([](auto& o) { o.mbps = 2; })},
      {"mbps 900 is lowered", {"vxhost", "--mbps", "900"}, with([](auto& o) { o.mbps = 500; })},
      {"mbps no number", {"vxhost", "--mbps", "fast"}, d},
      {"mbps signed", {"vxhost", "--mbps", "+40"}, with([](auto& o) { o.mbps = 40; })},
      {"mbps negative", {"vxhost", "--mbps", "-7"}, with([](auto& o) { o.mbps = 2; })},
      {"port 70000", {"vxhost", "--port", "70000"}, d},
      {"port no number", {"vxhost", "--port", "12a"}, d},
      {"port minus zero", {"vxhost", "--port", "-0"}, with([](auto& o) { o.port = 0; })},
      {"later port wins", {"vxhost", "--port", "5000", "--port", "6000"}, with([](auto& o) { o.port = 6000; })},
      {"bad later port keeps the earlier", {"vxhost", "--port", "5000", "--port", "x"}, with([](auto& o) { o.port = 5000; })},
      {"port last", {"vxhost", "--port"}, d},
      {"no takeover", {"vxhost", "--no-takeover"}, with([](auto& o) { o.takeover = false; })},
      {"unknown switch swallows the next", {"vxhost", "--fast", "--no-takeover"}, d},
      {"probe switches swallow too", {"vxhost", "--check-access", "--port", "5000"}, d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseOptions(c.args), c.expected);
    EXPECT_EQ(parseOptions(c.args).source, "screen");
  }
  EXPECT_TRUE(wantsAccessCheck({"vxhost", "--port", "--check-access"}));
  EXPECT_FALSE(wantsAccessCheck({"vxhost", "--check-access=1"}));
}
