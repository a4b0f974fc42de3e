/*
 * Checks that remotes, peers and identities survive being written as JSON text and read back, and
 * which JSON their fromJSON refuses. The tests build records in memory, encode them with toJSON
 * and compare either the exact text or the decoded record. Starting from full records, one test
 * damages a single key at a time, while a table of literal texts covers number forms, nesting and
 * wrong top-level types. The last test needs no JSON: it reads the value a remote falls back to
 * when a flag is unset.
 */
#include "VXShared/PairingRecords.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace vx;
using nlohmann::json;

namespace {

// Sets every optional field, since toJSON leaves out unset ones and the per-key test loops over
// what toJSON writes. A field missing here would go untested there.
VXRemote everyField() {
  VXRemote r("Studio", "studio.local", "admin@studio", "0b0e7c1a-3f2d-4d6e-9a51-5c8f2e4b7d10", "a2V5");
  RecoveryInfo info;
  info.major = 14;
  info.minor = 4;
  info.account = "admin";
  info.lanIPv4 = std::vector<std::string>{"192.168.1.20"};
  r.recovery = info;
  r.keepDisconnectedDesktop = true;
  r.shareClipboard = false;
  r.pairedSSHHostKey = "ssh-ed25519 AAAA";
  r.sshHostKey = "ssh-ed25519 BBBB";
  // The lowest 64-bit value shows that the number does not pass through a double on its way to
  // text and back; the round-trip test adds the highest.
  r.pairingVersion = INT64_MIN;
  r.credential = "peer-account";
  r.tailnet = "100.64.0.7";
  r.origin = "pairing";
  r.lockWhenAway = false;
  r.lockIfLost = false;
  r.lockOnDisconnect = true;
  r.reconnectOnReturn = "always";
  r.autoUnlock = true;
  return r;
}

// Parses without exceptions, so broken JSON shows up as a discarded value and a failed
// expectation. An empty result therefore means that fromJSON refused well-formed JSON.
template <class T>
std::optional<T> decodeText(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << text;
  return T::fromJSON(parsed);
}

// A value of another JSON type than the one `value` has.
json mistyped(const json& value) {
  // The order follows the JSON types a record can hold. An integer becomes 1.5 rather than a
  // string, because a fraction is the closest value that must still be refused; a nested object
  // falls through to the string at the end.
  if (value.is_string()) return 1;
  if (value.is_boolean()) return "true";
  if (value.is_number_integer()) return 1.5;
  return "object";
}

TEST(PairingRecords, RoundTripThroughText) {
  VXRemote bounds("R");
  bounds.pairingVersion = INT64_MAX;
  bounds.name = "\xE2\x80\x8B|";  // the records take any text; checks belong to their users
  for (const auto& r : {everyField(), VXRemote("Only a name"), bounds}) {
    SCOPED_TRACE(r.toJSON().dump());
    EXPECT_EQ(decodeText<VXRemote>(r.toJSON().dump()), r);
  }
  VXPeer peer("p-1", "Laptop", "a2V5", "2026-12-31T01:00:00Z");
  peer.pairingVersion = 2;
  peer.credential = "peer-account";
  for (const auto& p : {peer, VXPeer("p-2", "", std::nullopt, "")}) {
    SCOPED_TRACE(p.toJSON().dump());
    EXPECT_EQ(decodeText<VXPeer>(p.toJSON().dump()), p);
  }
  EXPECT_EQ(decodeText<VXIdentity>(VXIdentity("abc").toJSON().dump()), VXIdentity("abc"));
}

TEST(PairingRecords, AbsentFieldsAreLeftOut) {
  EXPECT_EQ(VXRemote("Studio").toJSON().dump(), R"({"name":"Studio"})");
  // The five constructor arguments plus the fourteen fields assigned in everyField() make 19 keys.
  EXPECT_EQ(everyField().toJSON().size(), 19u);
  // The JSON library keeps object keys sorted, so the expected text is alphabetical and not in the
  // order of the constructor's arguments.
  EXPECT_EQ(VXPeer("p", "n", std::nullopt, "d").toJSON().dump(), R"({"added":"d","id":"p","name":"n"})");
  VXPeer full("p", "n", "k", "d");
  full.pairingVersion = 2;
  full.credential = "c";
  EXPECT_EQ(full.toJSON().size(), 6u);
  EXPECT_EQ(VXIdentity("x").toJSON().dump(), R"({"id":"x"})");
}

TEST(PairingRecords, Initialisers) {
  VXRemote r("n", "d", "s", "i", "k");
  VXRemote expected;
  expected.name = "n";
  expected.direct = "d";
  expected.ssh = "s";
  expected.id = "i";
  expected.key = "k";
  EXPECT_EQ(r, expected);
  VXPeer p("i", "n", "k", "a");
  EXPECT_EQ(p.pairingVersion, std::nullopt);
  EXPECT_EQ(p.credential, std::nullopt);
  EXPECT_EQ(p.key, "k");
  EXPECT_EQ(p.added, "a");
}

// Every known key of a full record: a value of the wrong type fails the whole record, and
// null reads as absent where the field is optional.
TEST(PairingRecords, EachFieldIsTypedAndNullMeansAbsent) {
  // Takes the decoder as a parameter so that one loop serves all three record types. Each pass
  // changes a fresh copy of the full record, so exactly one key differs from a record that
  // decodes.
  auto check = [](auto decode, const json& full, std::initializer_list<const char*> required) {
    for (const auto& [key, value] : full.items()) {
      SCOPED_TRACE(key);
      json wrong = full;
      wrong[key] = mistyped(value);
      EXPECT_FALSE(decode(wrong));
      json null = full;
      null[key] = nullptr;
      // Null and a missing key must give the same result: refusal for a required key, an absent
      // field for an optional one.
      bool isRequired = std::find_if(required.begin(), required.end(), [&](const char* k) { return key == k; }) !=
                        required.end();
      auto decoded = decode(null);
      ASSERT_EQ(decoded.has_value(), !isRequired);
      if (decoded) {
        // A null that was read must not be written back as null; the key disappears from the
        // output.
        EXPECT_FALSE(decoded->toJSON().contains(key));
      }
      json missing = full;
      missing.erase(key);
      EXPECT_EQ(decode(missing).has_value(), !isRequired);
    }
  };
  check(VXRemote::fromJSON, everyField().toJSON(), {"name"});
  VXPeer peer("p", "n", "k", "d");
  peer.pairingVersion = 2;
  peer.credential = "c";
  check(VXPeer::fromJSON, peer.toJSON(), {"id", "name", "added"});
  check(VXIdentity::fromJSON, VXIdentity("x").toJSON(), {"id"});
}

TEST(PairingRecords, DecodingCases) {
  struct Row {
    const char* text;
    bool decodes;
  };
  // Integers are judged by value, not by spelling: 1e2 reads as 100 and 1.5e1 as 15, while 1e-2
  // keeps a fraction and fails. 9.3e18 and 9223372036854775808 lie above the 64-bit maximum of
  // 9223372036854775807, so they fail too. Unknown keys are skipped, and "Name" counts as unknown
  // because keys are case-sensitive.
  const Row remotes[] = {
      {R"({"name":"a","lockWhenAway":null})", true},
      {R"({"name":"a","lockIfLost":"yes"})", false},
      {R"({"name":"a","pairingVersion":2.5})", false},
      // A number without a fraction is the integer, however it is written.
      {R"({"name":"a","pairingVersion":2.0})", true},
      {R"({"name":"a","pairingVersion":1e2})", true},
      {R"({"name":"a","pairingVersion":1.5e1})", true},
      {R"({"name":"a","pairingVersion":1e-2})", false},
      {R"({"name":"a","pairingVersion":9.3e18})", false},
      {R"({"name":"a","pairingVersion":9223372036854775807})", true},
      {R"({"name":"a","pairingVersion":9223372036854775808})", false},
      {R"({"name":"a","pairingVersion":-9223372036854775808})", true},
      {R"({"name":"a","autoUnlock":0})", false},
      {R"({"name":"a","recovery":{"major":14}})", false},
      {R"({"name":"a","recovery":{"major":14,"account":"me","minor":"4"}})", true},  // the nested minor reads as absent
      {R"({"name":"a","recovery":[]})", false},
      {R"({"name":"a","recovery":null})", true},
      {R"({"name":"a","unknown":[1,{"x":null}],"Name":3})", true},
      {R"({"name":null})", false},
      {R"({})", false},
      {R"(["name","a"])", false},
      {R"("a")", false},
      {R"(null)", false},
  };
  for (const auto& row : remotes) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decodeText<VXRemote>(row.text).has_value(), row.decodes);
  }
  auto recovered = decodeText<VXRemote>(R"({"name":"a","recovery":{"major":15,"account":"me","minor":null}})");
  ASSERT_TRUE(recovered && recovered->recovery);
  EXPECT_EQ(recovered->recovery->major, 15);
  EXPECT_EQ(recovered->recovery->minor, std::nullopt);

  auto peer = decodeText<VXPeer>(R"({"id":"p","name":"n","added":"d","extra":true})");
  ASSERT_TRUE(peer);
  // The unknown "extra" key is dropped on reading, so encoding the peer again does not bring it
  // back.
  EXPECT_EQ(peer->toJSON().dump(), R"({"added":"d","id":"p","name":"n"})");
  EXPECT_FALSE(decodeText<VXPeer>(R"({"id":"p","name":"n"})"));
}

TEST(PairingRecords, EffectiveValues) {
  struct Row {
    std::optional<bool> stored;
    bool keeps, whenAway, ifLost, onDisconnect;
  };
  // An absent flag is not simply false: locking when away and when the connection is lost default
  // to on, the other two to off. A stored value wins in both directions.
  const Row rows[] = {
      {std::nullopt, false, true, true, false},
      {true, true, true, true, true},
      {false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored ? (*row.stored ? "true" : "false") : "absent");
    VXRemote r("n");
    r.keepDisconnectedDesktop = r.lockWhenAway = r.lockIfLost = r.lockOnDisconnect = row.stored;
    EXPECT_EQ(r.keepsDisconnectedDesktop(), row.keeps);
    EXPECT_EQ(r.locksWhenAway(), row.whenAway);
    EXPECT_EQ(r.locksIfLost(), row.ifLost);
    EXPECT_EQ(r.locksOnDisconnect(), row.onDisconnect);
  }
}

}  // namespace
