#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/ProcFSInternal.hpp"
#include "Platform/LocalSockets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // missing from older headers; the kernel has it
#endif

namespace vx {
namespace {

using namespace procfs;

// The address as every process of the channel builds it: a 104-byte path field holding the
// path and its NUL, passed with the length 106 (the family's two bytes and the path field),
// so that all agree on which paths fit.
constexpr socklen_t kAddressLength = 106;
static_assert(sizeof(sockaddr_un) >= kAddressLength);

bool addressOf(const std::string& path, sockaddr_un& address) {
  if (path.empty() || path.size() > LocalSockets::kMaxPath) return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// With credentials passed, every chunk of bytes read names the process that wrote it, and
// the kernel never joins the bytes of two writers in one read. Set on listening sockets
// (their connections inherit it, and bytes written before the accept carry credentials
// anyway) and on connecting ones before they connect.
bool passCredentials(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// The pidfd pins the peer: while it has not exited its pid cannot be reused, so what is
// read between two liveness checks is that peer's. Without a pidfd the start time, read
// before and after, stands in.
std::optional<PeerProcess> peerOf(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred || cred.pid < 1)
    return std::nullopt;
  PeerProcess result;
  result.uid = cred.uid;
  int pidfd = -1;
  length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd && pidfd >= 0) {
    struct stat st {};
    auto pid = pidOfPidfd(pidfd);
    bool ok = pid && *pid == cred.pid && fstat(pidfd, &st) == 0 && pidfdAlive(pidfd);
    if (ok) {
      result.pid = *pid;
      result.instance = st.st_ino;
      result.identity = intactIdentity(*pid);
      ok = pidfdAlive(pidfd);
    }
    ::close(pidfd);
    if (!ok) return std::nullopt;
    return result;
  }
  auto before = statField(cred.pid, 22);
  if (!before) return std::nullopt;
  result.pid = cred.pid;
  result.instance = *before;
  result.identity = intactIdentity(cred.pid);
  if (statField(cred.pid, 22) != before) return std::nullopt;
  return result;
}

class LocalConnectionLinux final : public LocalConnection, public std::enable_shared_from_this<LocalConnectionLinux> {
 public:
  // Takes the descriptor, non-blocking and close-on-exec.
  explicit LocalConnectionLinux(int fd) : fd_(fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) speaker_ = cred.pid;
  }
  ~LocalConnectionLinux() override { close(); }

  void start(QueueRef queue, std::function<void()> onEvent) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || source_) return;
    // An edge-triggered set of the one socket stands for it in the read source, so that room
    // to write wakes the owner as well as bytes to read.
    int set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    if (set < 0 || epoll_ctl(set, EPOLL_CTL_ADD, fd_, &ev) != 0) {
      if (set >= 0) ::close(set);
      failed_ = true;
      queue->async(onEvent);
      return;
    }
    const int fd = fd_;
    fd_ = -1;  // the source's cancel handler closes it from now on
    live_ = fd;
    source_ = ReadSource::make(
        set, queue,
        [set, onEvent] {
          epoll_event events[4];
          while (epoll_wait(set, events, 4, 0) > 0) {
          }
          onEvent();
        },
        [fd, set] {
          ::close(fd);
          ::close(set);
        });
    queue->async(onEvent);
  }

  LocalIO read(std::span<uint8_t> into) override {
    const int fd = descriptor();
    if (fd < 0 || into.empty()) return {LocalIOStatus::failed, 0};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    for (;;) {
      iovec io{into.data(), into.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {errno == EAGAIN || errno == EWOULDBLOCK ? LocalIOStatus::waiting : LocalIOStatus::failed, 0};
      std::optional<int32_t> writer;
      bool passedDescriptors = (message.msg_flags & MSG_CTRUNC) != 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          writer = cred.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
          // Descriptors nobody asked for: closed, and the connection with them.
          passedDescriptors = true;
          const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (passed >= 0) ::close(passed);
          }
        }
      }
      if (passedDescriptors) return {LocalIOStatus::failed, 0};
      if (n == 0) return {LocalIOStatus::ended, 0};
      // Bytes of any process but the one that connected (or listened) end the connection.
      if (!writer || *writer != speaker_ || speaker_ < 1) return {LocalIOStatus::failed, 0};
      return {LocalIOStatus::moved, static_cast<size_t>(n)};
    }
  }

  LocalIO write(ByteSpan bytes) override {
    const int fd = descriptor();
    if (fd < 0) return {LocalIOStatus::failed, 0};
    if (bytes.empty()) return {LocalIOStatus::moved, 0};
    for (;;) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) return {LocalIOStatus::moved, static_cast<size_t>(n)};
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {LocalIOStatus::waiting, 0};
      return {LocalIOStatus::failed, 0};
    }
  }

  void shutdownWrite() override {
    const int fd = descriptor();
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
  }

  std::optional<PeerProcess> peer() override {
    const int fd = descriptor();
    if (fd < 0) return std::nullopt;
    return peerOf(fd);
  }

  void close() override {
    ReadSourceRef source;
    {
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      live_ = -1;
      source = std::move(source_);
    }
    if (source) source->cancel();
  }

 private:
  int descriptor() {
    std::lock_guard lock(mutex_);
    if (failed_) return -1;
    return fd_ >= 0 ? fd_ : live_;
  }

  std::mutex mutex_;
  int fd_ = -1;    // owned here until started
  int live_ = -1;  // owned by the source once started
  bool failed_ = false;
  int32_t speaker_ = 0;
  ReadSourceRef source_;
};

class LocalListenerLinux final : public LocalListener {
 public:
  explicit LocalListenerLinux(int fd) : fd_(fd) {}
  ~LocalListenerLinux() override { cancel(); }

  void start(QueueRef queue, std::function<void(LocalConnectionRef)> onConnection) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || source_) return;
    const int fd = fd_;
    source_ = ReadSource::make(
        fd, queue,
        [fd, onConnection] {
          // Everything waiting, so that one readable event serves a burst.
          for (;;) {
            int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted < 0 && errno == EINTR) continue;
            if (accepted < 0) return;
            onConnection(std::make_shared<LocalConnectionLinux>(accepted));
          }
        },
        [fd] { ::close(fd); });
    fd_ = -1;
  }

  void cancel() override {
    ReadSourceRef source;
    {
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      source = std::move(source_);
    }
    if (source) source->cancel();
  }

 private:
  std::mutex mutex_;
  int fd_;
  ReadSourceRef source_;
};

class LocalSocketsLinux final : public LocalSockets {
 public:
  uint32_t effectiveUser() override { return geteuid(); }
  int32_t ownProcess() override { return static_cast<int32_t>(getpid()); }

  bool privateFolder(const std::string& path) override {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return st.st_uid == geteuid() && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
  }

  LocalListenerRef listen(const std::string& path, int backlog) override {
    sockaddr_un address;
    if (!addressOf(path, address)) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    if (!passCredentials(fd) || bind(fd, reinterpret_cast<const sockaddr*>(&address), kAddressLength) != 0 ||
        ::listen(fd, backlog) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<LocalListenerLinux>(fd);
  }

  LocalConnectOutcome connect(const std::string& path) override {
    sockaddr_un address;
    if (!addressOf(path, address)) return {};
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {};
    if (!passCredentials(fd)) {
      ::close(fd);
      return {};
    }
    int result;
    do {
      result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), kAddressLength);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const bool refused = errno == ECONNREFUSED;
      ::close(fd);
      return {nullptr, refused};
    }
    return {std::make_shared<LocalConnectionLinux>(fd), false};
  }

  void removeFile(const std::string& path) override { unlink(path.c_str()); }

  bool processGone(int32_t pid) override { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }
};

}  // namespace

std::shared_ptr<LocalSockets> makeLinuxLocalSockets() { return std::make_shared<LocalSocketsLinux>(); }

}  // namespace vx
