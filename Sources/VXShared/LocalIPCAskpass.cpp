#include "VXShared/LocalIPC.hpp"

#include "VXShared/LocalIPCSocket.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kMaxPassword = 1024;

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

using namespace localipc;

AskpassTicket::~AskpassTicket() { dropSecret(); }

void AskpassTicket::dropSecret() {
  if (secret_) wipe(*secret_);
  secret_.reset();
}

void AskpassTicket::arm(Bytes secret, const Launch& launch) {
  std::lock_guard guard(lock_);
  int32_t child = 0;
  try {
    child = launch();
  } catch (...) {
    wipe(secret);
    throw;
  }
  dropSecret();
  child_ = child;
  secret_ = std::move(secret);
}

std::optional<Bytes> AskpassTicket::take(int32_t parent) {
  std::lock_guard guard(lock_);
  if (!child_ || !secret_ || *child_ != parent) return std::nullopt;
  if (!PlatformService<ExecutableIdentity>::get()->childRunning(*child_)) return std::nullopt;
  auto secret = std::move(secret_);
  secret_.reset();
  return secret;
}

std::optional<Bytes> AskpassTicket::withdraw() {
  std::lock_guard guard(lock_);
  auto secret = std::move(secret_);
  secret_.reset();
  child_.reset();
  return secret;
}

void AskpassTicket::clear() {
  std::lock_guard guard(lock_);
  dropSecret();
  child_.reset();
}

std::optional<Bytes> LocalIPC::requestPassword(int32_t menuPID) {
  int error = 0;
  int s = connectedSocket(socketPath(LocalRole::menu, menuPID), error);
  if (s < 0) return std::nullopt;
  std::optional<Bytes> result;
  Bytes nonce(kNonceSize);
  if (receiveExactly(s, nonce)) {
    auto peer = verified(s, {LocalRole::menu});
    if (peer && peer->pid == menuPID && writeAll(nonce, s)) {
      shutdown(s, SHUT_WR);
      Bytes answer(kMaxPassword + 1);
      ssize_t n = recv(s, answer.data(), answer.size(), MSG_WAITALL);
      if (n >= 1 && static_cast<size_t>(n) <= kMaxPassword) {
        answer.resize(static_cast<size_t>(n));
        result = std::move(answer);
      } else {
        wipe(answer);
      }
    }
  }
  close(s);
  return result;
}

// The menu's half of the exchange: the input must be the nonce alone, from the same askpass
// process that the first check found, whose parent is the armed ssh child.
void LocalIPC::answerAskpass(int socket, const Bytes& input, const Bytes& nonce, const Verified& first) {
  if (role_ != LocalRole::menu) return;
  if (input != nonce) return;
  auto second = verified(socket, {LocalRole::askpass});
  if (!second || !(second->process == first.process)) return;
  auto parent = PlatformService<ExecutableIdentity>::get()->parentOf(first.pid);
  if (!parent) return;
  auto secret = recoveryTicket_.take(*parent);
  if (!secret) return;
  writeAll(*secret, socket);
  wipe(*secret);
}

}  // namespace vx
