#include "Platform/Linux/TLSContext.hpp"

#include "Platform/Linux/LinuxServices.hpp"

#include "Foundation/VXLog.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vx {
namespace {

// The PSK callbacks get no user pointer: the keys ride on the SSL_CTX as ex_data, freed
// (and wiped) with the context itself, however many SSLs still hold it.
struct PSKList {
  KeyList keys;
};

void freePSKList(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PSKList*>(ptr); }

int pskIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePSKList);
  return index;
}

const PSKList* pskListOf(SSL* ssl) {
  return static_cast<const PSKList*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pskIndex()));
}

unsigned serverPSK(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPSKLength) {
  const PSKList* list = pskListOf(ssl);
  if (!list || !identity) return 0;
  for (const auto& [id, key] : list->keys) {
    if (id != identity) continue;
    // The first pair of an identity decides; a key that does not fit refuses the client.
    if (key.empty() || key.size() > maxPSKLength) return 0;
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned>(key.size());
  }
  return 0;
}

unsigned clientPSK(SSL* ssl, const char*, char* identity, unsigned maxIdentityLength, unsigned char* psk,
                   unsigned maxPSKLength) {
  const PSKList* list = pskListOf(ssl);
  if (!list || list->keys.empty()) return 0;
  const auto& [id, key] = list->keys.front();
  if (id.size() + 1 > maxIdentityLength || id.find('\0') != std::string::npos) return 0;
  if (key.empty() || key.size() > maxPSKLength) return 0;
  std::memcpy(identity, id.c_str(), id.size() + 1);
  std::memcpy(psk, key.data(), key.size());
  return static_cast<unsigned>(key.size());
}

// IANA number to OpenSSL's name, for the suites the system may ask for.
const char* cipherName(uint16_t suite) {
  switch (suite) {
    case 0x00A8: return "PSK-AES128-GCM-SHA256";
    default: return nullptr;
  }
}

void logRefusal(const char* what) {
  char detail[256] = "";
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  ERR_clear_error();
  vxLog(std::string("TLS context refused: ") + what + " " + detail);
}

// The live contexts made through shared(). An entry leaves with its context, so that no
// copy of the keys outlives the last connection that uses them.
struct SharedEntry {
  ConnectionParameters parameters;
  TLSSide side;
  std::weak_ptr<TLSContext> context;
  const TLSContext* raw;
};
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<SharedEntry>& sharedEntries() {
  static auto* entries = new std::vector<SharedEntry>;
  return *entries;
}

}  // namespace

std::shared_ptr<TLSContext> TLSContext::shared(const ConnectionParameters& parameters, TLSSide side) {
  auto find = [&]() -> std::shared_ptr<TLSContext> {
    for (auto& e : sharedEntries()) {
      if (e.side != side || !(e.parameters == parameters)) continue;
      if (auto context = e.context.lock()) return context;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(sharedMutex());
    if (auto context = find()) return context;
  }
  // Made outside the lock: a context that fails is destroyed, and its destructor takes it.
  auto made = make(parameters, side);
  if (!made) return nullptr;
  std::shared_ptr<TLSContext> kept;
  {
    std::lock_guard lock(sharedMutex());
    if (!(kept = find())) sharedEntries().push_back(SharedEntry{parameters, side, made, made.get()});
  }
  // Another thread made one first: its context is used, ours goes outside the lock.
  return kept ? kept : made;
}

std::shared_ptr<TLSContext> TLSContext::make(const ConnectionParameters& parameters, TLSSide side) {
  keepCryptoLibraryUntilExit();  // before libssl starts: its clean-up is the crypto library's
  SSL_CTX* ctx = SSL_CTX_new(side == TLSSide::server ? TLS_server_method() : TLS_client_method());
  if (!ctx) {
    logRefusal("context");
    return nullptr;
  }
  std::shared_ptr<TLSContext> holder(new TLSContext(ctx, side));

  if (parameters.minimumTLSVersion != 0 && !SSL_CTX_set_min_proto_version(ctx, parameters.minimumTLSVersion)) {
    logRefusal("minimum version");
    return nullptr;
  }
  if (parameters.maximumTLSVersion != 0 && !SSL_CTX_set_max_proto_version(ctx, parameters.maximumTLSVersion)) {
    logRefusal("maximum version");
    return nullptr;
  }
  std::string ciphers;
  for (uint16_t suite : parameters.cipherSuites) {
    const char* name = cipherName(suite);
    if (!name) {
      vxLog("TLS context refused: unknown cipher suite " + std::to_string(suite));
      return nullptr;
    }
    if (!ciphers.empty()) ciphers += ':';
    ciphers += name;
  }
  // With no suite named, OpenSSL's defaults stand; the system always names its suite.
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    logRefusal("cipher suites");
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  // No connection resumes a session: a cache would only keep every session's master secret
  // for minutes, and sweep them all under its lock every few hundred connections.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Records are read from the socket as many at a time as have come, not header and body
  // apart: one system call per flight of the handshake, and one per batch of small records.
  SSL_CTX_set_read_ahead(ctx, 1);

  auto* list = new PSKList{parameters.preSharedKeys};
  if (!SSL_CTX_set_ex_data(ctx, pskIndex(), list)) {
    delete list;
    logRefusal("keys");
    return nullptr;
  }
  if (side == TLSSide::server) {
    SSL_CTX_set_psk_server_callback(ctx, serverPSK);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, clientPSK);
  }
  return holder;
}

TLSContext::~TLSContext() {
  {
    std::lock_guard lock(sharedMutex());
    auto& entries = sharedEntries();
    std::erase_if(entries, [this](const SharedEntry& e) { return e.raw == this; });
  }
  SSL_CTX_free(context_);
}

}  // namespace vx
