// One network connection between a viewer and the host as an authenticated, encrypted
// channel of session messages: the session handshake inside TLS, then one sealed,
// length-prefixed record per message, with per-kind lengths and bounded sends.
#pragma once

#include "Platform/Net.hpp"
#include "Foundation/Bytes.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "VXShared/Wire.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vx {

// Lifecycle: created -> started -> negotiating (raw handshake, at most 6 s after the
// connection is ready) -> open (cipher installed, onReady called, records flow) -> closed.
// Closing is possible in every state and happens once; onClosed then runs once, later, on
// the queue. Releasing the object does not cancel the network connection: close it first.
//
// Every network callback, the handshake time-out, onReady and onMessage run on `queue`.
// send, sendJSON, sendClipboard, close, isClosed and pendingSends may be called from any
// thread.
class FramedConnection final : public std::enable_shared_from_this<FramedConnection> {
 public:
  static constexpr size_t kMaxPayload = 16'777'216;
  static constexpr size_t kRecordOverhead = 17;  // kind byte and tag
  static constexpr size_t kReceiveChunk = 1'048'576;
  static constexpr int kReceivesWaiting = 2;
  static constexpr int kMaxPending = 256;
  static constexpr int kMaxPendingClipboard = 128;
  // A sender paces itself below these: a record beyond either closes the connection (32
  // records of 1 MiB pending already reach the byte limit), so a video sender keeps a few.
  // A record counts from the send until the network has taken it, held back or not.
  static constexpr int64_t kMaxPendingBytes = 33'554'432;
  static constexpr int64_t kMaxPendingClipboardBytes = 16'777'216;
  static constexpr Nanos kHandshakeTimeout = 6s;

  // side: the end this object speaks for. keys: the host's authorised identities and keys,
  // or the viewer's one pair.
  static std::shared_ptr<FramedConnection> make(ConnectionRef connection, QueueRef queue, ConnectionSide side,
                                                KeyList keys);
  ~FramedConnection();
  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // Set these before start().
  // The network connection is ready (its TLS complete); the session handshake comes next.
  std::function<void()> onSecured;
  std::function<void()> onReady;
  // The payload is valid during the call only.
  std::function<void(Msg, ByteSpan)> onMessage;
  std::function<void(const std::string&)> onClosed;

  void start();
  // A refused send is silent. Records of a kind arrive in the order they were sent; while
  // one video record is on its way to the network, the later ones wait and records of
  // other kinds sent after them overtake them.
  void send(Msg kind, ByteSpan payload);
  // Compact JSON; a record that cannot be written (a number that is not finite, text that is
  // not UTF-8) is not sent.
  void sendJSON(Msg kind, const nlohmann::json& record);
  template <class T>
  void sendJSON(Msg kind, const T& record) {
    sendJSON(kind, nlohmann::json(record.toJSON()));
  }
  // As clipboardToHost at the viewer's end, clipboardToViewer at the host's; false when
  // refused.
  bool sendClipboard(ByteSpan packet);
  // The first reason is the only one reported.
  void close(const std::string& reason);
  bool isClosed() const;
  int pendingSends() const;

  // Host's end: the identity the handshake authenticated. Read on the queue.
  const std::optional<std::string>& peerIdentity() const { return peerIdentity_; }
  const ConnectionRef& connection() const { return connection_; }
  // Moves the installed cipher's counters, to reach their last values.
  void setRecordCountersForTest(uint64_t sent, uint64_t received);

  FramedConnection(ConnectionRef connection, QueueRef queue, ConnectionSide side, KeyList keys);

 private:
  bool enqueue(Msg kind, ByteSpan payload);
  // Under lock_: the record goes to the network with its completion.
  void handOver(Bytes record, int64_t size, bool video);
  void sent(int64_t size, bool video, const std::optional<NetError>& error);
  void sealHeldBack();
  // Under lock_: seals the oldest held-back video record and hands it over unless one is
  // on its way; the reason to close when it cannot be sealed.
  std::optional<std::string> sealHeldBackLocked();
  void stateChanged(ConnectionState state, const std::optional<NetError>& error);
  // Made on first use; throws CryptoFailure.
  const std::shared_ptr<SessionHandshake>& handshake();
  void negotiate();
  void receiveTag();
  void receiveHandshakeRest(Bytes start);
  void handshakeArrived(const Bytes& message);
  void install(std::shared_ptr<RecordCipher> cipher);
  void receiveRecords();
  void take(Bytes chunk);
  void drain();

  const ConnectionRef connection_;
  const QueueRef queue_;
  const ConnectionSide side_;
  KeyList keys_;
  // An ephemeral key made off the queue, taken (or given up) by whichever comes first.
  struct PreparedHandshake {
    std::mutex mutex;
    bool claimed = false;
    std::shared_ptr<SessionHandshake> made;
  };
  std::shared_ptr<PreparedHandshake> prepared_;  // on the queue, once started
  std::shared_ptr<SessionHandshake> handshake_;  // on the queue

  mutable std::mutex lock_;
  bool closed_ = false;
  std::atomic<bool> closedSeen_{false};  // closed_, for readers that must not wait for the lock
  int pending_ = 0;
  int64_t pendingBytes_ = 0;
  bool sentHello_ = false;
  std::shared_ptr<RecordCipher> cipher_;
  // Video records beyond the one on its way wait here unsealed, written as they will be
  // sent but for the seal: a record of another kind sent meanwhile takes its counter ahead
  // of them and so waits behind one video record at most.
  struct HeldBack {
    Bytes record;
    int64_t size = 0;
  };
  std::deque<HeldBack> heldBack_;
  bool videoOnItsWay_ = false;
  bool sealScheduled_ = false;
  const QueueRef sealQueue_;  // large held-back records are sealed there, off `queue`

  // On the queue.
  Bytes buffer_;        // received bytes; those before offset_ are consumed
  size_t offset_ = 0;
  Bytes spare_;              // storage for assembling records split over chunks
  bool assembling_ = false;  // buffer_ is that storage, spare_ the last chunk's
  bool negotiating_ = false;
  WorkItemRef handshakeTimeout_;  // on the queue, until the cipher is installed
  std::optional<std::string> peerIdentity_;
};

}  // namespace vx
