/*
 * Drives both ends of the version 2 pairing exchange in memory and checks phases, messages, keys
 * and failures. The viewer begins with a hello that commits to its key and nonce, the host answers
 * with its own key, the viewer reveals what it committed to, and the host's approval sends the
 * closing ok. Attempt replays these steps up to any point, so a test can alter one message and
 * hand it to either side. The remaining tests cover calls out of turn, the rules for device
 * fields, the failure texts and the strict Base64 reader the messages rely on.
 */
#include "VXShared/PairingV2.hpp"

#include "Platform/Service.hpp"
#include "VXShared/Base64.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vx {
namespace {

using Phase = PairingExchange::Phase;

// The tailnet address is filled in and the SSH key left empty, so the run covers both a set and an
// empty optional field.
PairingDevice clientDevice() {
  return {"0f8fad5b-d9cb-469f-a165-70867728950e", "Studio", "studio.local", "100.64.0.7", ""};
}
// Its identity differs from the client's, as it must: a message carrying the receiver's own
// identity ends in a collision.
PairingDevice hostDevice() { return {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "Office Mac", "192.168.1.20", "", ""}; }

std::set<std::string> keysOf(const PairingMessage& message) {
  std::set<std::string> keys;
  for (const auto& [key, value] : message) keys.insert(key);
  return keys;
}

// Catches only PairingFailure. An exception of another type, such as CryptoFailure, goes on to the
// test framework and fails the test instead of passing for a pairing failure.
template <class F>
std::optional<PairingFailure> failureOf(F&& fn) {
  try {
    fn();
  } catch (PairingFailure failure) {
    return failure;
  }
  return std::nullopt;
}

// Both sides of one attempt, moved forward step by step so that a test can break the
// message of any step.
struct Attempt {
  // The accept callbacks read these two flags through the captured this each time they are asked,
  // so a test can change an answer in mid-run. For the same reason an Attempt has to stay where it
  // was built: the callbacks of a copy would still read the flags of the first object.
  bool hostAccepts = true;
  bool clientAccepts = true;
  std::shared_ptr<PairingExchange> client =
      PairingExchange::make(clientDevice(), ConnectionSide::viewer, [this](const PairingDevice&) { return clientAccepts; });
  std::shared_ptr<PairingExchange> host =
      PairingExchange::make(hostDevice(), ConnectionSide::host, [this](const PairingDevice&) { return hostAccepts; });

  // Each helper runs all the steps before it on the same two exchanges: ok() calls reveal(), which
  // calls key(), which calls hello(). Call only one of them per Attempt, because a second would
  // call begin() again, and that throws once the client has left its initial phase.
  PairingMessage hello() { return client->begin(); }
  PairingMessage key() { return *host->receive(hello()); }
  PairingMessage reveal() { return *client->receive(key()); }
  PairingMessage ok() {
    // The host sends nothing in answer to the reveal; it waits for approve(), which produces the
    // ok message.
    EXPECT_FALSE(host->receive(reveal()));
    return host->approve();
  }
};

TEST(PairingV2, CorrectRunEndsCompleteWithEqualKeysAndCodes) {
  Attempt run;
  auto hello = run.client->begin();
  EXPECT_EQ(run.client->phase(), Phase::awaitingKey);
  // The key sets are compared in full because a receiver refuses a message with a key too many or
  // too few. A hello carries only the commitment; the public key and nonce stay back until the
  // reveal.
  EXPECT_EQ(keysOf(hello), (std::set<std::string>{"v", "t", "id", "name", "address", "tailnet", "sshKey", "commit"}));
  EXPECT_EQ(hello.at("v"), "2");
  EXPECT_EQ(hello.at("tailnet"), "100.64.0.7");
  // An unset field travels as an empty string, since leaving the key out would make the hello
  // invalid.
  EXPECT_EQ(hello.at("sshKey"), "");

  auto key = run.host->receive(hello);
  ASSERT_TRUE(key);
  EXPECT_EQ(run.host->phase(), Phase::awaitingReveal);
  EXPECT_EQ(keysOf(*key), (std::set<std::string>{"v", "t", "id", "name", "address", "tailnet", "sshKey", "pk", "nonce"}));
  EXPECT_EQ(run.host->peer(), clientDevice());
  // The host knows who is calling after the hello, but has no code to show until the reveal brings
  // the client's key and nonce.
  EXPECT_FALSE(run.host->code());

  auto reveal = run.client->receive(*key);
  ASSERT_TRUE(reveal);
  EXPECT_EQ(run.client->phase(), Phase::awaitingHost);
  EXPECT_EQ(keysOf(*reveal), (std::set<std::string>{"v", "t", "pk", "nonce", "proof"}));
  EXPECT_EQ(run.client->peer(), hostDevice());

  EXPECT_FALSE(run.host->receive(*reveal));
  EXPECT_EQ(run.host->phase(), Phase::awaitingApproval);
  // Both codes exist before the approval, so the users can compare them while the host is still
  // free to decline.
  ASSERT_TRUE(run.host->code() && run.client->code());
  EXPECT_EQ(*run.host->code(), *run.client->code());

  auto ok = run.host->approve();
  EXPECT_EQ(keysOf(ok), (std::set<std::string>{"v", "t", "proof"}));
  EXPECT_EQ(run.host->phase(), Phase::complete);
  // The ok is the last message: the client checks its proof, becomes complete and has nothing to
  // send back.
  EXPECT_FALSE(run.client->receive(ok));
  EXPECT_EQ(run.client->phase(), Phase::complete);

  ASSERT_TRUE(run.client->key() && run.host->key());
  EXPECT_EQ(run.client->key()->size(), 32u);
  // Each side works out the key from its own private part, so equal keys show that both agree on
  // the exchange.
  EXPECT_EQ(*run.client->key(), *run.host->key());
  const std::string& code = *run.client->code();
  ASSERT_EQ(code.size(), 6u);
  // The code is kept as text of six digits, so leading zeros count towards its length.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

  // Two attempts never share key material.
  Attempt other;
  // Uses the same two devices as the first run, so a difference in the keys can only come from the
  // fresh key pairs and nonces.
  other.ok();
  EXPECT_NE(*other.host->key(), *run.host->key());
}

enum class Target { client, host };

// One row of the table below. The function receives the Attempt and must bring the target to the
// phase under test before returning the message, because the loop delivers only that last message.
struct BrokenMessage {
  const char* description;
  Target target;
  std::function<PairingMessage(Attempt&)> message;
  PairingFailure expected;
};

// Takes the message by value, so the caller's copy stays intact. Assigning by key either replaces
// a field or adds one, which lets the same helper make both wrong values and extra keys.
PairingMessage with(PairingMessage message, const std::string& key, const std::string& value) {
  message[key] = value;
  return message;
}
PairingMessage without(PairingMessage message, const std::string& key) {
  message.erase(key);
  return message;
}
// Flips a bit of the decoded bytes and encodes them again. The text stays valid Base64 of the same
// length, so a refusal comes from the proof check and not from the form of the field.
std::string flipped(const std::string& base64) {
  Bytes bytes = *base64Decode(base64);
  bytes[0] ^= 1;
  return base64Encode(bytes);
}

TEST(PairingV2, EachBrokenRuleFailsWithItsFailure) {
  // One byte below and one above the 32 bytes expected of commitments, public keys and proofs;
  // both are valid Base64, so only the length is wrong.
  const std::string b31 = base64Encode(Bytes(31, 7));
  const std::string b33 = base64Encode(Bytes(33, 7));
  const std::vector<BrokenMessage> cases = {
      {"version 1 hello", Target::host, [](Attempt& r) { return with(r.hello(), "v", "1"); }, PairingFailure::update},
      {"update to the host", Target::host, [](Attempt&) { return PairingMessage{{"t", "update"}}; }, PairingFailure::update},
      {"update to the client", Target::client, [](Attempt& r) { r.hello(); return PairingMessage{{"t", "update"}}; },
       PairingFailure::update},
      {"update with a version", Target::client,
       [](Attempt& r) { r.hello(); return PairingMessage{{"v", "2"}, {"t", "update"}}; }, PairingFailure::update},
      {"empty map", Target::host, [](Attempt&) { return PairingMessage{}; }, PairingFailure::update},
      {"no version", Target::host, [](Attempt& r) { return without(r.hello(), "v"); }, PairingFailure::update},
      {"no type", Target::host, [](Attempt& r) { return without(r.hello(), "t"); }, PairingFailure::invalid},
      {"hello with a stray pk", Target::host, [](Attempt& r) { return with(r.hello(), "pk", "AAAA"); },
       PairingFailure::invalid},
      {"hello without sshKey", Target::host, [](Attempt& r) { return without(r.hello(), "sshKey"); },
       PairingFailure::invalid},
      {"hello with a 31-byte commitment", Target::host, [&](Attempt& r) { return with(r.hello(), "commit", b31); },
       PairingFailure::invalid},
      {"hello whose commitment is not Base64", Target::host,
       [](Attempt& r) {
         // The star is outside the Base64 alphabet and replaces one character, so the length of
         // the text stays right.
         auto m = r.hello();
         m["commit"][5] = '*';
         return m;
       },
       PairingFailure::invalid},
      {"hello whose commitment has a line break", Target::host,
       [](Attempt& r) {
         auto m = r.hello();
         // Some Base64 readers skip line breaks; this one must not, or the same commitment could
         // be written in several ways.
         m["commit"].insert(4, "\n");
         return m;
       },
       PairingFailure::invalid},
      {"hello with an upper-case UUID", Target::host,
       [](Attempt& r) { return with(r.hello(), "id", "0F8FAD5B-D9CB-469F-A165-70867728950E"); }, PairingFailure::invalid},
      {"hello with a tailnet address out of range", Target::host,
       [](Attempt& r) { return with(r.hello(), "tailnet", "100.128.0.1"); }, PairingFailure::invalid},
      {"hello with a 257-byte name", Target::host, [](Attempt& r) { return with(r.hello(), "name", std::string(257, 'n')); },
       PairingFailure::invalid},
      {"hello with the host's own identity", Target::host,
       [](Attempt& r) { return with(r.hello(), "id", hostDevice().id); }, PairingFailure::collision},
      {"hello the host refuses", Target::host,
       [](Attempt& r) {
         // Changing the flag before the hello is returned is enough, because the host asks its
         // callback only when it receives the message.
         r.hostAccepts = false;
         return r.hello();
       },
       PairingFailure::collision},
      {"denied to the host", Target::host, [](Attempt&) { return PairingMessage{{"v", "2"}, {"t", "denied"}}; },
       PairingFailure::invalid},
      {"reveal in place of hello", Target::host,
       [](Attempt&) {
         // The reveal comes from a complete run of another pair, so it is well formed; it fails
         // because this host is still waiting for a hello.
         Attempt other;
         return other.reveal();
       },
       PairingFailure::invalid},
      {"key carrying the client's own identity", Target::client,
       [](Attempt& r) { return with(r.key(), "id", clientDevice().id); }, PairingFailure::collision},
      {"key the client refuses", Target::client,
       [](Attempt& r) {
         r.clientAccepts = false;
         return r.key();
       },
       PairingFailure::collision},
      {"key with a 15-byte nonce", Target::client, [](Attempt& r) { return with(r.key(), "nonce", base64Encode(Bytes(15))); },
       PairingFailure::invalid},
      {"key with a 33-byte public key", Target::client, [&](Attempt& r) { return with(r.key(), "pk", b33); },
       PairingFailure::invalid},
      {"key with an extra key", Target::client, [](Attempt& r) { return with(r.key(), "commit", "AAAA"); },
       PairingFailure::invalid},
      {"key before begin", Target::client,
       [](Attempt& r) {
         // A second Attempt produces a proper key message, while this run's client has never
         // called begin(). Only the phase is wrong.
         Attempt other;
         (void)r;
         return other.key();
       },
       PairingFailure::invalid},
      {"denied to the client awaiting the key", Target::client,
       [](Attempt& r) { r.hello(); return PairingMessage{{"v", "2"}, {"t", "denied"}, {"why", "closed"}}; },
       PairingFailure::denied},
      {"denied to the client awaiting the host", Target::client,
       [](Attempt& r) { r.reveal(); return PairingMessage{{"v", "2"}, {"t", "denied"}}; }, PairingFailure::denied},
      {"reveal without proof", Target::host, [](Attempt& r) { return without(r.reveal(), "proof"); },
       PairingFailure::invalid},
      {"reveal with a 31-byte proof", Target::host, [&](Attempt& r) { return with(r.reveal(), "proof", b31); },
       PairingFailure::invalid},
      {"reveal with a 33-byte proof", Target::host, [&](Attempt& r) { return with(r.reveal(), "proof", b33); },
       PairingFailure::invalid},
      {"reveal with a wrong proof", Target::host,
       [](Attempt& r) {
         auto m = r.reveal();
         return with(m, "proof", flipped(m.at("proof")));
       },
       PairingFailure::invalid},
      // An all-zero key would fail the agreement: the commitment check must come first.
      {"reveal whose key is not the committed one", Target::host,
       [](Attempt& r) { return with(r.reveal(), "pk", base64Encode(Bytes(32, 0))); }, PairingFailure::invalid},
      {"reveal whose nonce is not the committed one", Target::host,
       [](Attempt& r) { return with(r.reveal(), "nonce", base64Encode(Bytes(16, 1))); }, PairingFailure::invalid},
      {"ok with a wrong proof", Target::client,
       [](Attempt& r) {
         // Here the host has already completed and the client is awaiting its answer, so the
         // altered proof is the one thing left to fail.
         auto m = r.ok();
         return with(m, "proof", flipped(m.at("proof")));
       },
       PairingFailure::invalid},
      {"ok with an extra key", Target::client, [](Attempt& r) { return with(r.ok(), "id", "x"); }, PairingFailure::invalid},
      {"ok awaiting the key", Target::client,
       [](Attempt& r) {
         // The client has only sent its hello. The 32-byte proof has the right length, so the
         // message is refused for its timing and not for its size.
         r.hello();
         return PairingMessage{{"v", "2"}, {"t", "ok"}, {"proof", base64Encode(Bytes(32))}};
       },
       PairingFailure::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Attempt run;
    // Builds the message before picking the target's result, so any failure in the steps leading
    // up to it would escape here and not be mistaken for the expected one.
    PairingMessage message = c.message(run);
    auto& target = c.target == Target::client ? run.client : run.host;
    EXPECT_EQ(failureOf([&] { target->receive(message); }), c.expected);
    // A failure on receiving ends the exchange for good and takes the key and the code with it,
    // even if they were already worked out, as with a wrong ok.
    EXPECT_EQ(target->phase(), Phase::failed);
    EXPECT_FALSE(target->key());
    EXPECT_FALSE(target->code());
  }
}

TEST(PairingV2, LowOrderPublicKeyFailsTheAgreementNotThePairingRules) {
  // A client that commits honestly to an all-zero key gets past every pairing rule; the
  // key agreement itself refuses it.
  Attempt run;
  auto hello = run.hello();
  Bytes zeroKey(32, 0), nonce(16, 3);
  PairingDevice device = clientDevice();
  auto items = device.transcriptItems();
  // Rebuilds the client's commitment by hand: the SHA-256 of a transcript of the label, the five
  // device items, the public key and the nonce, in that order. With any other order the reveal
  // below would fail as a pairing rule and never reach the key agreement.
  auto commit = PlatformService<Crypto>::get()->sha256({transcript(
      {bytesOf(PairingExchange::commitmentLabel), items[0], items[1], items[2], items[3], items[4], zeroKey, nonce})});
  hello["commit"] = base64Encode(commit);
  ASSERT_TRUE(run.host->receive(hello));
  PairingMessage reveal{{"v", "2"},
                        {"t", "reveal"},
                        {"pk", base64Encode(zeroKey)},
                        {"nonce", base64Encode(nonce)},
                        {"proof", base64Encode(Bytes(32))}};
  // The proof has the right length but was never computed. That CryptoFailure comes out, and not
  // PairingFailure::invalid, shows that the agreement runs before the proof is judged. The
  // exchange must still end as failed, although the exception is of another type.
  EXPECT_THROW(run.host->receive(reveal), CryptoFailure);
  EXPECT_EQ(run.host->phase(), Phase::failed);
  EXPECT_FALSE(run.host->key());
}

TEST(PairingV2, CallsOutOfTurnLeaveThePhase) {
  Attempt run;
  // Only the viewer side may begin. Unlike a bad message, a call out of turn throws without moving
  // the phase, so the exchange can carry on.
  EXPECT_EQ(failureOf([&] { run.host->begin(); }), PairingFailure::invalid);
  EXPECT_EQ(run.host->phase(), Phase::initial);
  // Approving without a reveal to approve reports a collision, not an invalid message; callers
  // that tell the failures apart depend on this.
  EXPECT_EQ(failureOf([&] { run.client->approve(); }), PairingFailure::collision);
  EXPECT_EQ(run.client->phase(), Phase::initial);

  auto key = run.key();
  // The client already began inside run.key(). A second begin() is refused and leaves the first
  // hello in force, which the reveal further down relies on.
  EXPECT_EQ(failureOf([&] { run.client->begin(); }), PairingFailure::invalid);
  EXPECT_EQ(run.client->phase(), Phase::awaitingKey);
  EXPECT_EQ(failureOf([&] { run.host->approve(); }), PairingFailure::collision);
  EXPECT_EQ(run.host->phase(), Phase::awaitingReveal);

  EXPECT_FALSE(run.host->receive(*run.client->receive(key)));
  run.hostAccepts = false;  // the peer was paired elsewhere while the user looked
  // approve() asks the accept callback again instead of relying on the answer given at the hello.
  // A refusal keeps the host in awaitingApproval, so approving again succeeds once the callback
  // agrees.
  EXPECT_EQ(failureOf([&] { run.host->approve(); }), PairingFailure::collision);
  EXPECT_EQ(run.host->phase(), Phase::awaitingApproval);
  run.hostAccepts = true;
  EXPECT_NO_THROW(run.host->approve());

  // A device that breaks the field rules is accepted by make() and refused only by begin(), before
  // any message exists.
  auto invalidLocal = PairingExchange::make(PairingDevice{"nope", "", "", "", ""}, ConnectionSide::viewer, [](auto&) { return true; });
  EXPECT_EQ(failureOf([&] { invalidLocal->begin(); }), PairingFailure::invalid);
  EXPECT_EQ(invalidLocal->phase(), Phase::initial);
}

TEST(PairingV2, AnEndedExchangeRefusesEverythingAndForgetsItsKey) {
  Attempt run;
  auto ok = run.ok();
  run.client->receive(ok);
  ASSERT_EQ(run.client->phase(), Phase::complete);
  // The same ok that completed the client is invalid the second time. Even a completed exchange
  // then drops to failed and loses its key, so the owner has to take the key before passing on
  // further messages.
  EXPECT_EQ(failureOf([&] { run.client->receive(ok); }), PairingFailure::invalid);
  EXPECT_EQ(run.client->phase(), Phase::failed);
  EXPECT_FALSE(run.client->key());
  EXPECT_FALSE(run.client->code());
  // An ended exchange still reads the message before refusing it: a denial is reported as denied
  // and a foreign version as update, ahead of the general invalid.
  EXPECT_EQ(failureOf([&] { run.client->receive({{"v", "2"}, {"t", "denied"}}); }), PairingFailure::denied);
  EXPECT_EQ(failureOf([&] { run.client->receive({{"v", "3"}, {"t", "ok"}}); }), PairingFailure::update);
  // The peer outlives the failure, unlike key and code, so it can still be named afterwards.
  EXPECT_EQ(run.client->peer(), hostDevice());
}

TEST(PairingV2, DeviceRules) {
  struct Case {
    const char* description;
    std::function<void(PairingDevice&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as given", [](PairingDevice&) {}, true},
      {"UUID with a brace", [](PairingDevice& d) { d.id = "{" + d.id.substr(1); }, false},
      {"UUID without hyphens", [](PairingDevice& d) { d.id = "0f8fad5bd9cb469fa16570867728950e"; }, false},
      {"name of 256 bytes", [](PairingDevice& d) { d.name = std::string(256, 'n'); }, true},
      {"name with a bar", [](PairingDevice& d) { d.name = "a|b"; }, false},
      {"name with a format character", [](PairingDevice& d) { d.name = "a\u200Bb"; }, false},
      {"empty name", [](PairingDevice& d) { d.name = ""; }, false},
      {"address not a host", [](PairingDevice& d) { d.address = "-oProxyCommand=x"; }, false},
      {"tailnet lowest", [](PairingDevice& d) { d.tailnet = "100.64.0.0"; }, true},
      {"tailnet highest", [](PairingDevice& d) { d.tailnet = "100.127.255.255"; }, true},
      {"tailnet below the range", [](PairingDevice& d) { d.tailnet = "100.63.255.255"; }, false},
      {"tailnet another first octet", [](PairingDevice& d) { d.tailnet = "101.64.0.1"; }, false},
      {"tailnet with a leading zero", [](PairingDevice& d) { d.tailnet = "100.064.0.1"; }, false},
      {"tailnet with a NUL", [](PairingDevice& d) { d.tailnet = std::string("100.64.0.1\0", 11); }, false},
      {"tailnet an IPv6 address", [](PairingDevice& d) { d.tailnet = "fd7a:115c::1"; }, false},
      {"sshKey with a comment",
       [](PairingDevice& d) { d.sshKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZhbHNl user@host"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    PairingDevice device = clientDevice();
    c.change(device);
    EXPECT_EQ(device.valid(), c.valid);
    // Reading a device back from its message applies the same rules as valid(), so a bad field is
    // caught on the receiving side as well.
    EXPECT_EQ(PairingDevice::read(device.message()).has_value(), c.valid);
  }
  auto message = clientDevice().message();
  // read() ignores keys it does not know, because a hello holds more than the device fields.
  // Refusing extra keys is left to the exchange, which knows the full set for each message type.
  message["extra"] = "ignored";
  EXPECT_EQ(PairingDevice::read(message), clientDevice());
  message.erase("tailnet");
  // A missing tailnet is refused although an empty one is allowed, as in hostDevice().
  EXPECT_FALSE(PairingDevice::read(message));
}

TEST(PairingV2, FailureTextsRoundTripOnlyExactly) {
  // Each failure has its own text, so the text alone is enough to get the failure back.
  for (auto failure : {PairingFailure::update, PairingFailure::invalid, PairingFailure::collision, PairingFailure::denied})
    EXPECT_EQ(pairingFailureFromText(pairingFailureText(failure)), failure);
  EXPECT_EQ(pairingFailureText(PairingFailure::denied), "Pairing was declined or the pairing window closed.");
  // Lacks only the final full stop. The match is exact, so changing the wording on one side alone
  // breaks the way back from text to failure.
  EXPECT_FALSE(pairingFailureFromText("Pairing was declined or the pairing window closed"));
  EXPECT_FALSE(pairingFailureFromText(""));
}

TEST(Base64, StrictReading) {
  // Four bytes fill one group of three and leave one over, which takes two characters and two
  // padding signs: eight characters in all.
  EXPECT_EQ(base64Encode(bytesOf("foob")), "Zm9vYg==");
  EXPECT_EQ(base64Decode("Zm9vYg=="), bytesOf("foob"));
  EXPECT_EQ(base64Decode("Zm9vYmFy"), bytesOf("foobar"));
  // Empty text decodes to zero bytes and is not an error, so a caller that needs data has to check
  // the length itself.
  EXPECT_EQ(base64Decode(""), Bytes{});
  // The rows cover missing or short padding, a space, a trailing line break, padding in the
  // middle, a character of the URL alphabet, three padding signs and padding alone. Refusing them
  // keeps the text form strict, so a field cannot arrive with stray characters that a laxer reader
  // would skip.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v Yg==", "Zm9vYg==\n", "Zm=vYg==", "Zm9vYg-=", "Zm9vY===", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
}

}  // namespace
}  // namespace vx
