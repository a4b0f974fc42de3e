#include "VXShared/PairingRecords.hpp"

#include "VXShared/JSONFields.hpp"

#include <limits>

namespace vx {

namespace {

using nlohmann::json;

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
  JSONFields f(value);
  f.required("id", identity.id);
  if (!f.ok()) return std::nullopt;
  return identity;
}

json VXIdentity::toJSON() const { return json{{"id", id}}; }

std::optional<VXRemote> VXRemote::fromJSON(const json& value) {
  VXRemote r;
  JSONFields f(value);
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
  JSONFields f(value);
  f.required("id", p.id);
  f.required("name", p.name);
  f.optional("pairingVersion", p.pairingVersion);
  f.optional("credential", p.credential);
  f.optional("key", p.key);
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
