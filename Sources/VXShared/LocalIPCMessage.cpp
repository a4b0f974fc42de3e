/*
 * Turns LocalMessage values into JSON and back, and decides which role may send and receive each
 * one. The JSON is an object whose key is the message name and whose value holds the fields.
 * Decoding finds the name's index and hands it to decodePayload, while encoding visits the payload
 * with Encoder. The payload's variant index selects the name, the decoding case and the sender, so
 * the variant, the name table and the case numbers must keep one order. Decoding checks types and
 * integer ranges; the roles and the limits on content are checked separately by accepted.
 */
#include "VXShared/LocalIPCMessage.hpp"

#include "Platform/Crypto.hpp"
#include "VXShared/Base64.hpp"
#include "VXShared/JSONFields.hpp"
#include "VXShared/Validation.hpp"

#include <cmath>
#include <limits>

namespace vx {
namespace {

using json = nlohmann::json;

// The numeric value of the enum is the index into its text table, here and in the tables down to
// kViewerPhases, so a new enumerator needs its text at the same position.
constexpr std::array<std::string_view, 4> kRoleTexts{"menu", "viewer", "host", "askpass"};
// These are the same 17 texts as in kMessageNames, but in the order of LocalChannel, so an index
// into one table means nothing in the other. LocalMessage::channel crosses over by text and
// dereferences the result, so each message name must also appear here.
constexpr std::array<std::string_view, 17> kChannelTexts{
    "hostCommand",  "viewerCommand",   "menuCommand",      "hostStatus",      "viewerStatus",      "hostAccess",
    "viewerAccess", "shortcutChanged", "recoveryInfo",     "forgetPeer",      "hostKeys",          "viewerKey",
    "requestViewerKey", "requestHostKeys", "confirmRevocation", "reopenForLayout", "unlockPassword"};
constexpr std::array<std::string_view, 4> kHostActions{"report", "askScreen", "askAccessibility", "desktops"};
constexpr std::array<std::string_view, 9> kViewerActions{"connect", "connectInBackground", "disconnect",
                                                         "quit",    "closeIfIdle",         "lockpolicy",
                                                         "report",  "motion",              "show"};
constexpr std::array<std::string_view, 4> kMenuActions{"connect", "disconnect", "open", "close"};
constexpr std::array<std::string_view, 4> kViewerPhases{"connected", "connecting", "disconnected", "locked"};
// Message names in the declaration order of LocalMessage::Payload.
constexpr std::array<std::string_view, 17> kMessageNames{
    "confirmRevocation", "recoveryInfo",  "hostKeys",    "requestHostKeys", "reopenForLayout", "requestViewerKey",
    "viewerKey",         "unlockPassword", "hostCommand", "viewerCommand",  "menuCommand",     "hostStatus",
    "viewerStatus",      "hostAccess",    "viewerAccess", "shortcutChanged", "forgetPeer"};
// Counts credentials, unlike the constant of the same name in localipc, which counts bytes.
constexpr size_t kMaxHostKeys = 512;
constexpr std::string_view kAccountPrefix = "peer.v2.";

// The match is exact and case-sensitive, and an unknown text gives nothing instead of a default.
// The type is tested first because get_ref throws on a value that is not a string.
template <class E, size_t N>
std::optional<E> enumFrom(const std::array<std::string_view, N>& texts, const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <size_t N, class E>
std::string enumText(const std::array<std::string_view, N>& texts, E value) {
  return std::string(texts[static_cast<size_t>(value)]);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the form that SessionCredential::peerAccount produces: the prefix, the same id, a dot and
// 64 lowercase hex digits. With a 36-character id the head has 45 characters and the whole account
// 109. The length is compared first, so the loop sees exactly the 64 digits. Only the form is
// tested; no key is at hand to compare the digest with.
bool validPeerReference(const std::string& id, const std::string& account) {
  if (!isCanonicalUUID(id)) return false;
  const std::string head = std::string(kAccountPrefix) + id + ".";
  if (account.size() != head.size() + 64 || account.compare(0, head.size(), head) != 0) return false;
  for (size_t i = head.size(); i < account.size(); ++i)
    if (!isLowerHex(account[i])) return false;
  return true;
}

// Field readers: a required field fails on a missing key or a wrong type; an optional one
// reads missing and null as absent and fails on a wrong type.
struct Fields {
  const json& object;
  // Once false it stays false, so a caller can read a whole row of fields and test this once at
  // the end. A failed read still returns a placeholder, which must not be used before that test.
  bool ok = true;

  const json* find(const char* key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  const json* required(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) ok = false;
    // After an earlier failure this gives nothing even for a key that is present, so a non-null
    // result means that all reads so far succeeded.
    return ok ? v : nullptr;
  }
  std::string text(const char* key) {
    const json* v = required(key);
    // The comma first clears the flag and then yields the value to return; the readers below use
    // the same form.
    if (!v || !v->is_string()) return ok = false, std::string();
    return v->get<std::string>();
  }
  bool boolean(const char* key) {
    const json* v = required(key);
    if (!v || !v->is_boolean()) return ok = false, false;
    return v->get<bool>();
  }
  std::optional<bool> optionalBoolean(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return ok = false, std::nullopt;
    return v->get<bool>();
  }
  // Both bounds are allowed values: with 0 and 65535, a port of 65535 passes and 65536 fails the
  // whole message.
  std::optional<int64_t> integerIn(const json* v, int64_t low, int64_t high) {
    int64_t i = 0;
    if (!v || !readJSON(*v, i) || i < low || i > high) return ok = false, std::nullopt;
    return i;
  }
  int64_t integer(const char* key, int64_t low, int64_t high) { return integerIn(required(key), low, high).value_or(0); }
  // An absent value and one out of range both come back as nothing; only `ok` tells them apart.
  std::optional<int64_t> optionalInteger(const char* key, int64_t low, int64_t high) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return integerIn(v, low, high);
  }
  std::optional<double> optionalNumber(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) return ok = false, std::nullopt;
    return v->get<double>();
  }
  // The bounds are those of int32_t, so the cast cannot change the number. Negative ids pass here;
  // Validator later compares the id with the expected one.
  int32_t pid(const char* key) {
    return static_cast<int32_t>(integer(key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  template <class E, size_t N>
  E enumeration(const char* key, const std::array<std::string_view, N>& texts) {
    const json* v = required(key);
    std::optional<E> value = v ? enumFrom<E>(texts, *v) : std::nullopt;
    if (!value) return ok = false, E{};
    return *value;
  }
  // Takes the value instead of a key, so that it can read list items as well as fields. It does
  // not check the identity's form or the key's length; SessionCredential::valid does.
  SessionCredential credential(const json* v) {
    auto c = v ? SessionCredential::fromJSON(*v) : std::nullopt;
    if (!c) return ok = false, SessionCredential{};
    return std::move(*c);
  }
};

using M = LocalMessage;

// The case numbers are positions in LocalMessage::Payload, the same as in kMessageNames.
// Reordering the variant without renumbering them would decode a body as the wrong message.
std::optional<M::Payload> decodePayload(size_t index, const json& body) {
  if (!body.is_object()) return std::nullopt;
  Fields f{body};
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min(), kI64Max = std::numeric_limits<int64_t>::max();
  M::Payload payload;
  switch (index) {
    case 0: payload = M::ConfirmRevocation{f.text("id"), f.text("account")}; break;
    case 1: {
      M::RecoveryInfoReport r;
      r.name = f.text("name");
      const json* info = f.required("info");
      auto decoded = info ? RecoveryInfo::fromJSON(*info) : std::nullopt;
      if (!decoded) return std::nullopt;
      r.info = std::move(*decoded);
      payload = std::move(r);
      break;
    }
    case 2: {
      const json* list = f.required("_0");
      if (!list || !list->is_array()) return std::nullopt;
      M::HostKeys keys;
      // A bad credential does not stop the loop, but it clears `ok` and so refuses the whole list
      // at the end. An empty list is accepted, and the number of entries is limited only in
      // Validator.
      for (const auto& item : *list) keys.credentials.push_back(f.credential(&item));
      payload = std::move(keys);
      break;
    }
    case 3: payload = M::RequestHostKeys{}; break;
    case 4: {
      M::ReopenForLayout r;
      r.name = f.text("name"), r.pid = f.pid("pid"), r.background = f.optionalBoolean("background");
      payload = std::move(r);
      break;
    }
    case 5: {
      M::RequestViewerKey r;
      r.name = f.text("name"), r.pid = f.pid("pid");
      payload = std::move(r);
      break;
    }
    case 6: {
      M::ViewerKey r;
      r.name = f.text("name"), r.credential = f.credential(f.required("credential"));
      payload = std::move(r);
      break;
    }
    case 7: payload = M::UnlockPassword{f.text("name"), f.text("password")}; break;
    case 8: payload = M::HostCommand{f.enumeration<HostAction>("_0", kHostActions)}; break;
    case 9: {
      M::ViewerCommand r;
      r.name = f.text("name"), r.action = f.enumeration<ViewerAction>("action", kViewerActions);
      payload = std::move(r);
      break;
    }
    case 10: {
      M::MenuCommand r;
      r.name = f.text("name"), r.action = f.enumeration<MenuAction>("action", kMenuActions);
      payload = std::move(r);
      break;
    }
    case 11: {
      M::HostStatus r;
      r.count = f.integer("count", kI64Min, kI64Max), r.client = f.text("client");
      r.screen = f.boolean("screen"), r.accessibility = f.boolean("accessibility");
      r.pasteDenied = f.optionalBoolean("pasteDenied");
      payload = std::move(r);
      break;
    }
    case 12: {
      M::ViewerStatus r;
      r.name = f.text("name"), r.state = f.enumeration<ViewerPhase>("state", kViewerPhases), r.pid = f.pid("pid");
      // The range makes the narrowing to 16 bits exact. Port 0 gets through here and is refused by
      // Validator.
      if (auto port = f.optionalInteger("tunnelPort", 0, 65535)) r.tunnelPort = static_cast<uint16_t>(*port);
      r.route = f.text("route"), r.accessibility = f.boolean("accessibility");
      r.motion = f.optionalBoolean("motion"), r.pasteDenied = f.optionalBoolean("pasteDenied");
      r.latencyMS = f.optionalNumber("latencyMS");
      payload = std::move(r);
      break;
    }
    case 13: payload = M::HostAccess{f.boolean("screen"), f.boolean("accessibility")}; break;
    case 14: payload = M::ViewerAccess{f.boolean("_0")}; break;
    case 15: payload = M::ShortcutChanged{}; break;
    case 16: payload = M::ForgetPeer{f.text("id"), f.text("account")}; break;
    default: return std::nullopt;
  }
  // Tested before the payload leaves, since it may hold placeholders: a hostStatus without `count`
  // has a count of 0 at this point.
  if (!f.ok) return std::nullopt;
  return payload;
}

// An absent value leaves its key out instead of writing null; the optional readers in Fields treat
// both alike.
template <class T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// The counterpart of decodePayload, whose field names must match these. A payload type without an
// overload here does not compile, whereas one without a case in decodePayload is refused only at
// run time.
struct Encoder {
  json operator()(const M::ConfirmRevocation& m) const { return {{"id", m.id}, {"account", m.account}}; }
  json operator()(const M::RecoveryInfoReport& m) const { return {{"name", m.name}, {"info", m.info.toJSON()}}; }
  json operator()(const M::HostKeys& m) const {
    // Starts as an array so that an empty list is written as [] and not as null, which
    // decodePayload refuses.
    json list = json::array();
    for (const auto& c : m.credentials) list.push_back(c.toJSON());
    return {{"_0", std::move(list)}};
  }
  // The object is explicit because a default-made JSON value is null, and decodePayload demands an
  // object even for a message without fields.
  json operator()(const M::RequestHostKeys&) const { return json::object(); }
  json operator()(const M::ReopenForLayout& m) const {
    json o{{"name", m.name}, {"pid", m.pid}};
    putOptional(o, "background", m.background);
    return o;
  }
  json operator()(const M::RequestViewerKey& m) const { return {{"name", m.name}, {"pid", m.pid}}; }
  json operator()(const M::ViewerKey& m) const { return {{"name", m.name}, {"credential", m.credential.toJSON()}}; }
  json operator()(const M::UnlockPassword& m) const { return {{"name", m.name}, {"password", m.password.str()}}; }
  json operator()(const M::HostCommand& m) const { return {{"_0", enumText(kHostActions, m.action)}}; }
  json operator()(const M::ViewerCommand& m) const {
    return {{"name", m.name}, {"action", enumText(kViewerActions, m.action)}};
  }
  json operator()(const M::MenuCommand& m) const { return {{"name", m.name}, {"action", enumText(kMenuActions, m.action)}}; }
  json operator()(const M::HostStatus& m) const {
    json o{{"count", m.count}, {"client", m.client}, {"screen", m.screen}, {"accessibility", m.accessibility}};
    putOptional(o, "pasteDenied", m.pasteDenied);
    return o;
  }
  json operator()(const M::ViewerStatus& m) const {
    json o{{"name", m.name},   {"state", enumText(kViewerPhases, m.state)}, {"pid", m.pid},
           {"route", m.route}, {"accessibility", m.accessibility}};
    putOptional(o, "tunnelPort", m.tunnelPort);
    putOptional(o, "motion", m.motion);
    putOptional(o, "pasteDenied", m.pasteDenied);
    putOptional(o, "latencyMS", m.latencyMS);
    return o;
  }
  json operator()(const M::HostAccess& m) const { return {{"screen", m.screen}, {"accessibility", m.accessibility}}; }
  json operator()(const M::ViewerAccess& m) const { return {{"_0", m.granted}}; }
  json operator()(const M::ShortcutChanged&) const { return json::object(); }
  json operator()(const M::ForgetPeer& m) const { return {{"id", m.id}, {"account", m.account}}; }
};

// Holds the rules on content that go beyond types. `pid` comes from the caller, and a message that
// names a process is valid only when it names that one.
struct Validator {
  int32_t pid;
  bool operator()(const M::ConfirmRevocation& m) const { return validPeerReference(m.id, m.account); }
  bool operator()(const M::ForgetPeer& m) const { return validPeerReference(m.id, m.account); }
  bool operator()(const M::RecoveryInfoReport& m) const { return vxValidText(m.name, 256) && m.info.valid(); }
  bool operator()(const M::HostKeys& m) const {
    // The count is checked before the pairwise comparison below, which bounds it: 512 credentials
    // need at most 512 * 511 / 2 = 130816 comparisons. Two entries with one identity are refused
    // even when their keys differ.
    if (m.credentials.size() > kMaxHostKeys) return false;
    for (size_t i = 0; i < m.credentials.size(); ++i) {
      if (!m.credentials[i].valid()) return false;
      for (size_t j = 0; j < i; ++j)
        if (m.credentials[j].identity == m.credentials[i].identity) return false;
    }
    return true;
  }
  bool operator()(const M::ReopenForLayout& m) const { return m.pid == pid && vxValidText(m.name, 256); }
  bool operator()(const M::RequestViewerKey& m) const { return m.pid == pid && vxValidText(m.name, 256); }
  bool operator()(const M::ViewerKey& m) const { return vxValidText(m.name, 256) && m.credential.valid(); }
  bool operator()(const M::UnlockPassword& m) const {
    return vxValidText(m.name, 256) && !m.password.empty() && m.password.size() <= 1024;
  }
  bool operator()(const M::ViewerCommand& m) const { return vxValidText(m.name, 256); }
  bool operator()(const M::MenuCommand& m) const { return vxValidText(m.name, 256); }
  bool operator()(const M::HostStatus& m) const {
    // The count may be 0 to 8 inclusive, and an empty client skips the text check.
    return m.count >= 0 && m.count <= 8 && (m.client.empty() || vxValidText(m.client, 256));
  }
  bool operator()(const M::ViewerStatus& m) const {
    // An absent latency passes, as do 0 and 120000. The finite test matters before encoding too,
    // because the JSON library writes NaN and infinity as null, which would read back as absent.
    if (m.latencyMS && !(std::isfinite(*m.latencyMS) && *m.latencyMS >= 0 && *m.latencyMS <= 120000)) return false;
    // Decoding lets any 16-bit port through; here 47821 is the lowest one accepted. The port may
    // be absent and the route empty.
    return vxValidText(m.name, 256) && m.pid == pid && (!m.tunnelPort || *m.tunnelPort > 47820) &&
           (m.route.empty() || vxValidText(m.route, 80));
  }
  bool operator()(const M::HostCommand&) const { return true; }
  bool operator()(const M::HostAccess&) const { return true; }
  bool operator()(const M::ViewerAccess&) const { return true; }
  bool operator()(const M::RequestHostKeys&) const { return true; }
  bool operator()(const M::ShortcutChanged&) const { return true; }
};

std::optional<LocalChannel> channelNamed(std::string_view name) {
  for (size_t i = 0; i < kChannelTexts.size(); ++i)
    if (kChannelTexts[i] == name) return static_cast<LocalChannel>(i);
  return std::nullopt;
}

// Every text of a JSON tree, which may hold a Base64 key or a password. Iterative: the
// nesting comes from outside.
void wipeTexts(json& root) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      secureWipe(node->get_ref<std::string&>());
    } else if (node->is_structured()) {
      // Iterating over an object visits its values and not its keys, so a secret must not be used
      // as a key.
      for (auto& child : *node) pending.push_back(&child);
    }
  }
}

}  // namespace

std::string_view toString(LocalRole role) { return kRoleTexts[static_cast<size_t>(role)]; }

std::string localRoleIdentifier(LocalRole role) { return "tidewater." + std::string(toString(role)); }

// Compares whole identifiers, so "tidewater.host" gives the host role, while a different case or
// an added suffix gives nothing.
std::optional<LocalRole> localRoleWithIdentifier(std::string_view identifier) {
  for (LocalRole role : kLocalRoles)
    if (localRoleIdentifier(role) == identifier) return role;
  return std::nullopt;
}

std::string_view toString(LocalChannel channel) { return kChannelTexts[static_cast<size_t>(channel)]; }

// The ten channels not named here go to the menu, and so would a new one until it is given a case.
LocalRole receiver(LocalChannel channel) {
  switch (channel) {
    case LocalChannel::hostCommand:
    case LocalChannel::hostKeys:
    case LocalChannel::confirmRevocation: return LocalRole::host;
    case LocalChannel::viewerCommand:
    case LocalChannel::shortcutChanged:
    case LocalChannel::viewerKey:
    case LocalChannel::unlockPassword: return LocalRole::viewer;
    default: return LocalRole::menu;
  }
}

// The order of the tests is the priority: a viewer that is idle and locked is disconnected, and
// one that is locked and negotiated is locked.
ViewerPhase viewerPhase(bool idle, bool locked, bool negotiated) {
  if (idle) return ViewerPhase::disconnected;
  if (locked) return ViewerPhase::locked;
  return negotiated ? ViewerPhase::connected : ViewerPhase::connecting;
}

SessionCredential::SessionCredential(std::string identity, SecretBytes key)
    : identity(std::move(identity)), key(std::move(key)) {}

bool SessionCredential::valid() const { return isCanonicalUUID(identity) && key.size() == 32; }

// Derives the account from the key's SHA-256, so a new key under the same identity gives another
// account. Each digest byte becomes two digits, high half first: 0x3f gives "3f". The 32 bytes
// thus fill the 64 lowercase digits that validPeerReference expects.
std::string SessionCredential::peerAccount() const {
  const Digest digest = PlatformService<Crypto>::get()->sha256({key.span()});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::string(kAccountPrefix) + identity + ".";
  for (uint8_t b : digest) out += kHex[b >> 4], out += kHex[b & 15];
  return out;
}

std::optional<SessionCredential> SessionCredential::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto identity = json.find("identity");
  auto key = json.find("key");
  if (identity == json.end() || !identity->is_string() || key == json.end() || !key->is_string()) return std::nullopt;
  auto bytes = base64Decode(key->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  // The key's length is not checked here, so a caller must still ask valid(). The decoded bytes
  // are wiped below once the credential holds the key.
  SessionCredential credential(identity->get<std::string>(), SecretBytes(*bytes));
  secureWipe(*bytes);
  return credential;
}

// The key stands in the result as plain Base64 text, so whoever holds the tree has to wipe it, as
// LocalMessage::encoded does.
nlohmann::json SessionCredential::toJSON() const { return {{"identity", identity}, {"key", base64Encode(key)}}; }

std::string_view LocalMessage::name() const { return kMessageNames[payload.index()]; }

LocalChannel LocalMessage::channel() const { return *channelNamed(name()); }

// The cases are variant positions, so a type inserted in the middle of the payload shifts them
// without a compile error. The eight positions not listed belong to the menu.
LocalRole LocalMessage::sender() const {
  switch (payload.index()) {
    case 1: case 4: case 5: case 12: case 14: return LocalRole::viewer;          // recoveryInfo, reopenForLayout, requestViewerKey, viewerStatus, viewerAccess
    case 3: case 11: case 13: case 16: return LocalRole::host;                    // requestHostKeys, hostStatus, hostAccess, forgetPeer
    default: return LocalRole::menu;
  }
}

// A new message that carries a key or password has to be added here, or it will not be reported as
// needing a target.
bool LocalMessage::needsTarget() const {
  return std::holds_alternative<HostKeys>(payload) || std::holds_alternative<ViewerKey>(payload) ||
         std::holds_alternative<UnlockPassword>(payload);
}

bool LocalMessage::valid(int32_t pid) const { return std::visit(Validator{pid}, payload); }

// All three must hold: hostKeys from the menu to the host passes if its credentials are valid,
// while the same message from a viewer is refused whatever it contains.
bool LocalMessage::accepted(LocalRole from, LocalRole by, int32_t pid) const {
  return from == sender() && by == receiver(channel()) && valid(pid);
}

// `failure` is written only when the number of known names is not one; other refusals leave it
// untouched, so a caller cannot rely on it for each empty result.
std::optional<LocalMessage> LocalMessage::fromJSON(const nlohmann::json& json, std::string* failure) {
  if (!json.is_object()) return std::nullopt;
  std::optional<size_t> found;
  const nlohmann::json* body = nullptr;
  size_t names = 0;
  for (auto it = json.begin(); it != json.end(); ++it) {
    for (size_t i = 0; i < kMessageNames.size(); ++i) {
      if (kMessageNames[i] != it.key()) continue;
      // Only known names count. An unknown extra key is ignored, while two known names make the
      // message ambiguous and refuse it. `body` points into `json` and is read before this call
      // returns.
      ++names, found = i, body = &it.value();
    }
  }
  if (names != 1) {
    if (failure) *failure = kLocalMessageKeyCountFailure;
    return std::nullopt;
  }
  auto payload = decodePayload(*found, *body);
  if (!payload) return std::nullopt;
  return LocalMessage{std::move(*payload)};
}

std::optional<LocalMessage> LocalMessage::fromBytes(ByteSpan bytes, std::string* failure) {
  auto parsed = parseJSON(bytes);
  if (!parsed) return std::nullopt;
  auto message = fromJSON(*parsed, failure);
  // Runs after decoding, which needs the texts, and also when the message was refused, since a
  // rejected body may hold a key or password too.
  wipeTexts(*parsed);
  return message;
}

nlohmann::json LocalMessage::toJSON() const {
  return nlohmann::json{{std::string(name()), std::visit(Encoder{}, payload)}};
}

// Gives nothing when the JSON library throws, as it does for text that is not valid UTF-8. The
// exception is caught here so that the tree is wiped on that path as well. The returned string
// still holds any key or password, and wiping it is left to the caller.
std::optional<std::string> LocalMessage::encoded() const {
  json tree = toJSON();
  std::optional<std::string> text;
  try {
    text = tree.dump();
  } catch (const nlohmann::json::exception&) {
  }
  wipeTexts(tree);
  return text;
}

}  // namespace vx
