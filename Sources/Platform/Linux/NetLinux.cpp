// The Linux transport: nonblocking TCP sockets under OpenSSL, on the dispatch layer.
//
// Each socket is watched by the dispatch layer's own event set, asked for reading or writing
// whenever an attempt would block: the TLS layer tries until then, so no change goes unseen
// and no set of its own is made per socket.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/NetTLS.hpp"

#include "Foundation/VXLog.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace vx {
namespace {

// AF41: the class of interactive video.
constexpr int kInteractiveVideoTOS = 0x88;

std::string describe(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string out = std::string("[") + text;
    char name[IF_NAMESIZE] = "";
    if (in6->sin6_scope_id != 0 && if_indextoname(in6->sin6_scope_id, name)) out += std::string("%") + name;
    return out + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "unknown";
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

std::string readSysNet(const std::string& interface, const char* file) {
  std::ifstream in("/sys/class/net/" + interface + "/" + file);
  std::string value;
  std::getline(in, value);
  return value;
}

bool isWireless(const std::string& interface) {
  std::ifstream probe("/sys/class/net/" + interface + "/wireless");
  return probe.good() || interface.rfind("wl", 0) == 0;
}

// The interface that holds the socket's local address.
std::optional<NetPath> pathOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  sockaddr_in mapped{};
  const sockaddr* wanted = reinterpret_cast<sockaddr*>(&local);
  if (local.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      mapped.sin_family = AF_INET;
      std::memcpy(&mapped.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
      wanted = reinterpret_cast<sockaddr*>(&mapped);
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  NetPath path;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && sameAddress(i->ifa_addr, wanted)) {
      path.interfaceName = i->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  if (!path.interfaceName.empty()) {
    path.wireless = isWireless(path.interfaceName);
    path.wiredEthernet = !path.wireless && readSysNet(path.interfaceName, "type") == "1";
  }
  return path;
}

// What a socket needs of its connection's parameters: not the keys, which stay with the
// TLS context alone rather than being copied into every connection.
struct SocketOptions {
  bool noDelay = false;
  bool keepAlive = false;
  int keepAliveIdleSeconds = 0;
  ServiceClass serviceClass = ServiceClass::bestEffort;
  bool prohibitWireless = false;

  static SocketOptions of(const ConnectionParameters& p) {
    return {p.noDelay, p.keepAlive, p.keepAliveIdleSeconds, p.serviceClass, p.prohibitWireless};
  }
};

void applyOptions(int fd, int family, const SocketOptions& p) {
  int on = 1;
  if (p.noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (p.keepAlive) {
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (p.keepAliveIdleSeconds > 0) {
      int idle = p.keepAliveIdleSeconds;
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    }
  }
  if (p.serviceClass == ServiceClass::interactiveVideo) {
    int tos = kInteractiveVideoTOS;
    if (family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
    // Also for IPv4 peers of a dual-stack socket.
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
}

bool meansNoRoute(int code) {
  return code == ENETUNREACH || code == EHOSTUNREACH || code == ENETDOWN || code == EADDRNOTAVAIL;
}

// A TCP stream: connected here from a host and port, or accepted by a listener.
class SocketCarrier final : public Carrier, public std::enable_shared_from_this<SocketCarrier> {
 public:
  SocketCarrier(std::string host, uint16_t port, SocketOptions options)
      : host_(std::move(host)), port_(port), options_(options) {
    endpoint_ = host_ + ":" + std::to_string(port_);
  }
  // An accepted socket; its options are set once it starts, on its own queue rather than
  // the listener's, and its peer is described when asked.
  SocketCarrier(int fd, const sockaddr_storage& peer, SocketOptions options)
      : options_(options), fd_(fd), accepted_(true), connected_(true), peer_(peer) {}
  ~SocketCarrier() override { close(); }

  void start(QueueRef queue, CarrierEvents events) override {
    queue_ = std::move(queue);
    events_ = std::move(events);
    if (accepted_) {
      {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) applyOptions(fd_, peer_.ss_family, options_);
      }
      // Connected already: the TLS layer starts at once, on this queue.
      if (watch() && !closed_) events_.connected();
      return;
    }
    resolve();
  }

  CarrierIO read(uint8_t* data, size_t size) override {
    // A read that came back short emptied the socket: until something is heard to arrive
    // after it began, another would only block.
    const uint64_t heard = arrivals_.load();
    if (heard == drainedAt_) {
      ask(IOSource::readable);
      return CarrierIO::blocked();
    }
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        if (static_cast<size_t>(n) < size) drainedAt_ = heard;
        return CarrierIO::moved(static_cast<size_t>(n));
      }
      if (n == 0) return CarrierIO::ended();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ask(IOSource::readable);
        return CarrierIO::blocked();
      }
      return CarrierIO::failed(netErrorFromErrno(errno));
    }
  }

  CarrierIO write(const uint8_t* data, size_t size) override {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) return CarrierIO::moved(static_cast<size_t>(n));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ask(IOSource::writable);
        return CarrierIO::blocked();
      }
      return CarrierIO::failed(netErrorFromErrno(n < 0 ? errno : EPIPE));
    }
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (source_) {
      // The descriptor closes on the queue, once the source can no longer touch it.
      source_->cancel();
      source_.reset();
      fd_ = -1;
      return;
    }
    closeDescriptors();
  }

  std::string remoteEndpoint() const override {
    std::lock_guard lock(mutex_);
    if (accepted_ && endpoint_.empty()) endpoint_ = describe(reinterpret_cast<const sockaddr*>(&peer_));
    return endpoint_;
  }

  std::optional<NetPath> path() const override {
    std::lock_guard lock(mutex_);
    if (!connected_ || fd_ < 0) return std::nullopt;
    return pathOf(fd_);
  }

  bool takeArrival() override {
    const uint64_t heard = arrivals_.load();
    const bool any = heard != lookedAt_;
    lookedAt_ = heard;
    return any;
  }

 private:
  void closeDescriptors() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Asks to hear when the socket can go on the way that has just blocked; any thread.
  void ask(uint32_t interests) {
    std::lock_guard lock(mutex_);
    if (source_) source_->arm(interests);
  }

  // Starts the source, asking for nothing yet; false once closed.
  bool watch() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const int fd = fd_;
    source_ = IOSource::make(
        fd, queue_,
        [weak = weak_from_this()](uint32_t) {
          if (auto self = weak.lock()) self->readiness();
        },
        [fd] { ::close(fd); },
        [weak = weak_from_this()](uint32_t what) {
          if (!(what & IOSource::readable)) return;
          if (auto self = weak.lock()) self->arrivals_.fetch_add(1);
        });
    return true;
  }

  void readiness() {
    if (closed_) return;
    if (connected_) {
      events_.io();
      return;
    }
    connectSettled();
  }

  // The attempt in progress has an outcome (asked for writability, or polled writable).
  void connectSettled() {
    int code = 0;
    socklen_t length = sizeof code;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &length);
    if (code != 0) {
      attemptFailed(code);
      return;
    }
    connectedNow();
  }

  void resolve() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port_);
    if (getaddrinfo(host_.c_str(), service.c_str(), &hints, &found) == 0) {
      takeAddresses(found);
      freeaddrinfo(found);
      // A numeric address needs no lookup: on at once, on this queue.
      connectNext();
      return;
    }
    // Name lookups block; they run off the connection's queue.
    DispatchQueue::global(QoS::userInitiated)->async([weak = weak_from_this(), host = host_, service] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
      addrinfo* found = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      auto self = weak.lock();
      if (!self) {
        if (rc == 0) freeaddrinfo(found);
        return;
      }
      if (rc == 0) {
        self->takeAddresses(found);
        freeaddrinfo(found);
      }
      self->queue_->async([weak, rc] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (rc != 0) {
          self->events_.waiting(NetError{rc, gai_strerror(rc)});
          return;
        }
        self->connectNext();
      });
    });
  }

  void takeAddresses(addrinfo* found) {
    std::lock_guard lock(mutex_);
    for (addrinfo* a = found; a; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      addresses_.push_back({s, a->ai_addrlen});
    }
  }

  void connectNext() {
    if (closed_) return;
    for (;;) {
      std::pair<sockaddr_storage, socklen_t> next;
      {
        std::lock_guard lock(mutex_);
        if (addresses_.empty()) break;
        next = addresses_.front();
        addresses_.erase(addresses_.begin());
      }
      auto* address = reinterpret_cast<sockaddr*>(&next.first);
      int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError_ = errno;
        continue;
      }
      applyOptions(fd, address->sa_family, options_);
      int rc = ::connect(fd, address, next.second);
      if (rc != 0 && errno != EINPROGRESS) {
        lastError_ = errno;
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        endpoint_ = describe(address);
      }
      if (!watch()) return;
      if (rc == 0) {
        connectedNow();
        return;
      }
      // Over loopback the handshake is often complete by now: no wait for the event then.
      pollfd probe{fd, POLLOUT, 0};
      if (::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLOUT | POLLERR | POLLHUP))) {
        connectSettled();
        return;
      }
      ask(IOSource::writable);
      return;
    }
    int code = lastError_ ? lastError_ : EHOSTUNREACH;
    NetError error = netErrorFromErrno(code);
    if (meansNoRoute(code)) {
      events_.waiting(error);
    } else {
      events_.failed(error);
    }
  }

  void attemptFailed(int code) {
    lastError_ = code;
    dropSocket();
    connectNext();
  }

  // Gives up the socket of a failed attempt (the source closes it on the queue).
  void dropSocket() {
    std::lock_guard lock(mutex_);
    if (source_) {
      source_->cancel();
      source_.reset();
    } else {
      closeDescriptors();
    }
    fd_ = -1;
  }

  void connectedNow() {
    if (options_.prohibitWireless) {
      auto p = pathOf(fd_);
      if (p && p->wireless) {
        attemptFailed(ENETUNREACH);
        return;
      }
    }
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
    }
    events_.connected();
  }

  std::string host_;
  uint16_t port_ = 0;
  SocketOptions options_;
  QueueRef queue_;
  CarrierEvents events_;
  int lastError_ = 0;

  mutable std::mutex mutex_;
  int fd_ = -1;
  bool accepted_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> arrivals_{0};  // readability heard of so far
  // Under the TLS connection's pump: arrivals_ at the last takeArrival (none yet: counts as
  // heard), and before the read that emptied the socket.
  uint64_t lookedAt_ = UINT64_MAX;
  uint64_t drainedAt_ = UINT64_MAX;
  bool connected_ = false;
  mutable std::string endpoint_;
  sockaddr_storage peer_{};  // of an accepted socket
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses_;
  IOSourceRef source_;
};

class SocketListener final : public NetListener, public std::enable_shared_from_this<SocketListener> {
 public:
  SocketListener(uint16_t port, const ConnectionParameters& parameters)
      : requestedPort_(port), options_(SocketOptions::of(parameters)) {
    context_ = TLSContext::make(parameters, TLSSide::server);
  }
  ~SocketListener() override {
    if (resume_) resume_->cancel();
    if (source_) source_->cancel();
    else if (fd_ >= 0) ::close(fd_);
    if (reserve_ >= 0) ::close(reserve_);
  }

  void setStateHandler(StateHandler handler) override { handlers_.setStateHandler(std::move(handler)); }
  void setNewConnectionHandler(ConnectionHandler handler) override {
    handlers_.setNewConnectionHandler(std::move(handler));
  }

  void start(QueueRef queue) override {
    if (handlers_.claimQueue(queue)) queue->async([self = shared_from_this()] { self->open(); });
  }

  void cancel() override {
    auto queue = handlers_.beginCancel();
    if (!queue || !*queue) return;
    (*queue)->async([self = shared_from_this()] {
      if (self->resume_) self->resume_->cancel();
      self->resume_.reset();
      if (self->source_) {
        self->source_->cancel();
      } else if (self->fd_ >= 0) {
        ::close(self->fd_);  // paused: no source holds it
      }
      self->source_.reset();
      self->fd_ = -1;
      if (self->reserve_ >= 0) ::close(self->reserve_);
      self->reserve_ = -1;
      self->handlers_.finishCancel();
    });
  }

  uint16_t port() const override { return port_.load(); }

 private:
  void open() {
    if (handlers_.isCancelled()) return;
    if (!context_) {
      handlers_.report(ListenerState::failed, tlsParametersError());
      return;
    }
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool six = fd >= 0;
    if (!six) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      handlers_.report(ListenerState::failed, netErrorFromErrno(errno));
      return;
    }
    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (six) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(requestedPort_);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(requestedPort_);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 128) != 0) {
      NetError error = netErrorFromErrno(errno);
      ::close(fd);
      handlers_.report(ListenerState::failed, error);
      return;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = six ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    fd_ = fd;
    reserve_ = openReserve();
    watchListening();
    handlers_.report(ListenerState::ready, std::nullopt);
  }

  static int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  void watchListening() {
    // A paused source leaves the socket open: the listener takes it up again.
    auto closes = std::make_shared<bool>(true);
    closesOnCancel_ = closes;
    const int fd = fd_;
    source_ = ReadSource::make(
        fd, handlers_.queue(),
        [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->acceptAll();
        },
        [fd, closes] {
          if (*closes) ::close(fd);
        });
  }

  void acceptAll() {
    if (fd_ < 0 || !source_) return;
    for (;;) {
      // The reserve is back before the next accept: it is what refuses a peer once none is left.
      if (reserve_ < 0 && (reserve_ = openReserve()) < 0) {
        outOfDescriptors(errno);
        return;
      }
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Everything waiting was taken: the episode is over.
          if (failedAccepts_ > 0)
            vxLog("TLS listener accepting again after " + std::to_string(failedAccepts_) + " failed accepts");
          failedAccepts_ = 0;
          backOff_ = kFirstBackOff;
          return;
        }
        outOfDescriptors(errno);
        return;
      }
      auto carrier = std::make_shared<SocketCarrier>(fd, peer, options_);
      auto connection = TLSConnection::make(context_, carrier);
      pending_.admit(connection);
      handlers_.hand(connection);
    }
  }

  // Accepting failed (no descriptor left, most often): the connection stays queued in the
  // kernel, and the socket stays readable. Said once per episode; the listener makes room
  // and pauses instead of being woken again at once.
  void outOfDescriptors(int code) {
    if (failedAccepts_++ == 0)
      vxLog(std::string("TLS listener accept failed: ") + std::strerror(code) + "; pausing until descriptors free up");
    const bool shed = pending_.shedOldest();
    if (!shed && reserve_ >= 0 && (code == EMFILE || code == ENFILE)) {
      // Nothing unauthenticated to give up: the reserve takes the waiting peer, only to
      // close it, so that it hears no rather than nothing.
      ::close(reserve_);
      reserve_ = -1;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
      reserve_ = openReserve();
    }
    *closesOnCancel_ = false;
    source_->cancel();
    source_.reset();
    // Room comes back soon after a shed; otherwise it is up to others, and the pauses grow.
    const Nanos wait = shed ? kFirstBackOff : backOff_;
    if (!shed) backOff_ = std::min<Nanos>(backOff_ * 2, kLastBackOff);
    resume_ = handlers_.queue()->asyncAfterCancellable(wait, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->handlers_.isCancelled() || self->fd_ < 0 || self->source_) return;
      self->resume_.reset();
      self->watchListening();
    });
  }

  uint16_t requestedPort_;
  SocketOptions options_;
  std::shared_ptr<TLSContext> context_;
  std::atomic<uint16_t> port_{0};

  ListenerHandlers handlers_;

  static constexpr Nanos kFirstBackOff = std::chrono::milliseconds(10);
  static constexpr Nanos kLastBackOff = std::chrono::seconds(1);
  PendingHandshakes pending_;

  // On the queue.
  int fd_ = -1;
  int reserve_ = -1;  // a descriptor kept free for when the others run out
  ReadSourceRef source_;
  std::shared_ptr<bool> closesOnCancel_;
  WorkItemRef resume_;
  uint64_t failedAccepts_ = 0;  // in this episode
  Nanos backOff_ = kFirstBackOff;
};

class LinuxTransport final : public NetTransport {
 public:
  ConnectionRef connect(const std::string& host, uint16_t port, const ConnectionParameters& parameters) override {
    auto carrier = std::make_shared<SocketCarrier>(host, port, SocketOptions::of(parameters));
    return TLSConnection::make(TLSContext::shared(parameters, TLSSide::client), carrier);
  }
  ListenerRef listen(uint16_t port, const ConnectionParameters& parameters) override {
    return std::make_shared<SocketListener>(port, parameters);
  }
};

}  // namespace

std::shared_ptr<NetTransport> makeLinuxNetTransport() { return std::make_shared<LinuxTransport>(); }

}  // namespace vx
