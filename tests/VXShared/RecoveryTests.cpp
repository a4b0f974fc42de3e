/*
 * Checks the recovery record from end to end: its JSON form, the rule for accepting it, how it is
 * gathered from the local machine, and how the output of outside tools is read. Decoding and
 * acceptance are separate steps, so a record can decode and still be refused by valid(). Gathering
 * is tested with a fake system and a fake process launcher, installed for the length of a test,
 * while the status reader also runs real programs. The remaining cases pass text or flags to
 * functions whose answer depends on those arguments alone.
 */
#include "VXShared/Recovery.hpp"

#include "Platform/Process.hpp"
#include "Platform/SystemInfo.hpp"
#include "VXShared/RecoveryNetwork.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vx;
using nlohmann::json;

namespace {

// A valid record with every optional field set. Tests change one field of it, so a different
// verdict must come from that field.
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
  // The extremes of the 64-bit range would lose digits if they passed through a double. They also
  // lie far outside what valid() allows, which shows that encoding and decoding do not apply that
  // rule.
  bounds.major = INT64_MAX;
  bounds.minor = INT64_MIN;
  bounds.patch = 0;
  // An empty list must come back as an empty list, not as an absent one.
  bounds.lanIPv4 = std::vector<std::string>{};
  bounds.fileVault = false;
  // Too long, and with a zero-width space and a bar that valid() refuses, yet it has to survive
  // the round trip byte for byte.
  bounds.account = std::string(300, 'x') + "\xE2\x80\x8B|";
  cases.push_back(bounds);
  for (const auto& r : cases) {
    SCOPED_TRACE(r.toJSON().dump());
    // Goes through text rather than handing the JSON value over directly, so number formatting and
    // string escaping are covered too.
    auto back = RecoveryInfo::fromJSON(json::parse(r.toJSON().dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

TEST(RecoveryInfo, AbsentFieldsAreNotWritten) {
  RecoveryInfo r;
  r.major = 15;
  r.account = "me";
  // Absent fields leave no null behind. The JSON library keeps object keys sorted, hence account
  // before major.
  EXPECT_EQ(r.toJSON().dump(), R"({"account":"me","major":15})");
}

TEST(RecoveryInfo, DecodingIsStrictAboutTypesOnly) {
  struct Row {
    const char* text;
    bool decodes;
  };
  // major and account must be present with the right type. A number written as a fraction or with
  // an exponent passes if it is whole: 14.0 and 1e2 decode, 14.5 does not. 9223372036854775808 is
  // one above the largest signed 64-bit value and is refused instead of wrapping to a negative
  // number.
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
      {R"({"major":14.0,"account":"a"})", true},
      {R"({"major":1e2,"account":"a"})", true},
      {R"({"major":9223372036854775808,"account":"a"})", false},
      {R"({"major":14,"account":7})", false},
      // Mistyped keys other than these two read as absent.
      {R"({"major":14,"account":"a","minor":"4"})", true},
      {R"({"major":14,"account":"a","patch":1.5})", true},
      {R"({"major":14,"account":"a","fileVault":1})", true},
      {R"({"major":14,"account":"a","appleSilicon":"true"})", true},
      {R"({"major":14,"account":"a","lanIPv4":"10.0.0.1"})", true},
      {R"({"major":14,"account":"a","lanIPv4":["10.0.0.1",null]})", true},
      {R"([{"major":14,"account":"a"}])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The last argument turns parse errors into a discarded value instead of an exception. The
    // check below keeps a typing slip in a row from passing as a refusal by fromJSON.
    auto parsed = json::parse(row.text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(RecoveryInfo::fromJSON(parsed).has_value(), row.decodes);
  }
  // Decoding sets no range, so a negative major is kept, and a null reads the same as a missing
  // key.
  auto r = RecoveryInfo::fromJSON(json::parse(R"({"major":-3,"account":"a","minor":null})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->major, -3);
  EXPECT_EQ(r->minor, std::nullopt);
  // Good and bad fields alternate to show that a mistyped one is dropped by itself: minor is lost,
  // patch after it is kept. An address list with a wrong element becomes absent, not empty.
  auto mistyped = RecoveryInfo::fromJSON(json::parse(
      R"({"major":14,"account":"a","minor":"4","patch":2,"lanIPv4":[1],"fileVault":"on","appleSilicon":true})"));
  ASSERT_TRUE(mistyped);
  EXPECT_EQ(mistyped->minor, std::nullopt);
  EXPECT_EQ(mistyped->patch, 2);
  EXPECT_EQ(mistyped->lanIPv4, std::nullopt);
  EXPECT_EQ(mistyped->fileVault, std::nullopt);
  EXPECT_EQ(mistyped->appleSilicon, true);
}

TEST(RecoveryInfo, AcceptanceRule) {
  struct Row {
    const char* what;
    void (*change)(RecoveryInfo&);
    bool valid;
  };
  // major runs from 1 to 999, minor and patch from 0 to 999. The account limit counts bytes, not
  // characters: 254 letters plus a two-byte letter make 256 and pass, 255 plus the same letter
  // make 257 and fail. Repeated addresses are allowed, but a single bad one refuses the whole
  // record, whereas recoveryHosts merely drops it.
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
    // A new copy for each row, so changes do not add up.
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
  // With minor absent and patch set, the text has no gap or placeholder: 14 and 1 give "14.1".
  r.minor.reset();
  r.patch = 1;
  EXPECT_EQ(r.versionText(), "14.1");
  r.major = 15;
  r.patch.reset();
  EXPECT_EQ(r.versionText(), "15");
}

TEST(RecoveryInfo, ValidLANAddress) {
  struct Row {
    // A std::string and not a C string, because one row holds a NUL that a C string would end at.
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

// Gives fixed answers for the version and login name. arm64 can be changed between calls, and left
// unset it makes the query return nothing; lastName records which setting was asked for.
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
  // Only the value 1 means true. A query that returns nothing gives false, not an absent field, so
  // a record built this way always states the processor kind.
  const std::pair<std::optional<int32_t>, bool> cases[] = {{1, true}, {0, false}, {2, false}, {std::nullopt, false}};
  for (auto [value, expected] : cases) {
    // Changes the installed object through the shared pointer. The result follows in each round,
    // so the constructor asks again every time instead of keeping an earlier answer.
    info->arm64 = value;
    RecoveryInfo r(14, std::nullopt, "admin");
    EXPECT_EQ(r.appleSilicon, expected);
    EXPECT_EQ(r.fileVault, std::nullopt);
    EXPECT_EQ(r.minor, std::nullopt);
    EXPECT_EQ(r.lanIPv4, std::nullopt);
  }
  EXPECT_EQ(info->lastName, "hw.optional.arm64");
}

TEST(RecoveryInfo, FileVaultStatus) {
  // A line must match in full: a missing full stop or a blank at either end leaves the state
  // unknown. A lone carriage return ends a line as well. One literal is split in two because F is
  // a hexadecimal digit and would otherwise be read as part of the escape before it.
  const std::pair<std::string, std::optional<bool>> rows[] = {
      {"FileVault is On.\n", true},
      {"FileVault is Off.\n", false},
      {"FileVault is Off.\nFileVault is On.\n", true},  // "On" is looked for first
      {"FileVault is On", std::nullopt},
      {" FileVault is On.", std::nullopt},
      {"FileVault is On. ", std::nullopt},
      {"", std::nullopt},
      {"Deferred enablement\rFileVault is Off.\r\n", false},
      {"x\xE2\x80\xA8" "FileVault is On.\xC2\x85y", true},  // U+2028 and U+0085 end lines too
  };
  for (const auto& [output, expected] : rows) {
    SCOPED_TRACE(output);
    EXPECT_EQ(RecoveryInfo::fileVaultStatus(output), expected);
  }
}

TEST(RecoveryInfo, ReadStatusRunsTheProgramWithTheFixedEnvironment) {
  // env prints the environment it was given, so the exact match shows that nothing is inherited
  // from the test process.
  EXPECT_EQ(RecoveryInfo::readStatus("/usr/bin/env", {}), "LC_ALL=C\nPATH=/usr/bin:/usr/sbin:/bin:/sbin\n");
  // The shell does print a line, but a non-zero exit status discards it. A program that cannot be
  // started gives the same empty text, so callers cannot tell the two apart.
  EXPECT_EQ(RecoveryInfo::readStatus("/bin/sh", {"-c", "echo out; exit 1"}), "");
  EXPECT_EQ(RecoveryInfo::readStatus("/usr/bin/fdesetup", {"status"}), "");  // no such tool here
}

TEST(RecoveryInfo, ReadStatusReplacesInvalidUTF8) {
  struct Row {
    const char* printed;  // printf octal escapes
    const char* text;
  };
  // Bytes that could still begin a valid character are replaced together by one U+FFFD; a byte
  // that cannot continue the sequence starts a new replacement. After octal 342 202 one more byte
  // would complete a character, so the pair gives one mark. After 340 the byte 200 is not allowed,
  // so that pair gives two.
  const Row rows[] = {
      {R"(a\303\251b)", "a\xC3\xA9" "b"},
      {R"(\377x)", "\xEF\xBF\xBDx"},
      {R"(\342\202)", "\xEF\xBF\xBD"},                        // truncated at the end: one
      {R"(\360\237\230x)", "\xEF\xBF\xBDx"},                  // truncated inside: one
      {R"(\340\200)", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: each byte
      {R"(\355\240\200)", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {R"(\364\220\200\200)", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {R"(\360\237\230\200)", "\xF0\x9F\x98\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    // The rows are raw strings, so it is printf that turns the escapes into bytes, and those bytes
    // reach readStatus through a real process.
    EXPECT_EQ(RecoveryInfo::readStatus("/usr/bin/printf", {row.printed}), row.text);
  }
}

// Starts nothing. It keeps the last command for checking and returns result, which reads as no
// result until a test sets it.
class ScriptedLauncher final : public ProcessLauncher {
 public:
  std::string path;
  std::vector<std::string> arguments, environment;
  std::optional<ProcessResult> result;
  std::optional<ProcessResult> run(const std::string& p, const std::vector<std::string>& a,
                                   const std::vector<std::string>& e) override {
    path = p;
    arguments = a;
    environment = e;
    return result;
  }
};

TEST(RecoveryInfo, LocalGathersThisMachine) {
  auto info = std::make_shared<FixedSystemInfo>();
  info->arm64 = 1;
  ScopedService<SystemInfo> scopedInfo(info);
  auto launcher = std::make_shared<ScriptedLauncher>();
  ScopedService<ProcessLauncher> scopedLauncher(launcher);
  const std::string on = "FileVault is On.\n";
  launcher->result = ProcessResult{0, Bytes(on.begin(), on.end())};

  std::vector<RecoveryInterface> interfaces = {
      {"en1", true, {"9.1.1.1", "192.168.1.5"}},
      {"en0", false, {"10.0.0.2", "192.168.1.5"}},
      {"en2", false, {}},
  };
  RecoveryInfo r = RecoveryInfo::local(interfaces);
  EXPECT_EQ(launcher->path, "/usr/bin/fdesetup");
  EXPECT_EQ(launcher->arguments, std::vector<std::string>{"status"});
  EXPECT_EQ(launcher->environment, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/usr/sbin:/bin:/sbin"}));
  RecoveryInfo expected;
  expected.major = 14;
  expected.minor = 4;
  expected.patch = 1;
  expected.fileVault = true;
  expected.appleSilicon = true;
  expected.account = "admin";
  expected.lanIPv4 = std::vector<std::string>{"10.0.0.2", "192.168.1.5", "9.1.1.1"};
  EXPECT_EQ(r, expected);

  // A failing tool leaves the state unread; no interfaces still give a present, empty list.
  launcher->result = ProcessResult{1, Bytes(on.begin(), on.end())};
  r = RecoveryInfo::local({});
  EXPECT_EQ(r.fileVault, std::nullopt);
  EXPECT_EQ(r.lanIPv4, std::vector<std::string>{});

  std::vector<RecoveryInterface> many(1);
  for (int i = 20; i >= 1; --i) many[0].addresses.push_back("10.0.0." + std::to_string(i));
  r = RecoveryInfo::local(many);
  ASSERT_EQ(r.lanIPv4->size(), 16u);
  EXPECT_EQ(r.lanIPv4->front(), "10.0.0.1");
  EXPECT_EQ(r.lanIPv4->back(), "10.0.0.5");  // text order: 10.0.0.1, 10.0.0.10 ... 10.0.0.19, 10.0.0.2, 10.0.0.20, ...
}

// No fake is installed here, so the real system information and launcher answer. The test expects
// a system without the fdesetup tool, where the processor query does not give 1.
TEST(RecoveryInfo, LocalOnThisSystemHasNoFileVaultState) {
  RecoveryInfo r = RecoveryInfo::local({});
  EXPECT_EQ(r.fileVault, std::nullopt);
  EXPECT_EQ(r.appleSilicon, false);
  EXPECT_TRUE(r.minor && r.patch);
  EXPECT_FALSE(r.account.empty());
}

TEST(RecoveryInfo, AwaitingUnlock) {
  // The quotes around the method are part of what is matched: the last row of the table leaves
  // them out and is not recognised.
  const std::string byPassword = "Authenticated to mac.local ([10.0.0.5]:22) using \"password\".";
  const std::string prompt = "debug1: Next authentication method: password";
  // The capitals are deliberate: this message is matched without regard to case, while "Broken
  // pipe" is not.
  const std::string closed = "Connection to mac.local CLOSED by remote host.";
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    int32_t status;
    bool supplied;
    bool expected;
  };
  // With exit status 0, a line reporting password authentication is enough if a password was
  // supplied. With 255, a sign of disconnection must follow the authentication or the password
  // prompt, so the same two lines in reverse order give false. A denied permission or a changed
  // host key overrules the rest, wherever it stands.
  const Row rows[] = {
      {"authenticated by password, exit 0", {"debug1: x", byPassword}, 0, true, true},
      {"no password supplied", {byPassword}, 0, false, false},
      {"no lines", {}, 0, true, false},
      {"permission denied anywhere", {byPassword, "user@mac: Permission denied (publickey)."}, 0, true, false},
      {"host key changed", {"@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @", byPassword}, 0, true, false},
      {"exit 255 without disconnect after", {closed, byPassword}, 255, true, false},
      {"exit 255 with disconnect after", {byPassword, "client_loop: send disconnect: Broken pipe"}, 255, true, true},
      {"password prompt then closed", {prompt, "x", closed}, 255, true, true},
      {"closed only before the prompt", {closed, prompt}, 255, true, false},
      {"askpass prompt then reset", {"debug1: read_passphrase: requested to askpass", "Connection Reset By peer"}, 255, true, true},
      {"prompt then received disconnect", {prompt, "Received disconnect from 10.0.0.5 port 22:11"}, 255, true, true},
      {"received disconnect must begin the line", {prompt, " Received disconnect from 10.0.0.5"}, 255, true, false},
      {"Broken pipe is case-sensitive", {prompt, "broken pipe"}, 255, true, false},
      {"Connection to must begin the line", {prompt, "debug1: Connection to x closed."}, 255, true, false},
      {"no prompt at all", {"debug1: Connecting to mac.local", closed}, 255, true, false},
      {"password word without the quotes", {"Authenticated to mac.local using password.", closed}, 0, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(RecoveryInfo::awaitingUnlock(row.lines, row.status, row.supplied), row.expected);
  }
}

TEST(RecoveryInfo, SSHPeerAddress) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  // The last qualifying line wins, and a line that fails is passed over without cancelling an
  // earlier match. The full stop after the port is required, which is how 2222 is told apart from
  // 22. The brackets must hold a plain IPv4 or IPv6 address, not a name or an address with a zone.
  // The NUL row passes its length, 45, so the text after the NUL is kept.
  const Row rows[] = {
      {"later of two",
       {"debug1: Connecting to mac.local [10.0.0.5] port 22.", "debug1: Connecting to mac.local [10.0.0.6] port 22."},
       "10.0.0.6"},
      {"port 2222 skipped",
       {"debug1: Connecting to mac.local [10.0.0.5] port 22.", "debug1: Connecting to mac.local [10.0.0.7] port 2222."},
       "10.0.0.5"},
      {"IPv6", {"debug1: Connecting to mac.local [2001:db8::5] port 22."}, "2001:db8::5"},
      {"zone suffix skipped",
       {"debug1: Connecting to mac.local [10.0.0.5] port 22.", "debug1: Connecting to mac [fe80::1%en0] port 22."},
       "10.0.0.5"},
      {"no full stop after the port", {"debug1: Connecting to mac.local [10.0.0.5] port 22"}, std::nullopt},
      {"brackets reversed", {"debug1: Connecting to ]10.0.0.5[ port 22."}, std::nullopt},
      {"not a debug1 line", {"Connecting to mac.local [10.0.0.5] port 22."}, std::nullopt},
      {"a name in the brackets", {"debug1: Connecting to mac.local [mac.local] port 22."}, std::nullopt},
      {"embedded NUL", {std::string("debug1: Connecting to m [10.0.0.5\0x] port 22.", 45)}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(RecoveryInfo::sshPeerAddress(row.lines), row.expected);
  }
}

TEST(RecoveryInfo, Autorestart) {
  // The first word of a line must be exactly autorestart, in lower case, and the second must be 1
  // or 0; further words are ignored. A first line with another value settles the answer as
  // unknown, even if a good line follows. Literals are split before the 1, which would otherwise
  // be read as part of the hexadecimal escape.
  const std::pair<std::string, std::optional<bool>> rows[] = {
      {"System-wide power settings:\n  \t autorestart   1\n", true},
      {" autorestart 1 extra\n autorestart 0\n", false},
      {"autorestart yes\nautorestart 1\n", std::nullopt},  // the first qualifying line decides
      {"autorestart\n", std::nullopt},
      {"Autorestart 1\n", std::nullopt},
      {"", std::nullopt},
      {"sleep 1\r\nautorestart 0", false},
      {"autorestart\xC2\xA0" "1\n", true},            // a no-break space separates words too
      {"autorestart\xE3\x80\x80\t1\n", true},        // so does an ideographic space
      {"autorestart\xE2\x80\x8B" "1\n", std::nullopt},  // a zero-width space does not
  };
  for (const auto& [output, expected] : rows) {
    SCOPED_TRACE(output);
    EXPECT_EQ(RecoveryInfo::autorestart(output), expected);
  }
}

TEST(RecoveryConfirmation, Observed) {
  // The arguments are ranked, not combined: a confirmation seen at the moment the time runs out
  // still counts, and the first argument outranks the second.
  EXPECT_EQ(observed(true, true, true), RecoveryConfirmation::agent);
  EXPECT_EQ(observed(false, true, true), RecoveryConfirmation::screenSharing);
  EXPECT_EQ(observed(false, false, true), RecoveryConfirmation::timedOut);
  EXPECT_EQ(observed(false, false, false), RecoveryConfirmation::waiting);
}

}  // namespace
