/*
 * Feeds tables of accepted and refused text to SSHDestination's parse, validHost and validKey, and
 * compares each answer with the one written in its row. The host rows cover letter case, brackets,
 * label and total lengths, and stray bytes. The key rows start from public keys read out of
 * fixture files and alter one property at a time. Each row is traced by its text or label, so a
 * failing check names its input.
 */
#include "VXShared/SSHDestination.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vx;

namespace {

// Reads the first line only, without its newline. A file that cannot be opened gives an empty
// string, which keyPart turns into a single blank, so the length assertion on the Ed25519 fixtures
// fails.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_SOURCE_DIR) + "/tests/fixtures/ssh/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// "type Base64": what remains of a public-key line once its comment is cut off.
std::string keyPart(const std::string& line) {
  // Stream extraction skips runs of white space, so the two words come back joined by exactly one
  // blank, whatever separated them in the file.
  std::istringstream in(line);
  std::string type, base64;
  in >> type >> base64;
  return type + " " + base64;
}

// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                            std::string(61, 'd');

TEST(SSHDestination, Parse) {
  struct Row {
    std::string text;
    std::optional<std::string> user;
    std::optional<std::string> host;  // absent: refused
    std::string target;
  };
  // For example, "admin@[2001:DB8::5]" loses its brackets and has its host lowered, and target()
  // joins the parts again without brackets. Brackets are accepted around an IPv6 address but not
  // around a name.
  const Row rows[] = {
      {"admin@Office-Mac.local", "admin", "office-mac.local", "admin@office-mac.local"},
      {"Office-Mac.local", std::nullopt, "office-mac.local", "office-mac.local"},
      {"admin@[2001:DB8::5]", "admin", "2001:db8::5", "admin@2001:db8::5"},
      {"[2001:db8::5]", std::nullopt, "2001:db8::5", "2001:db8::5"},
      {"2001:db8::5", std::nullopt, "2001:db8::5", "2001:db8::5"},
      {"admin@[fe80::1%en0]", std::nullopt, std::nullopt, ""},
      {"[office-mac.local]", std::nullopt, std::nullopt, ""},
      {"a@b@host", std::nullopt, std::nullopt, ""},
      {"@host", std::nullopt, std::nullopt, ""},
      {"admin@", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
      {std::string(64, 'u') + "@h", std::string(64, 'u'), "h", std::string(64, 'u') + "@h"},
      {std::string(65, 'u') + "@h", std::nullopt, std::nullopt, ""},
      {".admin@h", std::nullopt, std::nullopt, ""},
      {"-admin@h", std::nullopt, std::nullopt, ""},
      {"_a.b-c@h", "_a.b-c", "h", "_a.b-c@h"},
      {"Admin@h", "Admin", "h", "Admin@h"},  // the login name keeps its case
      {"ad min@h", std::nullopt, std::nullopt, ""},
      {"admin\n@h", std::nullopt, std::nullopt, ""},
      {"h.local.", std::nullopt, "h.local.", "h.local."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto d = SSHDestination::parse(row.text);
    // ASSERT leaves the test on a mismatch, so row.host is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(d.has_value(), row.host.has_value());
    if (!d) continue;
    EXPECT_EQ(d->user, row.user);
    EXPECT_EQ(d->host, *row.host);
    EXPECT_EQ(d->target(), row.target);
  }
}

TEST(SSHDestination, ValidHost) {
  // The strings with an embedded NUL pass their length explicitly; otherwise "::1\0" would end at
  // the NUL and become the valid "::1". In name253 + "d" the last label has only 62 characters, so
  // the total of 254 bytes is what refuses it. A closing dot is not counted in that total: name253
  // + "." is accepted.
  const std::pair<std::string, bool> rows[] = {
      {"office-mac.local", true},
      {"10.0.0.5", true},
      {"999.1.1.1", true},
      {"host:22", false},
      {"::1", true},
      {"2001:db8::5", true},
      {"fe80::1%en0", false},
      {"[2001:db8::5]", false},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", true},    // 45 bytes
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255 ", false},  // 46 bytes
      {std::string("::1\0", 4), false},
      {name253, true},
      {name253 + ".", true},
      {name253 + "d", false},
      {name253 + "d.", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a--b.com", true},
      {"a..com", false},
      {".", false},
      {"..", false},
      {"", false},
      {".a.com", false},
      {"a b", false},
      {"a_b.com", false},
      {"caf\xC3\xA9.com", false},
      {"a.com\n", false},
      {std::string("a\0.com", 6), false},
  };
  for (const auto& [host, valid] : rows) {
    SCOPED_TRACE(host);
    EXPECT_EQ(SSHDestination::validHost(host), valid);
  }
}

TEST(SSHDestination, ValidKeyAcceptsOnlyTheBareEd25519Line) {
  for (const char* name : {"ed25519-a.pub", "ed25519-b.pub", "ed25519-c.pub", "ed25519-commented.pub"}) {
    SCOPED_TRACE(name);
    std::string key = keyPart(fixture(name));
    // The type word has 11 characters, then comes one blank. The 68 Base64 characters carry 51
    // bytes: 4 + 11 for the inner type, 4 + 32 for the key. As 51 divides by 3, there is no
    // padding.
    ASSERT_EQ(key.size(), 11u + 1 + 68);
    EXPECT_TRUE(SSHDestination::validKey(key));
    EXPECT_FALSE(SSHDestination::validKey(fixture(name)));  // as written: trailing blank or comment
    EXPECT_FALSE(SSHDestination::validKey(key + " "));
    EXPECT_FALSE(SSHDestination::validKey(key + "\n"));
    // substr(12) drops the type word and its blank, so this line differs from the accepted one by
    // a second blank only.
    EXPECT_FALSE(SSHDestination::validKey("ssh-ed25519  " + key.substr(12)));
  }
  EXPECT_FALSE(SSHDestination::validKey(keyPart(fixture("rsa.pub"))));
}

TEST(SSHDestination, ValidKeyChecksTheEncodedBytes) {
  const std::string key = keyPart(fixture("ed25519-a.pub"));
  const std::string base64 = key.substr(12);
  auto withBase64 = [](const std::string& b) { return "ssh-ed25519 " + b; };
  struct Row {
    const char* what;
    std::string key;
  };
  // Several rows keep the Base64 at 68 characters, such as 66 + "==" or 34 + newline + 33, so a
  // length check alone would let them through.
  const Row rows[] = {
      {"other type word", "ssh-ed448 " + base64},
      {"type word in capitals", "SSH-ED25519 " + base64},
      {"one character short", withBase64(base64.substr(0, 67))},
      {"one character long", withBase64(base64 + "A")},
      {"four more characters (54 bytes)", withBase64(base64 + "AAAA")},
      {"padded", withBase64(base64.substr(0, 66) + "==")},
      {"not Base64", withBase64(base64.substr(0, 67) + "*")},
      {"white space inside", withBase64(base64.substr(0, 34) + "\n" + base64.substr(35))},
      {"leading white space in the Base64", withBase64("\t" + base64.substr(1))},
      // "AAAAC3NzaC1lZDI1NTE5AAAAI" encodes the prefix; "AAAAC3NzaC1lZDI1NTE5AAAAH" gives length 31.
      {"wrong key length", withBase64("AAAAC3NzaC1lZDI1NTE5AAAAH" + base64.substr(25))},
      {"wrong inner type", withBase64("AAAAC3NzaC1lZDI1NTE4AAAAI" + base64.substr(25))},
      {"no type word", base64},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(SSHDestination::validKey(row.key));
  }
}

}  // namespace
