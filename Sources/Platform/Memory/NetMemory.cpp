/*
 * Joins a client and a listener of one process through two byte pipes, with TLS running on top of
 * the carriers at either end. A client looks up its listener in the shared registry when it is
 * started, makes both pipes, hands the server end to the listener's queue and then reports itself
 * connected. From there a write queues a segment with an arrival time, and an io event is
 * scheduled on the reader's queue for that time; a read that frees room wakes a blocked writer the
 * same way. Carriers, pipes and registry each have their own mutex, and callbacks and wake-ups run
 * after these are released.
 */
#include "Platform/Memory/NetMemory.hpp"

#include "Platform/Linux/NetTLS.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

namespace vx {

class MemoryCarrier;
class MemoryListener;

// Shared by both carriers and by the link that tests hold, so the counters can still be read once
// both ends are gone.
struct MemoryPipe::State {
  struct Segment {
    Bytes bytes;
    size_t offset = 0;
    // Nanoseconds on the clock of Dispatch::nowNs().
    uint64_t at = 0;  // when it arrives
  };
  mutable std::mutex mutex;
  std::deque<Segment> segments;
  // The sum of unread bytes over all segments, including those not yet arrived. Whoever clears the
  // segments must set this to zero too, or the writer stays blocked by bytes that no longer exist.
  size_t waiting = 0;
  uint64_t written = 0;
  size_t capacity = kDefaultCapacity;
  Nanos delay{0};
  bool stalled = false;
  bool cut = false;
  bool reset = false;
  bool writerClosed = false;
  // When the end of the stream arrives; has meaning once writerClosed is set.
  uint64_t finAt = 0;
  bool readerClosed = false;
  // Set when a write found no room. It makes the next read that takes bytes wake the writer, and
  // spares the wake-up otherwise.
  bool writerBlocked = false;
  // Weak because the carriers own the pipes; strong references here would form a cycle.
  std::weak_ptr<MemoryCarrier> reader, writer;

  // Keeps arrivals in order when the delay shrinks. With a delay of 500, a write at 1000 arrives
  // at 1500; if the delay then drops to 0, a write at 1200 also gets 1500 while the first is
  // queued. An empty queue needs no such check, since bytes already read had arrived. The caller
  // holds the mutex.
  uint64_t arrival(uint64_t now) const {
    uint64_t at = now + static_cast<uint64_t>(delay.count());
    if (!segments.empty()) at = std::max(at, segments.back().at);
    return std::max(at, finAt);
  }
};

struct MemoryTransport::Registry {
  std::mutex mutex;
  std::map<uint16_t, std::weak_ptr<MemoryListener>> listeners;
  // Host names exactly as given to connect(); no other spelling of a host matches.
  std::set<std::string> unreachable;
  bool stallNewLinks = false;
  std::vector<MemoryLinkRef> links;
  uint16_t nextPort = 49152;
  int nextClient = 1;
};

namespace {

NetError resetError() { return netErrorFromErrno(ECONNRESET); }

}  // namespace

class MemoryCarrier final : public Carrier, public std::enable_shared_from_this<MemoryCarrier> {
 public:
  // A client end, linked when started.
  MemoryCarrier(std::shared_ptr<MemoryTransport::Registry> registry, std::string host, uint16_t port)
      : registry_(std::move(registry)), host_(std::move(host)), port_(port), endpoint_(host_ + ":" + std::to_string(port)) {}
  // A server end, already linked.
  MemoryCarrier(std::shared_ptr<MemoryPipe::State> in, std::shared_ptr<MemoryPipe::State> out, std::string endpoint)
      : endpoint_(std::move(endpoint)), in_(std::move(in)), out_(std::move(out)), accepted_(true) {}
  ~MemoryCarrier() override { close(); }

  // Schedules an io event on the carrier's queue.
  static void poke(const std::weak_ptr<MemoryCarrier>& weak, uint64_t at) {
    // The reference is weak here and in the scheduled event, so a delayed wake-up never keeps a
    // dropped carrier alive.
    auto carrier = weak.lock();
    if (!carrier) return;
    QueueRef queue;
    {
      std::lock_guard lock(carrier->mutex_);
      // An end that has not started has no queue yet, so its event is dropped.
      if (!carrier->started_ || carrier->closed_) return;
      queue = carrier->queue_;
    }
    auto fire = [weak] {
      if (auto c = weak.lock()) c->fire();
    };
    uint64_t now = Dispatch::nowNs();
    if (at > now) {
      queue->asyncAfter(Nanos(at - now), fire);
    } else {
      queue->async(fire);
    }
  }

  void start(QueueRef queue, CarrierEvents events) override {
    {
      std::lock_guard lock(mutex_);
      queue_ = queue;
      events_ = std::move(events);
      started_ = true;
    }
    // Queued, so that `connected`, `waiting` or `failed` is not called from inside start().
    // Dropping the carrier first cancels it.
    queue->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->begin();
    });
  }

  CarrierIO read(uint8_t* data, size_t size) override {
    auto& pipe = *in_;
    std::weak_ptr<MemoryCarrier> writer;
    size_t copied = 0;
    {
      std::lock_guard lock(pipe.mutex);
      if (pipe.reset) return CarrierIO::failed(resetError());
      uint64_t now = Dispatch::nowNs();
      if (!pipe.stalled && !pipe.cut) {
        // Takes whole or partial segments until the buffer is full or the next one is still in
        // flight. `offset` remembers how far a partly read segment got.
        while (copied < size && !pipe.segments.empty() && pipe.segments.front().at <= now) {
          auto& s = pipe.segments.front();
          size_t n = std::min(size - copied, s.bytes.size() - s.offset);
          std::memcpy(data + copied, s.bytes.data() + s.offset, n);
          copied += n;
          s.offset += n;
          if (s.offset == s.bytes.size()) pipe.segments.pop_front();
        }
      }
      if (copied == 0) {
        // The end is reported only when each byte before it was read and its own arrival time has
        // come. A stalled or cut pipe hides it, so the reader just sees nothing to read.
        if (!pipe.stalled && !pipe.cut && pipe.segments.empty() && pipe.writerClosed && pipe.finAt <= now) {
          return CarrierIO::ended();
        }
        return CarrierIO::blocked();
      }
      pipe.waiting -= copied;
      if (pipe.writerBlocked) {
        pipe.writerBlocked = false;
        writer = pipe.writer;
      }
    }
    // After the pipe's lock is released, because poke takes the other carrier's mutex.
    poke(writer, 0);
    return CarrierIO::moved(copied);
  }

  CarrierIO write(const uint8_t* data, size_t size) override {
    auto& pipe = *out_;
    std::weak_ptr<MemoryCarrier> reader;
    uint64_t at = 0;
    {
      std::lock_guard lock(pipe.mutex);
      if (pipe.reset) return CarrierIO::failed(resetError());
      if (pipe.readerClosed) return CarrierIO::failed(netErrorFromErrno(EPIPE));
      // A cut pipe swallows the bytes and reports success, so the writer notices nothing. They do
      // not count in `written`.
      if (pipe.cut) return CarrierIO::moved(size);
      // The capacity may have been lowered below what is waiting, so this test also keeps the
      // subtraction below from wrapping around.
      if (pipe.waiting >= pipe.capacity) {
        pipe.writerBlocked = true;
        return CarrierIO::blocked();
      }
      // A write may be taken in part: with a capacity of 262144 and 262000 bytes waiting, a write
      // of 1000 moves 144, and the caller must offer the rest again.
      size_t n = std::min(size, pipe.capacity - pipe.waiting);
      at = pipe.arrival(Dispatch::nowNs());
      pipe.segments.push_back({Bytes(data, data + n), 0, at});
      pipe.waiting += n;
      pipe.written += n;
      size = n;
      reader = pipe.reader;
    }
    poke(reader, at);
    return CarrierIO::moved(size);
  }

  // May be called again, as the destructor also does. Bytes already written still reach the peer,
  // followed by the end; bytes this side has not read are dropped, and the peer's next write fails
  // with EPIPE.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      events_ = CarrierEvents();
    }
    std::weak_ptr<MemoryCarrier> reader, writer;
    uint64_t finAt = 0;
    if (out_) {
      std::lock_guard lock(out_->mutex);
      // The end of the stream follows the bytes already written.
      finAt = out_->arrival(Dispatch::nowNs());
      out_->writerClosed = true;
      out_->finAt = finAt;
      reader = out_->reader;
    }
    if (in_) {
      std::lock_guard lock(in_->mutex);
      in_->readerClosed = true;
      in_->segments.clear();
      in_->waiting = 0;
      writer = in_->writer;
    }
    poke(reader, finAt);
    // A writer blocked on the full pipe would otherwise never learn that its reader is gone.
    poke(writer, 0);
  }

  std::string remoteEndpoint() const override {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }

  std::optional<NetPath> path() const override {
    std::lock_guard lock(mutex_);
    if (!in_) return std::nullopt;
    return NetPath{"memory", false, false};
  }

  void link(std::shared_ptr<MemoryPipe::State> in, std::shared_ptr<MemoryPipe::State> out) {
    std::lock_guard lock(mutex_);
    in_ = std::move(in);
    out_ = std::move(out);
  }

  // Calls a copy of the handler without the lock, since the handler may call back into close() or
  // other methods that take the same mutex.
  void fire() {
    CarrierEvents events;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      events = events_;
    }
    if (events.io) events.io();
  }

 private:
  void begin();

  std::shared_ptr<MemoryTransport::Registry> registry_;
  std::string host_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::string endpoint_;
  std::shared_ptr<MemoryPipe::State> in_, out_;
  bool accepted_ = false;
  bool started_ = false;
  bool closed_ = false;
  QueueRef queue_;
  CarrierEvents events_;
};

class MemoryListener final : public NetListener, public std::enable_shared_from_this<MemoryListener> {
 public:
  MemoryListener(std::shared_ptr<MemoryTransport::Registry> registry, uint16_t port, ConnectionParameters parameters)
      : registry_(std::move(registry)), requestedPort_(port) {
    // A null context is not reported here but by open(), as a failed state on the listener's
    // queue.
    context_ = TLSContext::make(parameters, TLSSide::server);
  }
  ~MemoryListener() override { unregister(); }

  void setStateHandler(StateHandler handler) override { handlers_.setStateHandler(std::move(handler)); }
  void setNewConnectionHandler(ConnectionHandler handler) override {
    handlers_.setNewConnectionHandler(std::move(handler));
  }
  void start(QueueRef queue) override {
    if (handlers_.claimQueue(queue)) queue->async([self = shared_from_this()] { self->open(); });
  }
  void cancel() override {
    auto queue = handlers_.beginCancel();
    if (!queue) return;
    unregister();
    // The result has two levels: absent means there is nothing to do, while a present one may
    // still hold no queue, and then the port is given up without a queued finish.
    if (*queue) (*queue)->async([self = shared_from_this()] { self->handlers_.finishCancel(); });
  }
  uint16_t port() const override { return port_.load(); }

  // A client reached this listener: hands the server end to the owner on the queue.
  void deliver(std::shared_ptr<MemoryCarrier> carrier) {
    // Called on the client's queue, so the work moves to the listener's own. A listener can be
    // found in the registry only after open() ran, so it has a queue by now.
    handlers_.queue()->async([self = shared_from_this(), carrier] {
      auto connection = TLSConnection::make(self->context_, carrier);
      self->pending_.admit(connection);
      self->handlers_.hand(connection);
    });
  }

 private:
  void open() {
    // cancel() may have come between start() and this call; no port may be taken then.
    if (handlers_.isCancelled()) return;
    if (!context_) {
      handlers_.report(ListenerState::failed, tlsParametersError());
      return;
    }
    std::optional<NetError> error;
    {
      std::lock_guard lock(registry_->mutex);
      uint16_t port = requestedPort_;
      if (port == 0) {
        // Skips ports held by a live listener: if 49152 is taken, port 0 becomes 49153 and the
        // next search begins at 49154.
        while (registry_->listeners.count(registry_->nextPort) && !registry_->listeners[registry_->nextPort].expired())
          ++registry_->nextPort;
        port = registry_->nextPort++;
      }
      auto& slot = registry_->listeners[port];
      // A slot just created by the lookup is empty and counts as expired, as does one whose
      // listener was dropped; either can be taken.
      if (!slot.expired()) {
        error = netErrorFromErrno(EADDRINUSE);
      } else {
        slot = weak_from_this();
        port_ = port;
      }
    }
    if (error) {
      handlers_.report(ListenerState::failed, error);
    } else {
      handlers_.report(ListenerState::ready, std::nullopt);
    }
  }

  void unregister() {
    uint16_t port = port_.load();
    // Zero means open() never took a port.
    if (port == 0) return;
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->listeners.find(port);
    if (it != registry_->listeners.end()) {
      auto current = it->second.lock();
      // After cancel() another listener may have taken the same port before this one's destructor
      // runs; its entry must stay. In the destructor the own weak reference has already expired,
      // hence the test for null.
      if (!current || current.get() == this) registry_->listeners.erase(it);
    }
  }

  std::shared_ptr<MemoryTransport::Registry> registry_;
  uint16_t requestedPort_;
  std::shared_ptr<TLSContext> context_;
  std::atomic<uint16_t> port_{0};
  ListenerHandlers handlers_;
  PendingHandshakes pending_;
};

void MemoryCarrier::begin() {
  CarrierEvents events;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events = events_;
  }
  if (accepted_) {
    events.connected();
    return;
  }
  // Declared outside the lock: were this to become the last reference, the listener's destructor
  // would take the registry mutex again.
  std::shared_ptr<MemoryListener> listener;
  bool unreachable = false;
  bool stalled = false;
  int client = 0;
  {
    std::lock_guard lock(registry_->mutex);
    unreachable = registry_->unreachable.count(host_) > 0;
    stalled = registry_->stallNewLinks;
    if (auto it = registry_->listeners.find(port_); it != registry_->listeners.end()) listener = it->second.lock();
    client = registry_->nextClient++;
  }
  if (unreachable) {
    // Nothing here tries again later; the carrier stays unlinked.
    events.waiting(netErrorFromErrno(ENETUNREACH));
    return;
  }
  if (!listener) {
    events.failed(netErrorFromErrno(ECONNREFUSED));
    return;
  }
  auto toServer = std::make_shared<MemoryPipe::State>();
  toServer->stalled = stalled;
  auto toClient = std::make_shared<MemoryPipe::State>();
  // The label is built from the running number: client 1 is "memory-client-1:40001", and the port
  // part stays within 40000 to 59999.
  auto server = std::make_shared<MemoryCarrier>(toServer, toClient, "memory-client-" + std::to_string(client) + ":" +
                                                                        std::to_string(40000 + client % 20000));
  // What the client reads is what the server writes, so the two ends get the pipes in opposite
  // order. All four ends must be set before the link is published and delivered below, as other
  // threads can use the pipes from then on.
  link(toClient, toServer);
  toServer->writer = weak_from_this();
  toServer->reader = server;
  toClient->writer = server;
  toClient->reader = weak_from_this();
  {
    std::lock_guard lock(registry_->mutex);
    registry_->links.push_back(std::make_shared<MemoryLink>(MemoryPipe(toServer), MemoryPipe(toClient)));
  }
  // The pipes refer to the server end only weakly, so this queued hand-over keeps it alive once
  // begin() returns.
  listener->deliver(server);
  events.connected();
}

// Segments already queued keep their arrival time.
void MemoryPipe::setDelay(Nanos delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

void MemoryPipe::setStalled(bool stalled) {
  std::weak_ptr<MemoryCarrier> reader;
  {
    std::lock_guard lock(state_->mutex);
    state_->stalled = stalled;
    reader = state_->reader;
  }
  // Events that fired during the stall found nothing to read, so the reader needs a new one.
  if (!stalled) MemoryCarrier::poke(reader, 0);
}

void MemoryPipe::setCapacity(size_t bytes) {
  std::weak_ptr<MemoryCarrier> writer;
  {
    std::lock_guard lock(state_->mutex);
    state_->capacity = bytes;
    // The writer is woken in any case; if there is still no room, its next write sets the flag
    // again.
    state_->writerBlocked = false;
    writer = state_->writer;
  }
  MemoryCarrier::poke(writer, 0);
}

size_t MemoryPipe::waitingBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

uint64_t MemoryPipe::totalWritten() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

void MemoryLink::cut() {
  for (MemoryPipe* pipe : {&toServer_, &toClient_}) {
    std::weak_ptr<MemoryCarrier> writer;
    {
      auto& s = *pipe->state();
      std::lock_guard lock(s.mutex);
      s.cut = true;
      s.segments.clear();
      s.waiting = 0;
      writer = s.writer;
    }
    // A blocked writer is woken so that it goes on writing into the void. The reader gets no
    // event.
    MemoryCarrier::poke(writer, 0);
  }
}

void MemoryLink::reset() {
  resetPipe(toServer_);
  resetPipe(toClient_);
}

void MemoryLink::resetPipe(MemoryPipe& pipe) {
  std::weak_ptr<MemoryCarrier> reader, writer;
  {
    auto& s = *pipe.state();
    std::lock_guard lock(s.mutex);
    s.reset = true;
    s.segments.clear();
    s.waiting = 0;
    reader = s.reader;
    writer = s.writer;
  }
  // Both ends are woken because the error shows only when they next read or write.
  MemoryCarrier::poke(writer, 0);
  MemoryCarrier::poke(reader, 0);
}

std::shared_ptr<MemoryTransport> MemoryTransport::make() {
  return std::make_shared<MemoryTransport>(std::make_shared<Registry>());
}

ConnectionRef MemoryTransport::connect(const std::string& host, uint16_t port, const ConnectionParameters& parameters) {
  // Only records the target; the listener is looked up when the carrier starts, so it may be made
  // after this call.
  auto carrier = std::make_shared<MemoryCarrier>(registry_, host, port);
  return TLSConnection::make(TLSContext::shared(parameters, TLSSide::client), carrier);
}

ListenerRef MemoryTransport::listen(uint16_t port, const ConnectionParameters& parameters) {
  return std::make_shared<MemoryListener>(registry_, port, parameters);
}

// Consulted once, when a client begins: a change affects connections that begin later and does not
// wake those already waiting.
void MemoryTransport::setUnreachable(const std::string& host, bool unreachable) {
  std::lock_guard lock(registry_->mutex);
  if (unreachable) {
    registry_->unreachable.insert(host);
  } else {
    registry_->unreachable.erase(host);
  }
}

void MemoryTransport::setNewLinksStalled(bool stalled) {
  std::lock_guard lock(registry_->mutex);
  registry_->stallNewLinks = stalled;
}

std::vector<MemoryLinkRef> MemoryTransport::links() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->links;
}

}  // namespace vx
