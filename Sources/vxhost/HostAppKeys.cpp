// Authorised keys, the TLS listener that serves them, and revocation.
#include "vxhost/HostApp.hpp"

#include "Foundation/VXLog.hpp"
#include "VXShared/Pairing.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "VXShared/Store.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace vx {
namespace {

// 8-4-4-4-12 hexadecimal digits of either case, as a UUID reads.
bool parsesAsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Hyphens belong at these four indexes and nowhere else; a hyphen elsewhere fails the digit
    // test. The cast matters because isxdigit is undefined for negative char values.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Goes through a temporary SessionCredential so that the account is worked out as in applyKeys,
// and the strings can be compared with stored peers and revocations.
std::string peerAccount(const std::string& identity, const SecretBytes& key) {
  return SessionCredential(identity, Bytes(key.span().begin(), key.span().end())).peerAccount();
}

}  // namespace

// Asks again after each keyRequestPeriod until applyKeys has run once; the flag is what ends the
// chain.
void HostApp::requestKeys() {
  if (receivedSnapshot) return;
  sendToMenu(LocalMessage{LocalMessage::RequestHostKeys{}});
  DispatchQueue::main()->asyncAfter(keyRequestPeriod, weakly(shared_from_this(), [](HostApp& app) { app.requestKeys(); }));
}

void HostApp::applyKeys(const std::vector<SessionCredential>& credentials) {
  // Set even for an empty snapshot, since an empty list is an answer too and ends the requests.
  receivedSnapshot = true;
  KeyList kept;
  for (const auto& c : credentials) {
    // A snapshot sent before the menu app heard of a revocation must not bring the key back.
    if (!revocations.contains(c.peerAccount())) kept.emplace_back(c.identity, SecretBytes(c.key));
  }
  replaceKeys(std::move(kept));
}

// Can only narrow the accepted keys to those whose account is still stored. A newly stored peer is
// not added here; its key comes in through applyKeys.
void HostApp::recheckPeers() {
  std::set<std::string> accounts;
  for (const auto& peer : VXStore::peers())
    if (peer.credential) accounts.insert(*peer.credential);
  KeyList kept;
  for (const auto& [identity, key] : acceptedKeys)
    if (accounts.contains(peerAccount(identity, key))) kept.emplace_back(identity, key);
  replaceKeys(std::move(kept));
}

void HostApp::replaceKeys(KeyList keys) {
  // Order does not matter: the keys (B, A) against (A, B) count as the same, and no connection is
  // dropped for an unchanged set.
  const bool same = keys.size() == acceptedKeys.size() &&
                    std::all_of(keys.begin(), keys.end(), [&](const auto& entry) {
                      return std::find(acceptedKeys.begin(), acceptedKeys.end(), entry) != acceptedKeys.end();
                    });
  if (same) return;
  // Must come before the loop over `sessions` and the listener restart, because acceptsOwner and
  // startSecureListener both read this member.
  acceptedKeys = std::move(keys);
  // Closing runs their ends later; the lists are copied so that nothing changes under us.
  for (const auto& list : {pending, securing}) {
    for (const auto& session : list) session->conn->close("Authorization changed");
  }
  for (const auto& [desktop, session] : std::map(sessions)) {
    const auto& identity = session->conn->peerIdentity();
    // A connection without a peer identity is closed too, as nothing ties it to a key that is
    // still accepted.
    if (!identity || !acceptsOwner(session->lockOwner, *identity)) session->conn->close("Pairing revoked");
  }
  startSecureListener();
}

void HostApp::startSecureListener() {
  // The keys are part of the listener's TLS parameters, so a new key set needs a new listener. The
  // old one is cancelled first because the new one asks for the same port. If the parameters or
  // the listener cannot be made, none is left running.
  if (secureListener) {
    secureListener->cancel();
    secureListener.reset();
  }
  auto parameters = vxHostTLSParameters(acceptedKeys);
  if (!parameters) {
    vxLog("No authorized peers. TLS listener stopped");
    return;
  }
  // Reuse of the local endpoint is the listener's own: it binds with SO_REUSEADDR.
  auto listener = environment.services.net->listen(options.port, *parameters);
  if (!listener) {
    vxLog("Could not open TLS listener: the platform refused the listener");
    return;
  }
  auto self = shared_from_this();
  listener->setNewConnectionHandler(weakly(self, [](HostApp& app, ConnectionRef c) { app.accept(std::move(c)); }));
  // The handler is stored in the listener it refers to, so it holds that listener weakly. The port
  // and key count are copied and describe this listener even after the keys change.
  listener->setStateHandler(
      [weak = weak_from_this(), weakListener = std::weak_ptr<NetListener>(listener), port = options.port,
       keys = acceptedKeys.size()](ListenerState state, std::optional<NetError> error) {
        auto app = weak.lock();
        auto l = weakListener.lock();
        if (app && l) app->listenerStateChanged(l, port, keys, state, error);
      });
  listener->start(DispatchQueue::main());
  secureListener = listener;
}

void HostApp::listenerStateChanged(const ListenerRef& listener, uint16_t port, size_t keys, ListenerState state,
                                   const std::optional<NetError>& error) {
  if (state == ListenerState::ready) {
    // The port it holds: the one asked for, or the one the system chose for port 0.
    const uint16_t bound = listener->port() ? listener->port() : port;
    vxLog("TLS listener ready on port " + std::to_string(bound) + " with " + std::to_string(keys) + " keys");
  } else if (state == ListenerState::failed) {
    // A late failure of a listener that has been replaced must not discard its successor.
    if (secureListener != listener) return;
    vxLog("TLS listener failed (" + (error ? error->description : std::string("unknown error")) + ")");
    secureListener.reset();
    DispatchQueue::main()->asyncAfter(listenerRetry, weakly(shared_from_this(), [](HostApp& app) {
      // A key change during the wait may already have started a listener; a second start would
      // cancel it for nothing.
      if (!app.secureListener) app.startSecureListener();
    }));
  }
}

// The two checks of form come first, so a malformed owner or identity never reaches the
// derivation. The owner is then derived from each accepted key of this identity, and one match is
// enough.
bool HostApp::acceptsOwner(const std::string& owner, const std::string& clientID) const {
  if (owner.size() != 44) return false;
  if (!parsesAsUUID(clientID)) return false;
  return std::any_of(acceptedKeys.begin(), acceptedKeys.end(), [&](const auto& entry) {
    return entry.first == clientID && store->lockOwner(entry.second, clientID) == owner;
  });
}

bool HostApp::verifiesForget(const std::string& id, ByteSpan nonce, ByteSpan proof) const {
  auto it = std::find_if(acceptedKeys.begin(), acceptedKeys.end(), [&](const auto& e) { return e.first == id; });
  return it != acceptedKeys.end() && VXPairing::verifiesForget(it->second, id, nonce, proof);
}

// Does not check the proof itself, so the caller must have done that with verifiesForget, while
// the key is still in the list. An identity without an accepted key returns false and changes
// nothing.
bool HostApp::revokeAuthenticated(const std::string& id, const SessionRef& request) {
  auto it = std::find_if(acceptedKeys.begin(), acceptedKeys.end(), [&](const auto& e) { return e.first == id; });
  if (it == acceptedKeys.end()) return false;
  // Worked out before the erase below, which removes the entry that `it` points to.
  const std::string account = peerAccount(it->first, it->second);
  // Until it is confirmed, this entry makes applyKeys leave the key out. It also keeps the
  // requesting session for the later acknowledgement.
  revocations[account] = Revocation{id, request};
  std::erase_if(acceptedKeys, [&](const auto& e) { return e.first == id; });
  for (const auto& [desktop, session] : std::map(sessions)) {
    if (session->conn->peerIdentity() == id) session->conn->close("Pairing revoked");
  }
  for (const auto& list : {pending, securing}) {
    for (const auto& session : list) {
      // The requester stays open because confirmRevocation still has to send it forgetAck. This is
      // also why the listener is restarted directly: replaceKeys would close the requester with
      // the rest of its list.
      if (session != request) session->conn->close("Authorization changed");
    }
  }
  notifyRevocation(account);
  startSecureListener();
  return true;
}

// Repeats the message every forgetPeerPeriod until confirmRevocation removes the entry, so a
// message the menu app missed is made up for.
void HostApp::notifyRevocation(const std::string& account) {
  auto it = revocations.find(account);
  if (it == revocations.end()) return;
  sendToMenu(LocalMessage{LocalMessage::ForgetPeer{it->second.id, account}});
  DispatchQueue::main()->asyncAfter(forgetPeerPeriod, weakly(shared_from_this(), [account](HostApp& app) {
    app.notifyRevocation(account);
  }));
}

void HostApp::confirmRevocation(const std::string& id, const std::string& account) {
  auto it = revocations.find(account);
  if (it == revocations.end() || it->second.id != id) return;
  // Taken out before the erase destroys the entry. A repeated confirmation finds no entry and
  // returns, so the requester gets one acknowledgement, and applyKeys no longer filters the
  // account.
  const SessionRef request = std::move(it->second.request);
  revocations.erase(it);
  if (request) request->conn->send(Msg::forgetAck, {});
}

}  // namespace vx
