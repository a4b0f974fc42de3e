// The memory transport: the same TLS as the Linux transport, over in-memory pipes, for
// tests on manual time. Listeners are found by port alone; every connection made becomes a
// link that the test can slow down, stall, cut or reset.
#pragma once

#include "Platform/Net.hpp"

#include <mutex>
#include <set>

namespace vx {

// One direction of a link. Bytes written wait in the pipe until they are read; the writer
// blocks once `capacity` bytes are waiting (bytes still in flight count).
class MemoryPipe final {
 public:
  static constexpr size_t kDefaultCapacity = 256 * 1024;

  // Bytes written from now on arrive this much later (never before earlier ones).
  void setDelay(Nanos delay);
  // While stalled nothing arrives; the writer fills the capacity and then waits.
  void setStalled(bool stalled);
  void setCapacity(size_t bytes);
  // Bytes written and not yet read.
  size_t waitingBytes() const;
  uint64_t totalWritten() const;

  struct State;
  explicit MemoryPipe(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The two pipes between a client and the connection its listener accepted.
class MemoryLink final {
 public:
  MemoryPipe& toServer() { return toServer_; }
  MemoryPipe& toClient() { return toClient_; }
  // Like a pulled cable: nothing more arrives either way, and neither end is told.
  void cut();
  // Both ends fail with "Connection reset by peer" on their next read or write.
  void reset();
  // Only the writer of this pipe and its reader fail (the other direction keeps working).
  void resetPipe(MemoryPipe& pipe);

  MemoryLink(MemoryPipe toServer, MemoryPipe toClient) : toServer_(std::move(toServer)), toClient_(std::move(toClient)) {}

 private:
  MemoryPipe toServer_;
  MemoryPipe toClient_;
};
using MemoryLinkRef = std::shared_ptr<MemoryLink>;

class MemoryTransport final : public NetTransport, public std::enable_shared_from_this<MemoryTransport> {
 public:
  static std::shared_ptr<MemoryTransport> make();

  ConnectionRef connect(const std::string& host, uint16_t port, const ConnectionParameters& parameters) override;
  ListenerRef listen(uint16_t port, const ConnectionParameters& parameters) override;

  // Connections to this host wait with "Network is unreachable".
  void setUnreachable(const std::string& host, bool unreachable);
  // Links made from now on start with their pipe to the server stalled (MemoryPipe).
  void setNewLinksStalled(bool stalled);
  // Every link made so far, oldest first.
  std::vector<MemoryLinkRef> links() const;

  struct Registry;
  explicit MemoryTransport(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace vx
