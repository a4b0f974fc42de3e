// What both transports share: a TLS connection over a byte carrier (a socket, or an
// in-memory pipe). Internal to Platform/Net.
#pragma once

#include "Platform/Net.hpp"
#include "Platform/Linux/TLSContext.hpp"

#include <atomic>
#include <deque>
#include <mutex>

struct ssl_st;

namespace vx {

// One nonblocking attempt to move bytes. `bytes` > 0 moved them; otherwise exactly one of
// wouldBlock, endOfStream (reads only) or error holds.
struct CarrierIO {
  size_t bytes = 0;
  bool wouldBlock = false;
  bool endOfStream = false;
  std::optional<NetError> error;

  static CarrierIO moved(size_t n) { return {n, false, false, std::nullopt}; }
  static CarrierIO blocked() { return {0, true, false, std::nullopt}; }
  static CarrierIO ended() { return {0, false, true, std::nullopt}; }
  static CarrierIO failed(NetError e) { return {0, false, false, std::move(e)}; }
};

struct CarrierEvents {
  std::function<void()> connected;
  std::function<void(NetError)> waiting;
  std::function<void(NetError)> failed;
  // The carrier may read or write again (edge-triggered: the user tries until wouldBlock).
  std::function<void()> io;
};

// The byte stream under TLS. Every event runs on the queue given to start; read and write
// are called only there. close() may be called anywhere and ends the events.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual void start(QueueRef queue, CarrierEvents events) = 0;
  virtual CarrierIO read(uint8_t* data, size_t size) = 0;
  virtual CarrierIO write(const uint8_t* data, size_t size) = 0;
  virtual void close() = 0;
  virtual std::string remoteEndpoint() const = 0;
  virtual std::optional<NetPath> path() const = 0;
  // Whether bytes may have come since the last call (one caller at a time, as with reads
  // and writes): writing that runs long stops to read them. A carrier that cannot tell says
  // no, and writing keeps its slices.
  virtual bool takeArrival() { return false; }
};

NetError netErrorFromErrno(int code);
// For a context that could not be made.
NetError tlsParametersError();

// A NetConnection running TLS over a carrier. send, receive and cancel may be called from
// any thread; every callback runs on the queue given to start, the TLS work on a queue of
// the connection's own.
class TLSConnection final : public NetConnection, public std::enable_shared_from_this<TLSConnection> {
 public:
  // A null context fails the connection when started.
  static std::shared_ptr<TLSConnection> make(std::shared_ptr<TLSContext> context, std::shared_ptr<Carrier> carrier);
  ~TLSConnection() override;

  void setStateHandler(StateHandler handler) override;
  void start(QueueRef queue) override;
  void send(Bytes content, SendCompletion completion) override;
  void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override;
  void recycle(Bytes storage) override;
  Bytes storage(size_t size) override;
  void cancel() override;
  std::string remoteEndpoint() const override;
  std::optional<NetPath> currentPath() const override;

  // The PSK identity the client named (server side, once ready).
  std::string pskIdentity() const;

  // Before start: the TLS handshake fails with ETIMEDOUT unless it completes within
  // `deadline` of the start, and `settled` is called once (on the connection's own queue)
  // when the handshake completes or the connection ends before it.
  void limitHandshake(Nanos deadline, std::function<void()> settled);
  // Fails the connection with `why` unless its handshake has completed; any thread.
  void abandonHandshake(NetError why);

  TLSConnection(std::shared_ptr<TLSContext> context, std::shared_ptr<Carrier> carrier);

 private:
  struct PendingSend {
    Bytes content;
    size_t offset = 0;
    SendCompletion completion;
  };
  struct PendingReceive {
    size_t minimum = 0;
    size_t maximum = 0;
    ReceiveCompletion completion;
  };
  enum class Phase { idle, connecting, handshaking, open, failed, cancelled };

  using Done = std::vector<std::function<void()>>;
  // Read-ahead is bounded, so that a connection flooded with data still writes in time.
  static constexpr size_t kReadAhead = 2 << 20;
  static constexpr size_t kReadBuffer = 1 << 20;
  // A TLS record's content at most: what one read takes, and what one write puts out before
  // looking at what has come.
  static constexpr size_t kRecord = 16 * 1024;
  // Up to this much plaintext alone in a read buffer leaves in a copy of its own size, and
  // the buffer stays to be read into again.
  static constexpr size_t kSmallCopy = 4 * 1024;
  // At most this much is written before the other direction is looked at again.
  static constexpr size_t kWriteSlice = 64 * 1024;
  static constexpr size_t kPromptCompletion = 64 * 1024;
  // Large buffers given back or written out, kept for reuse by reads and sends, so that
  // neither faults in fresh pages nor zeroes what a buffer held before.
  static constexpr size_t kSpareBuffers = 4;
  // Sends up to this size may be written on the sender's thread.
  static constexpr size_t kAtOnce = 16 * 1024;
  // Hands the callbacks gathered on the work queue to the owner's queue, in order; `last`
  // when nothing more of this pass follows.
  void deliver(Done& done, bool last = false);
  void requestPump(bool keepAlive);
  // Files the receives handed over when nothing is read ahead and no pass runs; false to
  // pump for them.
  bool awaitArrival();
  // Writes a small send at once when the connection is open and idle; false to queue it.
  bool writeAtOnce(Bytes& content, SendCompletion& completion);
  // Answers a receive that what was decrypted ahead fills when no pass is running; false to
  // hand it over.
  bool receiveAtOnce(size_t minimum, size_t maximum, ReceiveCompletion& completion);
  void makeSSL();
  void releaseSSL();
  void begin();
  void pump();
  void stepHandshake(Done& done);
  // True when there is more to write that the carrier would take now.
  bool stepWrites(Done& done, size_t budget);
  // True when it stopped early for sends that were handed over meanwhile.
  bool stepReads(Done& done);
  void satisfyReceives(bool onlyFull, Done& done);
  // Moves the work other threads handed over; true when a cancel was asked for.
  bool takeIncoming();
  Bytes takeAhead(size_t maximum);
  // Cuts the last read buffer to the bytes read into it.
  void trimBack();
  void fail(ConnectionState state, NetError error, Done& done);
  // The handshake is over, one way or the other.
  void settleHandshake();
  void handshakeExpired();
  void finishCancel(Done& done);
  void failPending(const NetError& error, Done& done);
  void setState(ConnectionState state, std::optional<NetError> error, Done& done);
  NetError tlsError(int sslError);

  std::shared_ptr<TLSContext> context_;
  std::shared_ptr<Carrier> carrier_;
  ::ssl_st* ssl_ = nullptr;

  // Guarded by mutex_: what other threads hand over.
  mutable std::mutex mutex_;
  QueueRef queue_;  // the owner's: every callback runs there
  QueueRef work_;   // the connection's own: TLS and the carrier run there
  StateHandler stateHandler_;
  std::deque<PendingSend> incomingSends_;
  std::deque<PendingReceive> incomingReceives_;
  bool pumpScheduled_ = false;
  std::atomic<bool> sendsWaiting_{false};  // incomingSends_ is not empty
  bool cancelRequested_ = false;
  std::string identity_;
  std::vector<Bytes> spareBuffers_;  // empty, with room for kReadBuffer bytes
  std::optional<NetError> abandonRequested_;
  Nanos handshakeLimit_{0};
  std::function<void()> handshakeSettled_;

  // On the queue, or on a sender's thread writing at once; either holds pumpMutex_.
  std::recursive_mutex pumpMutex_;
  Phase phase_ = Phase::idle;
  bool pumping_ = false;  // a pass is under way (the lock is recursive)
  Done firstDone_;        // told before anything the next delivery carries
  std::deque<PendingSend> sends_;
  std::deque<PendingReceive> receives_;
  // Plaintext decrypted ahead of the receives: aheadBytes_ in all, the first buffer read
  // from aheadOffset_ on.
  std::deque<Bytes> ahead_;
  size_t aheadOffset_ = 0;
  size_t aheadBytes_ = 0;
  size_t backFill_ = 0;  // bytes read into the last buffer; it may be longer, from earlier use
  size_t backLimit_ = 0;  // what the last buffer is filled to
  bool bulk_ = false;     // a small buffer has filled: reads go into large ones from here on
  bool endOfStream_ = false;
  bool readToEnd_ = false;  // the last pass's reading ended with the carrier empty
  std::optional<NetError> failure_;  // why the connection ended, for later sends and receives
  std::optional<NetError> carrierError_;  // the last error the carrier reported through the BIO
  bool carrierEnded_ = false;             // the carrier's stream ended (for the BIO's EOF)
  std::optional<NetError> abandoned_;
  std::function<void()> settled_;
  std::shared_ptr<DispatchTimer> handshakeTimer_;
  friend struct CarrierBIO;
};

// The accepted connections of one listener whose TLS handshake has not completed: each gets
// a deadline, and when more than `most` wait the oldest gives way, so that idle or trickling
// peers that know no key cannot hold the listener's descriptors or its owner's slots for
// long. Any thread.
class PendingHandshakes {
 public:
  static constexpr size_t kMost = 64;
  static constexpr Nanos kDeadline = std::chrono::seconds(10);

  explicit PendingHandshakes(size_t most = kMost, Nanos deadline = kDeadline);
  // Before the connection is handed on (and started).
  void admit(const std::shared_ptr<TLSConnection>& connection);
  // Fails the oldest pending handshake; false when none is pending.
  bool shedOldest();
  size_t count() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<std::pair<uint64_t, std::weak_ptr<TLSConnection>>> waiting;  // oldest first
    uint64_t next = 0;
  };
  size_t most_;
  Nanos deadline_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What every listener shares: its handlers, its queue and its cancellation, behind one lock.
// The transport's listener keeps its own means of accepting beside it.
class ListenerHandlers {
 public:
  void setStateHandler(NetListener::StateHandler handler);
  void setNewConnectionHandler(NetListener::ConnectionHandler handler);
  // The queue of the first start; false for a later one.
  bool claimQueue(QueueRef queue);
  QueueRef queue();
  bool isCancelled();
  // Marks the listener cancelled and gives the queue to finish on (nullptr when it never
  // started); absent when it was cancelled already.
  std::optional<QueueRef> beginCancel();
  // On the queue: drops both handlers and reports `cancelled` to the state handler.
  void finishCancel();
  void report(ListenerState state, std::optional<NetError> error);
  // Hands an accepted connection to the owner, or cancels it when nobody takes it.
  void hand(const ConnectionRef& connection);

 private:
  std::mutex mutex_;
  QueueRef queue_;
  bool cancelled_ = false;
  NetListener::StateHandler stateHandler_;
  NetListener::ConnectionHandler connectionHandler_;
};

}  // namespace vx
