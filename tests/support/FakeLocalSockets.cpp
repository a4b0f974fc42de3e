/*
 * Simulates local stream sockets between several pretend processes inside one program. Views made
 * for different process ids share one State: listening enters a socket file in its map, and
 * connecting looks the file up, builds a Link of two byte pipes, returns one end to the caller and
 * passes the other to the listener. Bytes written at one end wait in a pipe until the other end
 * reads them, and moving bytes or closing wakes the other end through its queue. One non-recursive
 * mutex in State guards the pipes, ends and listeners too, so notify and the user's handlers must
 * run after it is released.
 */
#include "support/FakeLocalSockets.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace vx::test {

class FakeEnd;
class FakeListener;

namespace {

// The bytes of one write call, stamped with the process id that wrote them. offset counts the
// bytes already read, so a short read can leave the rest of a chunk in place.
struct Chunk {
  Bytes bytes;
  size_t offset = 0;
  int32_t writer = 0;
};

// One direction of a connection.
struct Pipe {
  std::deque<Chunk> chunks;
  // Sum of the unread bytes in chunks. read and write must keep it in step with the deque, because
  // write works out its free room from it.
  size_t waiting = 0;
  bool writerDone = false;    // half-closed or closed by its writer
  bool readerClosed = false;  // its reader has closed
};

// What the fake reports about one process id. An entry that was never set up still counts as a
// running process, with the default identity that look fills in.
struct Process {
  std::optional<PeerProcess> seen;
  bool changes = false;
  bool ended = false;
  uint64_t looks = 0;
};

}  // namespace

struct FakeLocalSockets::State {
  struct File {
    // Weak, so the file does not keep its listener alive. When the listener goes, the entry stays
    // in the map as a stale socket file until removeFile takes it out.
    std::weak_ptr<FakeListener> listener;
  };

  mutable std::mutex mutex;
  std::map<int32_t, Process> processes;
  std::map<std::string, Folder> folders;
  std::map<std::string, std::shared_ptr<File>> files;  // hard links share one File
  size_t capacity = kDefaultCapacity;
  int connects = 0;
  int peerLooks = 0;

  // Under the lock.
  std::optional<PeerProcess> look(int32_t pid) {
    // Counted before the ended check, so looks at an ended process are included.
    ++peerLooks;
    Process& p = processes[pid];
    if (p.ended) return std::nullopt;
    PeerProcess seen = p.seen.value_or(PeerProcess{kUser, pid, 1, std::nullopt});
    // Gives a different instance at every look while changes is set: with the default instance 1,
    // successive looks return 2, 3 and 4. The stored identity is not altered, so clearing the flag
    // brings back the base value.
    if (p.changes) seen.instance += ++p.looks;
    return seen;
  }
};

namespace {

// The two directions of one connection, and the ends that read them.
struct Link {
  Pipe toServer, toClient;
  size_t capacity = 0;
};

}  // namespace

// One end of a connection. Both ends own the Link but hold each other weakly, so dropping the last
// reference to one end destroys and closes it even while the other is still in use.
class FakeEnd final : public LocalConnection, public std::enable_shared_from_this<FakeEnd> {
 public:
  FakeEnd(std::shared_ptr<FakeLocalSockets::State> state, std::shared_ptr<Link> link, bool server, int32_t owner,
          int32_t peer)
      : state_(std::move(state)), link_(std::move(link)), server_(server), owner_(owner), peer_(peer) {}
  ~FakeEnd() override { close(); }

  void pair(const std::shared_ptr<FakeEnd>& other) { other_ = other; }

  void start(QueueRef queue, std::function<void()> onEvent) override {
    {
      std::lock_guard lock(state_->mutex);
      // A second start is ignored and the first queue and handler stay in place.
      if (queue_ || closed_) return;
      queue_ = std::move(queue);
      onEvent_ = std::move(onEvent);
    }
    // Queues a first event at once, since bytes or a close that came before start found no queue
    // to report on.
    notify();
  }

  LocalIO read(std::span<uint8_t> into) override {
    std::shared_ptr<FakeEnd> other;
    LocalIO io;
    {
      std::lock_guard lock(state_->mutex);
      if (closed_ || into.empty()) return {LocalIOStatus::failed, 0};
      Pipe& in = inbound();
      // Bytes still waiting are handed out before the end is reported, so data written just before
      // a close is not lost.
      if (in.chunks.empty()) return {in.writerDone ? LocalIOStatus::ended : LocalIOStatus::waiting, 0};
      // One read holds the bytes of one writer only, and only the peer's are trusted.
      const int32_t writer = in.chunks.front().writer;
      // The foreign chunk stays at the front, so later reads fail as well. If peer 20 writes 3
      // bytes and then 2 bytes go out as 30, a read of 10 returns the 3 and the next read fails.
      if (writer != peer_) return {LocalIOStatus::failed, 0};
      size_t n = 0;
      while (n < into.size() && !in.chunks.empty() && in.chunks.front().writer == writer) {
        Chunk& c = in.chunks.front();
        const size_t take = std::min(into.size() - n, c.bytes.size() - c.offset);
        std::copy_n(c.bytes.begin() + static_cast<ptrdiff_t>(c.offset), take, into.begin() + static_cast<ptrdiff_t>(n));
        c.offset += take;
        n += take;
        if (c.offset == c.bytes.size()) in.chunks.pop_front();
      }
      in.waiting -= n;
      io = {LocalIOStatus::moved, n};
      // Locked into a variable declared outside the block: if this turns out to be the last
      // reference, the other end's destructor calls close, which takes the same mutex.
      other = other_.lock();
    }
    if (other) other->notify();  // room to write again
    return io;
  }

  LocalIO write(ByteSpan bytes) override {
    std::shared_ptr<FakeEnd> other;
    LocalIO io;
    {
      std::lock_guard lock(state_->mutex);
      Pipe& out = outbound();
      if (closed_ || out.writerDone || out.readerClosed) return {LocalIOStatus::failed, 0};
      if (bytes.empty()) return {LocalIOStatus::moved, 0};
      // A write may be partial. With capacity 8 and 6 bytes waiting, a write of 5 moves 2, and the
      // next returns waiting until the peer reads and its read wakes this end.
      const size_t room = link_->capacity - std::min(link_->capacity, out.waiting);
      if (room == 0) return {LocalIOStatus::waiting, 0};
      const size_t n = std::min(room, bytes.size());
      out.chunks.push_back(Chunk{Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)), 0, owner_});
      out.waiting += n;
      io = {LocalIOStatus::moved, n};
      other = other_.lock();
    }
    if (other) other->notify();
    return io;
  }

  void shutdownWrite() override {
    std::shared_ptr<FakeEnd> other;
    {
      std::lock_guard lock(state_->mutex);
      if (closed_) return;
      // Closes one direction: later writes here fail and the peer sees the end after draining the
      // pipe, while this end can still read.
      outbound().writerDone = true;
      other = other_.lock();
    }
    if (other) other->notify();
  }

  std::optional<PeerProcess> peer() override {
    std::lock_guard lock(state_->mutex);
    if (closed_) return std::nullopt;
    return state_->look(peer_);
  }

  void close() override {
    std::shared_ptr<FakeEnd> other;
    // Receives the handler so that its captures are destroyed after the lock is released; they may
    // own connections whose destructors lock the mutex again.
    std::function<void()> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (closed_) return;
      closed_ = true;
      // The peer can still drain what was written and then reads ended, while its own writes fail
      // from now on because readerClosed is set.
      outbound().writerDone = true;
      inbound().readerClosed = true;
      dropped = std::move(onEvent_);
      onEvent_ = nullptr;
      other = other_.lock();
    }
    if (other) other->notify();
  }

  void writeAs(int32_t pid) {
    std::lock_guard lock(state_->mutex);
    owner_ = pid;
  }
  size_t unread() {
    std::lock_guard lock(state_->mutex);
    // Bytes this end has written that its peer has not read yet.
    return outbound().waiting;
  }

 private:
  Pipe& inbound() { return server_ ? link_->toServer : link_->toClient; }
  Pipe& outbound() { return server_ ? link_->toClient : link_->toServer; }

  // Posts one event to this end's queue; call it without the lock. Events are not merged, so a
  // handler may run and find nothing new to read.
  void notify() {
    QueueRef queue;
    {
      std::lock_guard lock(state_->mutex);
      if (closed_ || !queue_) return;
      queue = queue_;
    }
    // The weak capture keeps a queued event from prolonging the end's life. closed_ is checked
    // again when the event runs, because the end may have closed in between.
    queue->async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> handler;
      {
        std::lock_guard lock(self->state_->mutex);
        if (self->closed_) return;
        handler = self->onEvent_;
      }
      // Runs on a copy and without the lock, so the handler can call read, write or close on this
      // same end.
      if (handler) handler();
    });
  }

  const std::shared_ptr<FakeLocalSockets::State> state_;
  const std::shared_ptr<Link> link_;
  const bool server_;
  int32_t owner_;
  const int32_t peer_;
  std::weak_ptr<FakeEnd> other_;
  QueueRef queue_;
  std::function<void()> onEvent_;
  bool closed_ = false;
};

// Accepts connections for one socket file. Those that arrive before start are held in pending_,
// later ones go straight to the queue.
class FakeListener final : public LocalListener, public std::enable_shared_from_this<FakeListener> {
 public:
  FakeListener(std::shared_ptr<FakeLocalSockets::State> state, int32_t owner, int backlog)
      : state_(std::move(state)), owner_(owner), backlog_(static_cast<size_t>(std::max(backlog, 1))) {}
  ~FakeListener() override { cancel(); }

  void start(QueueRef queue, std::function<void(LocalConnectionRef)> onConnection) override {
    std::vector<std::shared_ptr<FakeEnd>> waiting;
    {
      std::lock_guard lock(state_->mutex);
      if (queue_ || cancelled_) return;
      queue_ = std::move(queue);
      onConnection_ = std::move(onConnection);
      waiting.swap(pending_);
    }
    for (auto& end : waiting) hand(std::move(end));
  }

  void cancel() override {
    // The unaccepted ends are destroyed after the lock is released, because their destructors call
    // close. Their clients then read ended.
    std::vector<std::shared_ptr<FakeEnd>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      cancelled_ = true;
      onConnection_ = nullptr;
      dropped.swap(pending_);
    }
  }

  // Under the lock.
  bool cancelled() const { return cancelled_; }
  // The backlog limits connections made before start; once there is a queue, nothing is refused
  // for it.
  bool backlogFull() const { return !queue_ && pending_.size() >= backlog_; }
  int32_t owner() const { return owner_; }
  // Under the lock.
  void arrive(std::shared_ptr<FakeEnd> end) {
    if (!queue_) {
      pending_.push_back(std::move(end));
      return;
    }
    queue_->async([weak = weak_from_this(), end = std::move(end)]() mutable {
      if (auto self = weak.lock()) self->deliver(std::move(end));
    });
  }

 private:
  void hand(std::shared_ptr<FakeEnd> end) {
    std::lock_guard lock(state_->mutex);
    arrive(std::move(end));
  }
  void deliver(std::shared_ptr<FakeEnd> end) {
    std::function<void(LocalConnectionRef)> handler;
    {
      std::lock_guard lock(state_->mutex);
      // Returning here drops the server end, which closes it, so a client that had already
      // connected sees the connection end.
      if (cancelled_) return;
      handler = onConnection_;
    }
    if (handler) handler(std::move(end));
  }

  const std::shared_ptr<FakeLocalSockets::State> state_;
  const int32_t owner_;
  const size_t backlog_;
  QueueRef queue_;
  std::function<void(LocalConnectionRef)> onConnection_;
  std::vector<std::shared_ptr<FakeEnd>> pending_;
  bool cancelled_ = false;
};

namespace {

class FakeView final : public LocalSockets {
 public:
  FakeView(std::shared_ptr<FakeLocalSockets::State> state, int32_t pid) : state_(std::move(state)), pid_(pid) {}

  uint32_t effectiveUser() override { return FakeLocalSockets::kUser; }
  int32_t ownProcess() override { return pid_; }

  bool privateFolder(const std::string& path) override {
    std::lock_guard lock(state_->mutex);
    // Checking a path that is not known creates it with Folder's default values, and it then
    // counts for folderExists.
    auto [it, made] = state_->folders.try_emplace(path);
    const auto& f = it->second;
    // No permission bit may be set for group or others: 0700 passes, while 0750 leaves 050 after
    // the mask and fails.
    return !f.link && f.owner == FakeLocalSockets::kUser && (f.mode & 077) == 0;
  }

  LocalListenerRef listen(const std::string& path, int backlog) override {
    std::lock_guard lock(state_->mutex);
    // An existing file blocks the path even if its listener is gone, so a stale one must be
    // removed before listening again.
    if (path.empty() || path.size() > kMaxPath || state_->files.count(path)) return nullptr;
    auto listener = std::make_shared<FakeListener>(state_, pid_, backlog);
    auto file = std::make_shared<FakeLocalSockets::State::File>();
    file->listener = listener;
    state_->files[path] = file;
    return listener;
  }

  LocalConnectOutcome connect(const std::string& path) override {
    std::lock_guard lock(state_->mutex);
    // Counts attempts, including those that fail below.
    ++state_->connects;
    if (path.empty() || path.size() > kMaxPath) return {};
    auto file = state_->files.find(path);
    if (file == state_->files.end()) return {};
    auto listener = file->second->listener.lock();
    // The file exists but nobody listens on it. The true flag sets this apart from a missing file,
    // a bad path or a full backlog, which return the default outcome.
    if (!listener || listener->cancelled()) return {nullptr, true};
    if (listener->backlogFull()) return {};
    auto link = std::make_shared<Link>();
    // Copied per connection, so setCapacity affects connections made afterwards and leaves open
    // ones as they are.
    link->capacity = state_->capacity;
    auto client = std::make_shared<FakeEnd>(state_, link, false, pid_, listener->owner());
    auto server = std::make_shared<FakeEnd>(state_, link, true, listener->owner(), pid_);
    client->pair(server);
    server->pair(client);
    // The server end is handed over before the listener accepts it, so the client can write at
    // once and the bytes wait in the pipe.
    listener->arrive(std::move(server));
    return {client, false};
  }

  void removeFile(const std::string& path) override {
    std::lock_guard lock(state_->mutex);
    state_->files.erase(path);
  }

  bool processGone(int32_t pid) override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(pid);
    // An id without an entry is not reported as gone; only endProcess makes this true.
    return it != state_->processes.end() && it->second.ended;
  }

 private:
  const std::shared_ptr<FakeLocalSockets::State> state_;
  const int32_t pid_;
};

}  // namespace

std::shared_ptr<FakeLocalSockets> FakeLocalSockets::make() {
  return std::make_shared<FakeLocalSockets>(std::make_shared<State>());
}

std::shared_ptr<LocalSockets> FakeLocalSockets::process(int32_t pid) { return std::make_shared<FakeView>(state_, pid); }

void FakeLocalSockets::setProcess(int32_t pid, PeerProcess seen) {
  std::lock_guard lock(state_->mutex);
  // Open connections see the new identity too, since peer looks it up afresh at each call. An
  // ended process stays ended.
  state_->processes[pid].seen = std::move(seen);
}

void FakeLocalSockets::setChangesBetweenLooks(int32_t pid, bool changes) {
  std::lock_guard lock(state_->mutex);
  state_->processes[pid].changes = changes;
}

void FakeLocalSockets::endProcess(int32_t pid) {
  std::lock_guard lock(state_->mutex);
  // Affects looks and processGone only; connections of the process stay open until their ends are
  // closed.
  state_->processes[pid].ended = true;
}

void FakeLocalSockets::setFolder(const std::string& path, Folder folder) {
  std::lock_guard lock(state_->mutex);
  state_->folders[path] = folder;
}

bool FakeLocalSockets::folderExists(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->folders.count(path) != 0;
}

bool FakeLocalSockets::fileExists(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->files.count(path) != 0;
}

void FakeLocalSockets::leaveSocketFile(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // A File with an empty listener pointer, as a listener leaves behind when it is destroyed
  // without its file being removed.
  state_->files[path] = std::make_shared<State::File>();
}

void FakeLocalSockets::linkFile(const std::string& existing, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->files.find(existing);
  // Both paths now share one File, so removing either leaves the listener reachable through the
  // other. A missing source is silently ignored.
  if (it != state_->files.end()) state_->files[path] = it->second;
}

void FakeLocalSockets::setCapacity(size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->capacity = bytes;
}

void FakeLocalSockets::writeAs(const LocalConnectionRef& end, int32_t pid) {
  // The end must come from this fake, as the cast is unchecked. Later writes carry the new id,
  // while the other end's peer still looks up the original one.
  std::static_pointer_cast<FakeEnd>(end)->writeAs(pid);
}

size_t FakeLocalSockets::unreadFrom(const LocalConnectionRef& end) { return std::static_pointer_cast<FakeEnd>(end)->unread(); }

int FakeLocalSockets::connects() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

int FakeLocalSockets::peerLooks() const {
  std::lock_guard lock(state_->mutex);
  return state_->peerLooks;
}

}  // namespace vx::test
