#include "VXShared/Recovery.hpp"

#include "Platform/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vx;
using nlohmann::json;

namespace {

RecoveryInfo full() {
  RecoveryInfo r;
  r.major = 14;
  r.lanIPv4 = std::vector<std::string>{"10.0.0.2", "192.168.1.5"};
  r.minor = 4;
  r.patch = 1;
  r.fileVault = true;
  r.appleSilicon = false;
  r.account = "admin";
  return r;
}

TEST(RecoveryInfo, JSONRoundTripsEveryBoundAndAbsence) {
  std::vector<RecoveryInfo> cases;
  cases.push_back(full());
  RecoveryInfo bare;
  bare.major = 1;
  bare.account = "a";
  cases.push_back(bare);
  RecoveryInfo bounds = full();
  bounds.major = INT64_MAX;
  bounds.minor = INT64_MIN;
  bounds.patch = 0;
  bounds.lanIPv4 = std::vector<std::string>{};
  bounds.fileVault = false;
  bounds.account = std::string(300, 'x') + "\xE2\x80\x8B|";
  cases.push_back(bounds);
  for (const auto& r : cases) {
    SCOPED_TRACE(r.toJSON().dump());
    auto back = RecoveryInfo::fromJSON(json::parse(r.toJSON().dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

TEST(RecoveryInfo, AbsentFieldsAreNotWritten) {
  RecoveryInfo r;
  r.major = 15;
  r.account = "me";
  EXPECT_EQ(r.toJSON().dump(), R"({"account":"me","major":15})");
}

TEST(RecoveryInfo, DecodingIsStrictAboutTypesOnly) {
  struct Row {
    const char* text;
    bool decodes;
  };
  const Row rows[] = {
      {R"({"major":14,"account":"a"})", true},
      {R"({"major":14,"account":"a","minor":null,"patch":null,"lanIPv4":null,"fileVault":null,"appleSilicon":null})", true},
      {R"({"major":14,"account":"a","other":[1,{}]})", true},
      {R"({"major":0,"account":""})", true},  // decodes; `valid` refuses it
      {R"({"account":"a"})", false},
      {R"({"major":14})", false},
      {R"({"major":null,"account":"a"})", false},
      {R"({"major":14,"account":null})", false},
      {R"({"major":"14","account":"a"})", false},
      {R"({"major":14.5,"account":"a"})", false},
      {R"({"major":14.0,"account":"a"})", false},
      {R"({"major":1e2,"account":"a"})", false},
      {R"({"major":9223372036854775808,"account":"a"})", false},
      {R"({"major":14,"account":7})", false},
      {R"({"major":14,"account":"a","minor":"4"})", false},
      {R"({"major":14,"account":"a","patch":1.5})", false},
      {R"({"major":14,"account":"a","fileVault":1})", false},
      {R"({"major":14,"account":"a","appleSilicon":"true"})", false},
      {R"({"major":14,"account":"a","lanIPv4":"10.0.0.1"})", false},
      {R"({"major":14,"account":"a","lanIPv4":["10.0.0.1",null]})", false},
      {R"([{"major":14,"account":"a"}])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = json::parse(row.text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(RecoveryInfo::fromJSON(parsed).has_value(), row.decodes);
  }
  auto r = RecoveryInfo::fromJSON(json::parse(R"({"major":-3,"account":"a","minor":null})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->major, -3);
  EXPECT_EQ(r->minor, std::nullopt);
}

TEST(RecoveryInfo, AcceptanceRule) {
  struct Row {
    const char* what;
    void (*change)(RecoveryInfo&);
    bool valid;
  };
  const Row rows[] = {
      {"full record", [](RecoveryInfo&) {}, true},
      {"major 1", [](RecoveryInfo& r) { r.major = 1; }, true},
      {"major 999", [](RecoveryInfo& r) { r.major = 999; }, true},
      {"major 0", [](RecoveryInfo& r) { r.major = 0; }, false},
      {"major 1000", [](RecoveryInfo& r) { r.major = 1000; }, false},
      {"minor absent", [](RecoveryInfo& r) { r.minor.reset(); }, true},
      {"minor 0", [](RecoveryInfo& r) { r.minor = 0; }, true},
      {"minor -1", [](RecoveryInfo& r) { r.minor = -1; }, false},
      {"minor 1000", [](RecoveryInfo& r) { r.minor = 1000; }, false},
      {"patch 999", [](RecoveryInfo& r) { r.patch = 999; }, true},
      {"patch -1", [](RecoveryInfo& r) { r.patch = -1; }, false},
      {"account of 256 bytes", [](RecoveryInfo& r) { r.account = std::string(254, 'a') + "\xC3\xA9"; }, true},
      {"account of 257 bytes", [](RecoveryInfo& r) { r.account = std::string(255, 'a') + "\xC3\xA9"; }, false},
      {"empty account", [](RecoveryInfo& r) { r.account = ""; }, false},
      {"account with |", [](RecoveryInfo& r) { r.account = "a|b"; }, false},
      {"account with a tab", [](RecoveryInfo& r) { r.account = "a\tb"; }, false},
      {"account with U+200B", [](RecoveryInfo& r) { r.account = "a\xE2\x80\x8B"; }, false},
      {"account of invalid UTF-8", [](RecoveryInfo& r) { r.account = "a\xC3"; }, false},
      {"16 addresses", [](RecoveryInfo& r) { r.lanIPv4 = std::vector<std::string>(16, "10.0.0.1"); }, true},
      {"17 addresses", [](RecoveryInfo& r) { r.lanIPv4 = std::vector<std::string>(17, "10.0.0.1"); }, false},
      {"no address list", [](RecoveryInfo& r) { r.lanIPv4.reset(); }, true},
      {"empty address list", [](RecoveryInfo& r) { r.lanIPv4 = std::vector<std::string>{}; }, true},
      {"loopback address", [](RecoveryInfo& r) { r.lanIPv4->push_back("127.0.0.1"); }, false},
      {"file vault and silicon play no part", [](RecoveryInfo& r) { r.fileVault.reset(); r.appleSilicon.reset(); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RecoveryInfo r = full();
    row.change(r);
    EXPECT_EQ(r.valid(), row.valid);
  }
}

TEST(RecoveryInfo, VersionText) {
  RecoveryInfo r = full();
  EXPECT_EQ(r.versionText(), "14.4.1");
  r.patch.reset();
  EXPECT_EQ(r.versionText(), "14.4");
  r.minor.reset();
  r.patch = 1;
  EXPECT_EQ(r.versionText(), "14.1");
  r.major = 15;
  r.patch.reset();
  EXPECT_EQ(r.versionText(), "15");
}

TEST(RecoveryInfo, ValidLANAddress) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"169.254.10.20", true},  {"223.255.255.255", true}, {"1.0.0.0", true},
      {"10.0.0.5", true},       {"127.0.0.1", false},      {"0.1.2.3", false},
      {"224.0.0.1", false},     {"255.255.255.255", false}, {"1.2.3", false},
      {"1.2.3.4 ", false},      {" 1.2.3.4", false},       {"1.2.3.04", false},
      {"1.2.3.256", false},     {"::1", false},            {"", false},
      {"1.2.3.4.", false},      {std::string("1.2.3.4\0", 8), false},
      {"100.100.100.1000", false},  // 16 characters: refused before parsing
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(RecoveryInfo::validLANAddress(row.text), row.valid);
  }
}

class FixedSystemInfo final : public SystemInfo {
 public:
  std::optional<int32_t> arm64;
  std::string lastName;
  OSVersion osVersion() override { return {14, 4, 1}; }
  std::string loginName() override { return "admin"; }
  std::optional<int32_t> systemControlInt32(const std::string& name) override {
    lastName = name;
    return arm64;
  }
};

TEST(RecoveryInfo, ConstructorProbesAppleSilicon) {
  auto info = std::make_shared<FixedSystemInfo>();
  ScopedService<SystemInfo> scoped(info);
  const std::pair<std::optional<int32_t>, bool> cases[] = {{1, true}, {0, false}, {2, false}, {std::nullopt, false}};
  for (auto [value, expected] : cases) {
    info->arm64 = value;
    RecoveryInfo r(14, std::nullopt, "admin");
    EXPECT_EQ(r.appleSilicon, expected);
    EXPECT_EQ(r.fileVault, std::nullopt);
    EXPECT_EQ(r.minor, std::nullopt);
    EXPECT_EQ(r.lanIPv4, std::nullopt);
  }
  EXPECT_EQ(info->lastName, "hw.optional.arm64");
}

TEST(RecoveryConfirmation, Observed) {
  EXPECT_EQ(observed(true, true, true), RecoveryConfirmation::agent);
  EXPECT_EQ(observed(false, true, true), RecoveryConfirmation::screenSharing);
  EXPECT_EQ(observed(false, false, true), RecoveryConfirmation::timedOut);
  EXPECT_EQ(observed(false, false, false), RecoveryConfirmation::waiting);
}

}  // namespace
