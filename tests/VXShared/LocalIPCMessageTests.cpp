/*
 * Pins down the local messages as plain values, with no socket involved: which role sends and
 * which receives each kind, the JSON it turns into, the JSON that is refused and the field values
 * that count as valid. everyMessage builds one sample per kind, and the routing and round-trip
 * tests both walk that list. Decoding and validation are separate stages: fromBytes judges the
 * JSON form and whether numbers fit their types, while valid judges the contents against the
 * sender's process number. A requestViewerKey with pid 5 therefore decodes, yet valid(4242)
 * refuses it.
 */
#include "VXShared/LocalIPCMessage.hpp"

#include "support/NumberedUUID.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vx;
using json = nlohmann::json;
using M = LocalMessage;

namespace {

// Lower case with dashes is the form a credential accepts; the same digits in upper case or
// without dashes are refused in the Credentials test.
const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const int32_t kPid = 4242;

// The key bytes follow a fixed pattern, 1, 8, 15 and so on up to 218 at index 31, so the Base64
// text can be written out in a test. The defaults give a valid credential; other identities and
// key sizes are passed in to break one rule at a time.
SessionCredential credential(std::string identity = kID, size_t keySize = 32) {
  Bytes key(keySize);
  for (size_t i = 0; i < keySize; ++i) key[i] = uint8_t(i * 7 + 1);
  return {std::move(identity), std::move(key)};
}

RecoveryInfo recovery() { return RecoveryInfo(14, true, "alice"); }

// One message of each kind, valid when sent by kPid.
std::vector<M> everyMessage() {
  // Taken from the same credential as kID, because the two messages that carry an id and an
  // account are valid only when the account names that id.
  const std::string account = credential().peerAccount();
  return {
      {M::ConfirmRevocation{kID, account}},
      {M::RecoveryInfoReport{"Studio", recovery()}},
      {M::HostKeys{{credential()}}},
      {M::RequestHostKeys{}},
      {M::ReopenForLayout{"Studio", kPid, true}},
      {M::RequestViewerKey{"Studio", kPid}},
      {M::ViewerKey{"Studio", credential()}},
      {M::UnlockPassword{"Studio", "pa|ss\n"}},
      {M::HostCommand{HostAction::askAccessibility}},
      {M::ViewerCommand{"Studio", ViewerAction::connectInBackground}},
      {M::MenuCommand{"Studio", MenuAction::close}},
      {M::HostStatus{2, "", true, false, std::nullopt}},
      {M::ViewerStatus{"Studio", ViewerPhase::locked, kPid, 47821, "lan", true, false, std::nullopt, 12.5}},
      {M::HostAccess{true, true}},
      {M::ViewerAccess{true}},
      {M::ShortcutChanged{}},
      {M::ForgetPeer{kID, account}},
  };
}

TEST(LocalIPCMessage, RolesChannelsAndSenders) {
  EXPECT_EQ(localRoleIdentifier(LocalRole::askpass), "tidewater.askpass");
  EXPECT_EQ(localRoleWithIdentifier("tidewater.viewer"), LocalRole::viewer);
  // An identifier outside the known roles gives no role at all, not a default one.
  EXPECT_EQ(localRoleWithIdentifier("tidewater.tests"), std::nullopt);
  // name, sender, receiver, one process only
  struct Row {
    const char* name;
    LocalRole sender, receiver;
    // True for the three kinds that carry keys or a password: these must name one receiving
    // process and are not sent to a whole role.
    bool target;
  } rows[] = {
      {"confirmRevocation", LocalRole::menu, LocalRole::host, false},
      {"recoveryInfo", LocalRole::viewer, LocalRole::menu, false},
      {"hostKeys", LocalRole::menu, LocalRole::host, true},
      {"requestHostKeys", LocalRole::host, LocalRole::menu, false},
      {"reopenForLayout", LocalRole::viewer, LocalRole::menu, false},
      {"requestViewerKey", LocalRole::viewer, LocalRole::menu, false},
      {"viewerKey", LocalRole::menu, LocalRole::viewer, true},
      {"unlockPassword", LocalRole::menu, LocalRole::viewer, true},
      {"hostCommand", LocalRole::menu, LocalRole::host, false},
      {"viewerCommand", LocalRole::menu, LocalRole::viewer, false},
      {"menuCommand", LocalRole::menu, LocalRole::menu, false},
      {"hostStatus", LocalRole::host, LocalRole::menu, false},
      {"viewerStatus", LocalRole::viewer, LocalRole::menu, false},
      {"hostAccess", LocalRole::host, LocalRole::menu, false},
      {"viewerAccess", LocalRole::viewer, LocalRole::menu, false},
      {"shortcutChanged", LocalRole::menu, LocalRole::viewer, false},
      {"forgetPeer", LocalRole::host, LocalRole::menu, false},
  };
  // Rows and messages are paired by position, so a new kind has to go to the same place in both
  // lists.
  auto messages = everyMessage();
  // Stops the test here on a mismatch, since the loop below uses the message index on rows and
  // could run past its end.
  ASSERT_EQ(messages.size(), std::size(rows));
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(m.name(), rows[i].name);
    EXPECT_EQ(toString(m.channel()), rows[i].name);
    EXPECT_EQ(m.sender(), rows[i].sender);
    EXPECT_EQ(receiver(m.channel()), rows[i].receiver);
    EXPECT_EQ(m.needsTarget(), rows[i].target);
    EXPECT_TRUE(m.valid(kPid));
    EXPECT_TRUE(m.accepted(rows[i].sender, rows[i].receiver, kPid));
    // The askpass role neither sends nor receives any of these messages, so putting it on either
    // side of an otherwise correct pair has to fail.
    EXPECT_FALSE(m.accepted(LocalRole::askpass, rows[i].receiver, kPid));
    EXPECT_FALSE(m.accepted(rows[i].sender, LocalRole::askpass, kPid));
  }
  // The flags are ranked, the earlier one winning: with all three set the phase is disconnected,
  // without the first it is locked, and with the last alone it is connected.
  EXPECT_EQ(viewerPhase(true, true, true), ViewerPhase::disconnected);
  EXPECT_EQ(viewerPhase(false, true, true), ViewerPhase::locked);
  EXPECT_EQ(viewerPhase(false, false, true), ViewerPhase::connected);
  EXPECT_EQ(viewerPhase(false, false, false), ViewerPhase::connecting);
}

TEST(LocalIPCMessage, EveryMessageSurvivesItsJSONForm) {
  for (const auto& m : everyMessage()) {
    SCOPED_TRACE(std::string(m.name()));
    auto text = m.encoded();
    // The next line dereferences the text, so a failed encoding has to end the test here.
    ASSERT_TRUE(text);
    // Compares whole messages, so absent optionals must come back absent, and the bar and line
    // break in the sample password must survive the escaping.
    EXPECT_EQ(M::fromBytes(bytesOf(*text)), m);
  }
}

TEST(LocalIPCMessage, WritesTheAgreedShapes) {
  // A payload without a field name of its own goes under "_0"; a message without payload still
  // carries an empty object.
  EXPECT_EQ(M{M::HostCommand{HostAction::desktops}}.toJSON(), json::parse(R"({"hostCommand":{"_0":"desktops"}})"));
  EXPECT_EQ(M{M::RequestHostKeys{}}.toJSON(), json::parse(R"({"requestHostKeys":{}})"));
  // The absent last field is left out of the JSON altogether, not written as null. Decoding takes
  // null as absent too, as the reopenForLayout case below shows.
  const M status{M::HostStatus{1, "Air", true, false, std::nullopt}};
  EXPECT_EQ(status.toJSON(),
            json::parse(R"({"hostStatus":{"count":1,"client":"Air","screen":true,"accessibility":false}})"));
  auto keys = M{M::HostKeys{{credential()}}}.toJSON();
  // The key bytes 01 08 0F become "AQgP", and the 32 bytes end in one padding sign because 32
  // leaves two bytes over after ten groups of three.
  EXPECT_EQ(keys["hostKeys"]["_0"][0]["key"], "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=");
  EXPECT_EQ(M::fromJSON(keys), M{M::HostKeys{{credential()}}});
}

TEST(LocalIPCMessage, DecodingIsStrict) {
  // Strictness concerns the known parts only. Exactly one known message name must be present, and
  // its fields must have the right type and fit their width: 2147483648 is one more than a signed
  // 32-bit pid holds, and 65536 one more than a 16-bit port. Unknown keys beside the name or
  // inside the payload are ignored. A whole number may be written as 5.0, but 5.5 and 3e9 are
  // refused.
  struct Case {
    const char* what;
    const char* text;
    bool decodes;
    // Set for the cases where the number of known message names is not one; only these give a
    // reason in the failure text.
    bool keyCount = false;
  } cases[] = {
      {"two message names", R"({"hostAccess":{"screen":true,"accessibility":true},"viewerAccess":{"_0":true}})", false, true},
      {"no message name", R"({"other":{}})", false, true},
      {"an extra unknown key", R"({"viewerAccess":{"_0":true},"other":1})", true},
      {"unknown payload keys", R"({"viewerAccess":{"_0":true,"x":[]}})", true},
      {"not an object", R"([{"viewerAccess":{"_0":true}}])", false},
      {"requestHostKeys not an object", R"({"requestHostKeys":true})", false},
      {"requestHostKeys empty", R"({"requestHostKeys":{}})", true},
      {"unknown action", R"({"viewerCommand":{"name":"a","action":"dance"}})", false},
      {"missing key", R"({"hostAccess":{"screen":true}})", false},
      {"wrong type", R"({"hostAccess":{"screen":1,"accessibility":true}})", false},
      {"optional null", R"({"reopenForLayout":{"name":"a","pid":5,"background":null}})", true},
      {"optional of wrong type", R"({"reopenForLayout":{"name":"a","pid":5,"background":"yes"}})", false},
      {"pid beyond 32 bits", R"({"requestViewerKey":{"name":"a","pid":2147483648}})", false},
      {"pid as a fraction", R"({"requestViewerKey":{"name":"a","pid":5.5}})", false},
      {"pid written with a point", R"({"requestViewerKey":{"name":"a","pid":5.0}})", true},
      {"pid written with an exponent beyond 32 bits", R"({"requestViewerKey":{"name":"a","pid":3e9}})", false},
      {"tunnelPort beyond 16 bits",
       R"({"viewerStatus":{"name":"a","state":"connected","pid":5,"tunnelPort":65536,"route":"","accessibility":true}})", false},
      {"count beyond 64 bits",
       R"({"hostStatus":{"count":18446744073709551615,"client":"","screen":true,"accessibility":true}})", false},
      {"broken Base64", R"({"viewerKey":{"name":"a","credential":{"identity":"x","key":"AAA"}}})", false},
      {"Base64 with a blank", R"({"viewerKey":{"name":"a","credential":{"identity":"x","key":"AA AA"}}})", false},
      {"undecodable JSON", R"({"viewerAccess":)", false},
  };
  // The parser would take a raw NUL for the end of the text and accept it with whatever
  // follows: a message holding one anywhere is refused.
  using namespace std::string_literals;
  // The s suffix keeps the full length of each text. As a plain C string it would end at the NUL,
  // and the first two would shrink to a valid message.
  for (const auto& text : {"{\"viewerAccess\":{\"_0\":true}}\0garbage"s, "{\"viewerAccess\":{\"_0\":true}}\0"s,
                           "{\"viewerAccess\":{\"_0\":true}\0}"s}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(M::fromBytes(bytesOf(text)), std::nullopt);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string failure;
    auto m = M::fromBytes(bytesOf(c.text), &failure);
    EXPECT_EQ(m.has_value(), c.decodes);
    // Other refusals must leave the failure text empty, so a caller can tell a wrong number of
    // names from the rest.
    EXPECT_EQ(failure, c.keyCount ? std::string(kLocalMessageKeyCountFailure) : std::string());
  }
}

TEST(LocalIPCMessage, Credentials) {
  EXPECT_TRUE(credential().valid());
  // 8 bytes of "peer.v2.", 36 of the id, a dot and 64 digits make 109; the first 45 are the part
  // before the digits.
  EXPECT_EQ(credential().peerAccount().size(), 109u);
  EXPECT_EQ(credential().peerAccount().substr(0, 45), "peer.v2." + kID + ".");
  // Each entry breaks one rule: letter case, missing dashes, a key one byte short or long of 32,
  // and an empty identity.
  for (auto c : {credential("0F8FAD5B-D9CB-469F-A165-70867728950E"), credential("0f9ea6a6c3133e594c286efe3b064325"),
                 credential(kID, 31), credential(kID, 33), credential("")})
    EXPECT_FALSE(c.valid()) << c.identity << " " << c.key.size();
}

TEST(LocalIPCMessage, ValidationRules) {
  const std::string account = credential().peerAccount();
  // The 64 digits on their own, used to build an account that keeps its length but starts the
  // digits with a capital A, so that length cannot be what refuses it.
  const std::string digits = account.substr(account.size() - 64);
  // Starts from a valid status and lets the caller change one field, so a refusal can only come
  // from that field.
  auto status = [](auto change) {
    M::ViewerStatus s{"Studio", ViewerPhase::connected, kPid, std::nullopt, "", false, {}, {}, {}};
    change(s);
    return M{s};
  };
  // Gives every credential its own identity, since a repeated one would make the list invalid
  // whatever its length.
  auto keys = [](size_t n) {
    M::HostKeys k;
    for (size_t i = 0; i < n; ++i) {
      k.credentials.push_back(credential(test::numberedUUID(static_cast<unsigned>(i))));
    }
    return k;
  };
  // Both credentials stay valid by themselves; only the repetition is wrong.
  auto twice = keys(2);
  twice.credentials[1].identity = twice.credentials[0].identity;
  const std::string other = "1f8fad5b-d9cb-469f-a165-70867728950e";
  // Limits are tried on both sides where they matter: 512 keys pass and 513 fail, and a count runs
  // from 0 to 8. Texts are measured in bytes. Names refuse bars, line breaks and invisible format
  // characters, while a password may hold control characters. NaN needs a case of its own because
  // it compares false with both ends of a range.
  struct Case {
    const char* what;
    M message;
    bool valid;
  } cases[] = {
      {"no host keys", {keys(0)}, true},
      {"512 host keys", {keys(512)}, true},
      {"513 host keys", {keys(513)}, false},
      {"an identity twice", {twice}, false},
      {"an invalid credential", {M::HostKeys{{credential(kID, 31)}}}, false},
      {"account of 63 digits", {M::ConfirmRevocation{kID, account.substr(0, account.size() - 1)}}, false},
      {"account of 65 digits", {M::ConfirmRevocation{kID, account + "a"}}, false},
      {"account in upper case", {M::ForgetPeer{kID, "peer.v2." + kID + ".A" + digits.substr(1)}}, false},
      {"account of another id", {M::ConfirmRevocation{other, account}}, false},
      {"id in upper case", {M::ForgetPeer{"0F8FAD5B-D9CB-469F-A165-70867728950E", account}}, false},
      {"hostStatus count 8", {M::HostStatus{8, "Air", true, true, {}}}, true},
      {"hostStatus count 9", {M::HostStatus{9, "", true, true, {}}}, false},
      {"hostStatus count -1", {M::HostStatus{-1, "", true, true, {}}}, false},
      {"hostStatus client with a bar", {M::HostStatus{1, "a|b", true, true, {}}}, false},
      {"tunnelPort 47820", status([](auto& s) { s.tunnelPort = 47820; }), false},
      {"tunnelPort 47821", status([](auto& s) { s.tunnelPort = 47821; }), true},
      {"latency 120000", status([](auto& s) { s.latencyMS = 120000; }), true},
      {"latency above 120000", status([](auto& s) { s.latencyMS = 120000.001; }), false},
      {"latency -1", status([](auto& s) { s.latencyMS = -1; }), false},
      {"latency NaN", status([](auto& s) { s.latencyMS = std::nan(""); }), false},
      {"route of 80 bytes", status([](auto& s) { s.route = std::string(80, 'r'); }), true},
      {"route of 81 bytes", status([](auto& s) { s.route = std::string(81, 'r'); }), false},
      {"viewerStatus of another pid", status([](auto& s) { s.pid = kPid + 1; }), false},
      {"reopenForLayout of another pid", {M::ReopenForLayout{"a", kPid + 1, {}}}, false},
      {"requestViewerKey of another pid", {M::RequestViewerKey{"a", 1}}, false},
      {"empty password", {M::UnlockPassword{"a", ""}}, false},
      {"password of 1024 bytes", {M::UnlockPassword{"a", std::string(1024, '\x01')}}, true},
      {"password of 1025 bytes", {M::UnlockPassword{"a", std::string(1025, 'p')}}, false},
      {"name of 256 bytes", {M::ViewerCommand{std::string(256, 'n'), ViewerAction::show}}, true},
      {"name of 257 bytes", {M::ViewerCommand{std::string(257, 'n'), ViewerAction::show}}, false},
      {"empty name", {M::MenuCommand{"", MenuAction::open}}, false},
      {"name with a bar", {M::MenuCommand{"a|b", MenuAction::open}}, false},
      {"name with a line break", {M::UnlockPassword{"a\nb", "p"}}, false},
      {"name with a format character", {M::RequestViewerKey{"a\u200db", kPid}}, false},
      {"name of invalid UTF-8", {M::ViewerKey{"a\xff", credential()}}, false},
      {"recovery info of an empty account", {M::RecoveryInfoReport{"a", RecoveryInfo(14, {}, "")}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything is judged as sent by kPid, so a message that reports a pid must report this one.
    EXPECT_EQ(c.message.valid(kPid), c.valid);
  }
}

}  // namespace
