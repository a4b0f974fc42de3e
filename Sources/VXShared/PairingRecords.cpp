/*
 * Converts the three pairing records to and from JSON under one set of type rules. Decoding passes
 * each field through Fields, which picks a readValue overload by the member's type and remembers
 * the first failure, so a record comes back only when all its known fields were good. Encoding
 * mirrors this with valueJSON and putOptional. Unknown keys do not survive a read followed by a
 * write.
 */
#include "VXShared/PairingRecords.hpp"

#include <limits>

namespace vx {
namespace {

using nlohmann::json;

bool readValue(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool readValue(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// Fractions (1.0 and 1e2 parse as floats) and values beyond signed 64 bits are refused.
bool readValue(const json& value, int64_t& out) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values.
  // 9223372036854775807 passes, while 9223372036854775808 is refused instead of turning negative
  // in the cast.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<int64_t>();
  return true;
}

bool readValue(const json& value, RecoveryInfo& out) {
  auto info = RecoveryInfo::fromJSON(value);
  if (!info) return false;
  out = std::move(*info);
  return true;
}

// Reads the known keys of one object in order and stops at the first failure.
class Fields {
 public:
  // A value that is not an object starts out failed, so no key is ever looked up in it.
  explicit Fields(const json& object) : object_(object), ok_(object.is_object()) {}

  template <class T>
  void required(const char* key, T& out) {
    if (!ok_) return;
    auto it = object_.find(key);
    // A null string counts as found, and readValue then refuses it.
    ok_ = it != object_.end() && readValue(*it, out);
  }

  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    if (!ok_) return;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    // Decoded into a temporary, so a failed read leaves the caller's field absent.
    T value{};
    ok_ = readValue(*it, value);
    if (ok_) out = std::move(value);
  }

  bool ok() const { return ok_; }

 private:
  // Borrowed, so the JSON value must outlive this reader.
  const json& object_;
  bool ok_;
};

// One overload for each field type that the records use; a new type needs one here and a matching
// readValue.
json valueJSON(const std::string& v) { return v; }
json valueJSON(bool v) { return v; }
json valueJSON(int64_t v) { return v; }
json valueJSON(const RecoveryInfo& v) { return v.toJSON(); }

template <class T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = valueJSON(*value);
}

}  // namespace

std::optional<VXIdentity> VXIdentity::fromJSON(const json& value) {
  VXIdentity identity;
  Fields f(value);
  f.required("id", identity.id);
  if (!f.ok()) return std::nullopt;
  return identity;
}

// The inner pair makes this an object with one key, not an array.
json VXIdentity::toJSON() const { return json{{"id", id}}; }

std::optional<VXRemote> VXRemote::fromJSON(const json& value) {
  VXRemote r;
  Fields f(value);
  f.required("name", r.name);
  f.optional("direct", r.direct);
  f.optional("recovery", r.recovery);
  f.optional("keepDisconnectedDesktop", r.keepDisconnectedDesktop);
  f.optional("shareClipboard", r.shareClipboard);
  f.optional("pairedSSHHostKey", r.pairedSSHHostKey);
  f.optional("sshHostKey", r.sshHostKey);
  f.optional("ssh", r.ssh);
  f.optional("id", r.id);
  f.optional("pairingVersion", r.pairingVersion);
  f.optional("credential", r.credential);
  f.optional("key", r.key);
  f.optional("tailnet", r.tailnet);
  f.optional("origin", r.origin);
  f.optional("lockWhenAway", r.lockWhenAway);
  f.optional("lockIfLost", r.lockIfLost);
  f.optional("lockOnDisconnect", r.lockOnDisconnect);
  f.optional("reconnectOnReturn", r.reconnectOnReturn);
  f.optional("autoUnlock", r.autoUnlock);
  if (!f.ok()) return std::nullopt;
  return r;
}

// The keys here must match those in fromJSON. An optional key spelt differently on one side would
// read back as absent without an error, because unknown keys are ignored.
json VXRemote::toJSON() const {
  json j = json::object();
  j["name"] = name;
  putOptional(j, "direct", direct);
  putOptional(j, "recovery", recovery);
  putOptional(j, "keepDisconnectedDesktop", keepDisconnectedDesktop);
  putOptional(j, "shareClipboard", shareClipboard);
  putOptional(j, "pairedSSHHostKey", pairedSSHHostKey);
  putOptional(j, "sshHostKey", sshHostKey);
  putOptional(j, "ssh", ssh);
  putOptional(j, "id", id);
  putOptional(j, "pairingVersion", pairingVersion);
  putOptional(j, "credential", credential);
  putOptional(j, "key", key);
  putOptional(j, "tailnet", tailnet);
  putOptional(j, "origin", origin);
  putOptional(j, "lockWhenAway", lockWhenAway);
  putOptional(j, "lockIfLost", lockIfLost);
  putOptional(j, "lockOnDisconnect", lockOnDisconnect);
  putOptional(j, "reconnectOnReturn", reconnectOnReturn);
  putOptional(j, "autoUnlock", autoUnlock);
  return j;
}

std::optional<VXPeer> VXPeer::fromJSON(const json& value) {
  VXPeer p;
  Fields f(value);
  f.required("id", p.id);
  f.required("name", p.name);
  f.optional("pairingVersion", p.pairingVersion);
  f.optional("credential", p.credential);
  f.optional("key", p.key);
  // Required although it follows optional fields; a peer without it is refused as a whole.
  f.required("added", p.added);
  if (!f.ok()) return std::nullopt;
  return p;
}

json VXPeer::toJSON() const {
  json j = json::object();
  j["id"] = id;
  j["name"] = name;
  putOptional(j, "pairingVersion", pairingVersion);
  putOptional(j, "credential", credential);
  putOptional(j, "key", key);
  j["added"] = added;
  return j;
}

}  // namespace vx
