#include "VXShared/LocalIPC.hpp"

#include "VXShared/LocalIPCSocket.hpp"
#include "VXShared/Pairing.hpp"
#include "VXShared/SigningIdentity.hpp"
#include "Foundation/VXLog.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vx {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kMaxMessage = 8192;
constexpr size_t kMaxHostKeys = 98304;
constexpr size_t kChunk = 1024;
constexpr int kBacklog = 16;

std::shared_ptr<ExecutableIdentity> identityService() { return PlatformService<ExecutableIdentity>::get(); }

// Endpoints whose socket file goes at normal process exit.
std::mutex& exitMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<LocalIPC>>& exitList() {
  static auto* list = new std::vector<std::weak_ptr<LocalIPC>>;  // outlives other statics at exit
  return *list;
}

}  // namespace

namespace localipc {

void applySocketSettings(int socket) {
  fcntl(socket, F_SETFD, fcntl(socket, F_GETFD) | FD_CLOEXEC);
  int flags = fcntl(socket, F_GETFL);
  if (flags >= 0) fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  timeval second{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  // Linux has no per-socket switch for SIGPIPE: every write passes MSG_NOSIGNAL instead.
}

std::optional<SocketAddress> socketAddress(const std::string& path) {
  if (path.size() > kMaxSocketPath) return std::nullopt;
  SocketAddress a;
  a.storage.sun_family = AF_UNIX;
  std::memcpy(a.storage.sun_path, path.data(), path.size());
  return a;
}

int connectedSocket(const std::string& path, int& error) {
  error = 0;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return error = errno, -1;
  applySocketSettings(s);
  auto address = socketAddress(path);
  if (!address) return close(s), error = ENAMETOOLONG, -1;
  if (connect(s, address->sockaddr(), SocketAddress::kLength) != 0) return error = errno, close(s), -1;
  return s;
}

bool receiveExactly(int socket, std::span<uint8_t> out) {
  ssize_t n = recv(socket, out.data(), out.size(), MSG_WAITALL);
  return n == static_cast<ssize_t>(out.size());
}

}  // namespace localipc

using namespace localipc;

LocalIPC::LocalIPC(std::optional<LocalRole> role, std::string directory, int32_t pid, std::optional<std::string> team)
    : role_(role),
      directory_(std::move(directory)),
      pid_(pid),
      team_(std::move(team)),
      receiver_(DispatchQueue::makeSerial("tidewater.ipc.receive", QoS::defaultQoS)) {}

LocalIPC::~LocalIPC() {
  if (listener_) listener_->cancel();
}

const std::shared_ptr<LocalIPC>& LocalIPC::shared() {
  static const std::shared_ptr<LocalIPC> endpoint = [] {
    auto own = identityService()->own();
    std::optional<LocalRole> role = own ? localRoleWithIdentifier(own->identifier) : std::nullopt;
    return std::make_shared<LocalIPC>(role, "/tmp/tidewater.ipc." + std::to_string(geteuid()),
                                      static_cast<int32_t>(getpid()), SigningIdentity::team());
  }();
  return endpoint;
}

std::shared_ptr<LocalIPC> LocalIPC::makeForTest(std::optional<LocalRole> role, std::string directory, int32_t pid,
                                                std::optional<std::string> team) {
  return std::make_shared<LocalIPC>(role, std::move(directory), pid, std::move(team));
}

std::string LocalIPC::socketPath(LocalRole role, int32_t pid) const {
  return directory_ + "/" + std::string(toString(role)) + "." + std::to_string(pid);
}

std::string LocalIPC::listenerPathForTest() const { return role_ ? socketPath(*role_, pid_) : std::string(); }

bool LocalIPC::safeDirectory() const {
  if (mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(directory_.c_str(), &st) != 0) return false;
  return st.st_uid == geteuid() && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

bool LocalIPC::writeAll(ByteSpan bytes, int socket) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void LocalIPC::removeListenerFile() const {
  if (role_) unlink(socketPath(*role_, pid_).c_str());
}

std::optional<LocalIPC::Verified> LocalIPC::verified(int socket, const std::vector<LocalRole>& allowed) const {
  if (!team_) return std::nullopt;
  auto peer = identityService()->peer(socket);
  if (!peer || peer->uid != geteuid() || !peer->identity) return std::nullopt;
  for (LocalRole role : allowed) {
    if (peer->identity->identifier == localRoleIdentifier(role) && peer->identity->team == *team_)
      return Verified{role, peer->pid, *peer};
  }
  return std::nullopt;
}

void LocalIPC::observe(LocalChannel channel, Handler handler) {
  if (!role_ || receiver(channel) != *role_) return;
  handlers_[channel] = std::move(handler);
  if (listener_) return;
  if (!team_) return;
  if (!safeDirectory()) {
    vxLog("IPC directory unavailable");
    return;
  }
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) return;
  const std::string path = socketPath(*role_, pid_);
  unlink(path.c_str());
  auto address = socketAddress(path);
  if (!address || bind(listening, address->sockaddr(), SocketAddress::kLength) != 0 || listen(listening, kBacklog) != 0 ||
      fcntl(listening, F_SETFL, fcntl(listening, F_GETFL) | O_NONBLOCK) != 0) {
    close(listening);
    vxLog("Could not create the local IPC listener");
    return;
  }
  std::weak_ptr<LocalIPC> weak = weak_from_this();
  listener_ = ReadSource::make(
      listening, receiver_,
      [weak, listening] {
        if (auto self = weak.lock()) self->acceptOne(listening);
      },
      [listening, path] {
        close(listening);
        unlink(path.c_str());
      });
  std::lock_guard lock(exitMutex());
  static const bool hooked = [] {
    std::atexit([] {
      std::lock_guard lock(exitMutex());
      for (const auto& endpoint : exitList())
        if (auto strong = endpoint.lock()) strong->removeListenerFile();
    });
    return true;
  }();
  (void)hooked;
  exitList().push_back(weak);
}

void LocalIPC::acceptOne(int listening) {
  int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  receive(connection, *role_);
  close(connection);
}

void LocalIPC::receive(int socket, LocalRole role) {
  applySocketSettings(socket);
  auto first = verified(socket, {kLocalRoles.begin(), kLocalRoles.end()});
  if (!first) return;
  const Bytes nonce = VXPairing::nonce();
  if (nonce.size() != kNonceSize || !writeAll(nonce, socket)) return;

  // The input may carry keys or a password: it lives in one buffer, never moved by growth,
  // and is wiped on every way out.
  uint8_t chunk[kChunk];
  Bytes input;
  input.reserve(kNonceSize + kMaxHostKeys + kChunk);
  struct Wipe {
    Bytes& bytes;
    std::span<uint8_t> chunk;
    ~Wipe() {
      OPENSSL_cleanse(chunk.data(), chunk.size());
      if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  } wipe{input, chunk};
  for (;;) {
    ssize_t n = recv(socket, chunk, sizeof chunk, 0);
    if (n < 0) return;  // includes the 1-second time-out
    if (n == 0) break;
    input.insert(input.end(), chunk, chunk + n);
    if (input.size() > kNonceSize + kMaxHostKeys) break;
  }
  if (first->role == LocalRole::askpass) {
    answerAskpass(socket, input, nonce, *first);
    return;
  }
  if (input.size() > kNonceSize + kMaxHostKeys || input.size() < kNonceSize ||
      !std::equal(nonce.begin(), nonce.end(), input.begin()))
    return;
  auto second = verified(socket, {first->role});
  if (!second || !(second->process == first->process)) return;
  auto message = LocalMessage::fromBytes(ByteSpan(input).subspan(kNonceSize));
  if (!message) return;
  if (message->channel() != LocalChannel::hostKeys && input.size() > kNonceSize + kMaxMessage) return;
  if (!message->accepted(first->role, role, first->pid)) return;
  std::weak_ptr<LocalIPC> weak = weak_from_this();
  DispatchQueue::main()->async([weak, message = std::move(*message)] {
    auto self = weak.lock();
    if (!self) return;
    auto handler = self->handlers_.find(message.channel());
    if (handler != self->handlers_.end()) handler->second(message);
  });
  const uint8_t ack = 1;
  writeAll(ByteSpan(&ack, 1), socket);
}

bool LocalIPC::send(const LocalMessage& message, std::optional<int32_t> toPID) {
  if (!role_ || message.sender() != *role_) return false;
  if (message.needsTarget() && !toPID) return false;
  if (!message.valid(pid_) || !safeDirectory()) return false;
  auto json = message.encoded();
  if (!json) return false;
  const size_t limit = message.channel() == LocalChannel::hostKeys ? kMaxHostKeys : kMaxMessage;
  if (json->size() > limit) return false;
  const LocalRole target = receiver(message.channel());
  auto candidates = identityService()->processesWithIdentifier(localRoleIdentifier(target));
  if (candidates.empty()) return false;

  Bytes body = bytesOf(*json);
  OPENSSL_cleanse(json->data(), json->size());
  bool delivered = false;
  for (int32_t q : candidates) {
    if (q < 1 || q == pid_ || (toPID && q != *toPID)) continue;
    const std::string path = socketPath(target, q);
    int error = 0;
    int s = connectedSocket(path, error);
    if (s < 0) {
      if (error == ECONNREFUSED && kill(q, 0) != 0 && errno == ESRCH) unlink(path.c_str());
      continue;
    }
    Bytes out(kNonceSize);
    bool ok = receiveExactly(s, out);
    if (ok) {
      auto peer = verified(s, {target});
      ok = peer && peer->pid == q;
    }
    if (ok) {
      out.insert(out.end(), body.begin(), body.end());
      ok = writeAll(out, s);
      OPENSSL_cleanse(out.data(), out.size());
    }
    if (ok) {
      shutdown(s, SHUT_WR);
      uint8_t ack = 0;
      if (recv(s, &ack, 1, 0) == 1 && ack == 1) delivered = true;
    }
    close(s);
  }
  OPENSSL_cleanse(body.data(), body.size());
  return delivered;
}

}  // namespace vx
