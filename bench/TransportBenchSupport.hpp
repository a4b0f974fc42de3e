// What the transport benchmarks share: the baselines written in plain C over OpenSSL and
// POSIX sockets (blocking TLS-PSK with the session transport's parameters, and raw TCP),
// a host and a viewer end of the framed connection over loopback, and figures of a run.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

using namespace vx;

// Same identity text as c_identity, and kKey holds the same bytes as c_key, so the framed
// connection and the plain C baselines present identical credentials. Change both pairs together.
inline const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const Bytes kKey(32, 0xA1);

// ---- Plain C: the baselines ------------------------------------------------------------

static const char c_identity[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
static const unsigned char c_key[32] = {0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1,
                                        0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1,
                                        0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1};

// Returns the key's length, or 0 when there is no key for this peer, on which OpenSSL fails the
// handshake.
static inline unsigned c_server_psk(SSL* ssl, const char* identity, unsigned char* psk, unsigned max) {
  (void)ssl;
  // The null test must come before strcmp, and the size test before the copy into a buffer OpenSSL
  // owns.
  if (!identity || strcmp(identity, c_identity) != 0 || max < sizeof c_key) return 0;
  memcpy(psk, c_key, sizeof c_key);
  return sizeof c_key;
}

static inline unsigned c_client_psk(SSL* ssl, const char* hint, char* identity, unsigned max_identity, unsigned char* psk,
                             unsigned max_psk) {
  (void)ssl;
  (void)hint;
  // sizeof counts the terminating zero, 37 bytes for 36 characters. OpenSSL reads the identity as
  // a C string, so that zero has to be copied too.
  if (max_identity < sizeof c_identity || max_psk < sizeof c_key) return 0;
  memcpy(identity, c_identity, sizeof c_identity);
  memcpy(psk, c_key, sizeof c_key);
  return sizeof c_key;
}

// TLS 1.2, PSK-AES128-GCM-SHA256 and nothing else, as the session transport asks.
static inline SSL_CTX* c_psk_context(int server) {
  // The caller owns the context and frees it.
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Minimum and maximum together pin the version. TLS 1.3 takes its suites from a separate
  // setting, so the cipher list below would not restrict it.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  // With neither cached sessions nor tickets, no connection can resume an earlier one, and each
  // pays for a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_set_psk_server_callback(ctx, c_server_psk);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, c_client_psk);
  }
  return ctx;
}

// Turns off Nagle's algorithm, which could hold a small write back until earlier data is
// acknowledged and so distort latency figures.
static inline void c_no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A blocking listener on a loopback port of the system's choice.
static inline int c_listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a;
  // Leaves sin_port at zero, which makes bind pick a free port. getsockname can report the choice
  // only after bind.
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  // The kernel completes connections into this backlog, so a client's connect can return before
  // c_accept is called.
  listen(fd, 512);
  socklen_t length = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &length);
  *port = ntohs(a.sin_port);
  return fd;
}

static inline int c_accept(int listener) {
  int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  if (fd >= 0) c_no_delay(fd);
  return fd;
}

static inline int c_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On failure the socket is closed here, so a caller that gets -1 has nothing to release.
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  c_no_delay(fd);
  return fd;
}

static inline int c_tcp_write_all(int fd, const void* data, size_t size) {
  const char* p = (const char*)data;
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

static inline int c_tcp_read_all(int fd, void* data, size_t size) {
  char* p = (char*)data;
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    // Zero means the peer closed its side. Closing before size bytes have arrived therefore counts
    // as failure, and the buffer may be partly filled.
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

static inline int c_tls_write_all(SSL* ssl, const void* data, size_t size) {
  size_t written = 0;
  while (size > 0) {
    if (SSL_write_ex(ssl, data, size, &written) != 1) return -1;
    data = (const char*)data + written;
    size -= written;
  }
  return 0;
}

static inline int c_tls_read_all(SSL* ssl, void* data, size_t size) {
  size_t got = 0;
  while (size > 0) {
    // By default one call yields at most one record, 16 KiB of plaintext, so reading 1 MiB takes
    // at least 64 passes.
    if (SSL_read_ex(ssl, data, size, &got) != 1) return -1;
    data = (char*)data + got;
    size -= got;
  }
  return 0;
}

// Blocks until the client has done its part, so c_tls_connect for the same connection must run on
// another thread. SSL_free does not close a descriptor given by SSL_set_fd; the caller closes fd
// on success and failure alike.
static inline SSL* c_tls_accept(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return NULL;
  }
  return ssl;
}

static inline SSL* c_tls_connect(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return NULL;
  }
  return ssl;
}

static inline double c_seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// The monotonic clock is unaffected by changes to the wall time. Its origin is arbitrary, so only
// differences mean anything.
static inline double c_now_us(void) { return c_seconds(CLOCK_MONOTONIC) * 1e6; }

// CPU time of the whole process: both ends of every connection and all their threads.
static inline double c_process_cpu_seconds(void) { return c_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// ---- Figures -----------------------------------------------------------------------------

// Times in microseconds.
struct Samples {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void add(const Samples& other) { values.insert(values.end(), other.values.begin(), other.values.end()); }
  double at(double fraction) const {
    if (values.empty()) return 0;
    // Sorts a copy, keeping values in the order they were added. Each call pays for a full sort,
    // so keep it out of timed loops.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // With 200 samples, 0.99 gives index 198; a fraction of 1 would give 200 and is clamped to
    // 199. The median of four samples is the third smallest, not an average.
    size_t i = std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())));
    return sorted[i];
  }
  double median() const { return at(0.5); }
  double p99() const { return at(0.99); }
};

// Progress that a benchmark thread waits on.
struct Progress {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
  int64_t bytes = 0;
  bool ready = false;
  bool closed = false;
  void add(int64_t n, int64_t b) {
    std::lock_guard lock(mutex);
    count += n;
    bytes += b;
    cv.notify_all();
  }
  // Takes a pointer to member, so one method raises either ready or closed.
  void set(bool Progress::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    cv.notify_all();
  }
  // Reads both under one lock, so the count and bytes belong to the same moment.
  std::pair<int64_t, int64_t> now() {
    std::lock_guard lock(mutex);
    return {count, bytes};
  }
  template <class F>
  bool waitUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held: it must read the fields directly, as calling now()
    // or add() would deadlock. The result is false if the time runs out with the predicate still
    // unmet.
    return cv.wait_for(lock, timeout, [&] { return done(*this); });
  }
  // Until the next progress, or a millisecond at most.
  void waitBriefly() {
    std::unique_lock lock(mutex);
    // There is no predicate, so a wake proves nothing and the caller must check again. Progress
    // made just before the wait goes unnoticed, which the timeout bounds.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
};

// ---- The framed connection over loopback ------------------------------------------------

// A listener whose every connection becomes a framed host end on one queue (as the host
// puts all its sessions on its main queue).
struct FramedHost {
  QueueRef queue;
  ListenerRef listener;
  std::mutex mutex;
  std::vector<std::shared_ptr<FramedConnection>> ends;
  std::function<void(const std::shared_ptr<FramedConnection>&)> configure;  // before start
  Progress listening;

  explicit FramedHost(QueueRef q, std::function<void(const std::shared_ptr<FramedConnection>&)> setup = {})
      : queue(std::move(q)), configure(std::move(setup)) {
    auto net = PlatformService<NetTransport>::get();
    listener = net->listen(0, vxTLSParameters({{kId, kKey}}));
    listener->setStateHandler([this](ListenerState s, std::optional<NetError>) {
      if (s == ListenerState::ready) listening.set(&Progress::ready);
    });
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      auto end = FramedConnection::make(c, queue, ConnectionSide::host, {{kId, kKey}});
      // Runs before the end starts, so its callbacks are in place for the first event.
      if (configure) configure(end);
      {
        std::lock_guard lock(mutex);
        ends.push_back(end);
      }
      end->start();
    });
    listener->start(queue);
    listening.waitUntil([](Progress& p) { return p.ready; });
  }
  uint16_t port() const { return listener->port(); }
  ~FramedHost() {
    listener->cancel();
    std::vector<std::shared_ptr<FramedConnection>> all;
    {
      std::lock_guard lock(mutex);
      // Takes the list out under the lock and closes the ends after releasing it, so close never
      // runs with the mutex held.
      all.swap(ends);
    }
    for (auto& e : all) e->close("bench over");
    // On a serial queue this returns once earlier work has run. The handlers capture this, so the
    // members must outlive them. Don't destroy the host from its own queue.
    queue->sync([] {});
  }
};

// The connection comes back unstarted, so the caller can set its callbacks before calling start.
inline std::shared_ptr<FramedConnection> framedViewer(uint16_t port, QueueRef queue) {
  auto c = PlatformService<NetTransport>::get()->connect("127.0.0.1", port, vxTLSParameters({{kId, kKey}}));
  return FramedConnection::make(c, std::move(queue), ConnectionSide::viewer, {{kId, kKey}});
}

// One host end and one viewer end, ready and past the viewer's hello.
struct FramedPair {
  // Separate queues let the two ends work in parallel.
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  QueueRef viewerQueue = DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive);
  Progress atHost, atViewer;
  // May be left empty. They are read without a lock, so set them while no message is on its way to
  // that end.
  std::function<void(Msg, ByteSpan)> hostHandler, viewerHandler;  // after counting
  std::unique_ptr<FramedHost> listener;
  std::shared_ptr<FramedConnection> host, viewer;

  FramedPair() {
    listener = std::make_unique<FramedHost>(hostQueue, [this](const std::shared_ptr<FramedConnection>& end) {
      // Set before atHost becomes ready, which the constructor waits for. A further connection to
      // this listener would replace it.
      host = end;
      end->onReady = [this] { atHost.set(&Progress::ready); };
      end->onMessage = [this](Msg kind, ByteSpan payload) {
        // Counted before the handler runs, so a thread waiting on the count can wake while the
        // handler for that message is still working.
        atHost.add(1, int64_t(payload.size()));
        if (hostHandler) hostHandler(kind, payload);
      };
    });
    viewer = framedViewer(listener->port(), viewerQueue);
    viewer->onReady = [this] { atViewer.set(&Progress::ready); };
    viewer->onMessage = [this](Msg kind, ByteSpan payload) {
      atViewer.add(1, int64_t(payload.size()));
      if (viewerHandler) viewerHandler(kind, payload);
    };
    viewer->start();
    atViewer.waitUntil([](Progress& p) { return p.ready; });
    atHost.waitUntil([](Progress& p) { return p.ready; });
    viewer->send(Msg::hello, Bytes{'{', '}'});
    // atHost.count is already 1 when construction ends, so measure later traffic as a difference
    // from now().
    atHost.waitUntil([](Progress& p) { return p.count == 1; });
  }
  ~FramedPair() {
    viewer->close("bench over");
    host->close("bench over");
    listener.reset();
    // The callbacks use atHost, atViewer and the handlers through this, so both queues are drained
    // before those members go.
    hostQueue->sync([] {});
    viewerQueue->sync([] {});
  }
};

// A video frame's worth of bytes that no cipher would mistake for zeros.
inline Bytes frameBytes(size_t size) {
  Bytes f(size);
  // 131 is odd, so the product runs through all 256 byte values before repeating; the shift adds
  // one every 4096 bytes, so neighbouring blocks differ. Bytes 0, 1 and 2 are 0, 131 and 6, and
  // byte 4096 is 1.
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 131 + (i >> 12));
  return f;
}

}  // namespace bench
