#include "Platform/Linux/NetTLS.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx {

NetError netErrorFromErrno(int code) { return NetError{code, std::strerror(code)}; }

NetError tlsParametersError() { return NetError{EINVAL, "TLS parameters refused"}; }

// OpenSSL reads and writes the carrier directly through this BIO, so no bytes are copied
// through an intermediate buffer.
struct CarrierBIO {
  static TLSConnection* owner(BIO* bio) { return static_cast<TLSConnection*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, size_t size, size_t* written) {
    BIO_clear_retry_flags(bio);
    TLSConnection* c = owner(bio);
    CarrierIO r = c->carrier_->write(reinterpret_cast<const uint8_t*>(data), size);
    if (r.bytes > 0) {
      *written = r.bytes;
      return 1;
    }
    if (r.wouldBlock) {
      BIO_set_retry_write(bio);
    } else {
      c->carrierError_ = r.error ? *r.error : netErrorFromErrno(EPIPE);
    }
    return 0;
  }

  static int read(BIO* bio, char* data, size_t size, size_t* readBytes) {
    BIO_clear_retry_flags(bio);
    TLSConnection* c = owner(bio);
    CarrierIO r = c->carrier_->read(reinterpret_cast<uint8_t*>(data), size);
    if (r.bytes > 0) {
      *readBytes = r.bytes;
      return 1;
    }
    if (r.wouldBlock) {
      BIO_set_retry_read(bio);
    } else if (r.endOfStream) {
      c->carrierEnded_ = true;
    } else {
      c->carrierError_ = r.error ? *r.error : netErrorFromErrno(EIO);
    }
    return 0;
  }

  static long ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_EOF: return owner(bio)->carrierEnded_ ? 1 : 0;
      default: return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vx carrier");
      BIO_meth_set_write_ex(made, write);
      BIO_meth_set_read_ex(made, read);
      BIO_meth_set_ctrl(made, ctrl);
      BIO_meth_set_create(made, create);
      return made;
    }();
    return m;
  }
};

std::shared_ptr<TLSConnection> TLSConnection::make(std::shared_ptr<TLSContext> context,
                                                   std::shared_ptr<Carrier> carrier) {
  return std::make_shared<TLSConnection>(std::move(context), std::move(carrier));
}

TLSConnection::TLSConnection(std::shared_ptr<TLSContext> context, std::shared_ptr<Carrier> carrier)
    : context_(std::move(context)), carrier_(std::move(carrier)) {}

// Made when the connection starts, on its own queue: a listener's queue hands on every
// connection it accepts, and this is the costliest part of a new one.
void TLSConnection::makeSSL() {
  if (!context_ || ssl_) return;
  ssl_ = SSL_new(context_->get());
  if (!ssl_) {
    ERR_clear_error();
    return;
  }
  BIO* bio = BIO_new(CarrierBIO::method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer whose process died sends no close_notify; its stream simply ends. Records above
  // carry their own integrity, so a plain end is the end of the stream.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (context_->side() == TLSSide::server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

// Once the connection has ended, on its queue: whoever lets go of it last is spared this.
void TLSConnection::releaseSSL() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

TLSConnection::~TLSConnection() {
  if (carrier_) carrier_->close();
  releaseSSL();
}

void TLSConnection::setStateHandler(StateHandler handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
}

void TLSConnection::start(QueueRef queue) {
  QueueRef work;
  {
    std::lock_guard lock(mutex_);
    if (queue_) return;
    queue_ = queue;
    // TLS runs on a queue of its own, so that it overlaps with the owner's work on `queue`.
    work_ = DispatchQueue::makeSerial("vx.net.tls", QoS::userInteractive);
    work = work_;
  }
  auto begin = [self = shared_from_this()] { self->begin(); };
  // A connection starts on the caller's thread once its item is over, with no wake; an
  // accepted one only while the listener's queue has nothing else waiting, so that a busy
  // listener goes on accepting.
  if (context_ && context_->side() == TLSSide::client) {
    work->handOff(std::move(begin));
  } else {
    work->handOffUnlessBusy(std::move(begin));
  }
}

void TLSConnection::deliver(Done& done, bool last) {
  if (!firstDone_.empty()) {
    done.insert(done.begin(), std::make_move_iterator(firstDone_.begin()), std::make_move_iterator(firstDone_.end()));
    firstDone_.clear();
  }
  if (done.empty()) return;
  auto run = [done = std::move(done)] {
    for (auto& fn : done) fn();
  };
  if (last) {
    queue_->handOff(std::move(run));
  } else {
    queue_->async(std::move(run));
  }
  done.clear();
}

void TLSConnection::limitHandshake(Nanos deadline, std::function<void()> settled) {
  std::lock_guard lock(mutex_);
  handshakeLimit_ = deadline;
  handshakeSettled_ = std::move(settled);
}

void TLSConnection::abandonHandshake(NetError why) {
  {
    std::lock_guard lock(mutex_);
    if (!abandonRequested_) abandonRequested_ = std::move(why);
  }
  // Not started yet: begin() finds it.
  requestPump(true);
}

void TLSConnection::settleHandshake() {
  if (handshakeTimer_) handshakeTimer_->cancel();
  handshakeTimer_.reset();
  if (auto settled = std::move(settled_)) {
    settled_ = nullptr;
    settled();
  }
}

void TLSConnection::handshakeExpired() {
  std::lock_guard pumping(pumpMutex_);
  if (phase_ != Phase::connecting && phase_ != Phase::handshaking) return;
  Done done;
  fail(ConnectionState::failed, NetError{ETIMEDOUT, "TLS handshake timed out"}, done);
  deliver(done);
}

void TLSConnection::begin() {
  std::lock_guard pumping(pumpMutex_);
  Done done;
  if (phase_ != Phase::idle) return;
  Nanos limit{0};
  {
    std::lock_guard lock(mutex_);
    limit = handshakeLimit_;
    settled_ = std::move(handshakeSettled_);
    handshakeSettled_ = nullptr;
  }
  if (limit.count() > 0) {
    handshakeTimer_ = DispatchTimer::make(work_, limit, Nanos(0), Nanos(0), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->handshakeExpired();
    });
  }
  makeSSL();
  if (!ssl_) {
    phase_ = Phase::connecting;
    fail(ConnectionState::failed, tlsParametersError(), done);
  } else {
    phase_ = Phase::connecting;
    // Told with whatever is delivered first, even from within the carrier's start: the
    // owner hears of preparing before anything else, with no wake of its own.
    setState(ConnectionState::preparing, std::nullopt, firstDone_);
    std::weak_ptr<TLSConnection> weak = shared_from_this();
    CarrierEvents events;
    events.connected = [weak] {
      if (auto self = weak.lock()) {
        std::lock_guard pumping(self->pumpMutex_);
        if (self->phase_ != Phase::connecting) return;
        self->phase_ = Phase::handshaking;
        self->pump();
      }
    };
    events.waiting = [weak](NetError error) {
      if (auto self = weak.lock()) {
        std::lock_guard pumping(self->pumpMutex_);
        if (self->phase_ != Phase::connecting) return;
        Done d;
        self->fail(ConnectionState::waiting, std::move(error), d);
        self->deliver(d);
      }
    };
    events.failed = [weak](NetError error) {
      if (auto self = weak.lock()) {
        std::lock_guard pumping(self->pumpMutex_);
        if (self->phase_ != Phase::connecting) return;
        Done d;
        self->fail(ConnectionState::failed, std::move(error), d);
        self->deliver(d);
      }
    };
    events.io = [weak] {
      if (auto self = weak.lock()) self->pump();
    };
    carrier_->start(work_, std::move(events));
  }
  // Delivered with the pass's own, as the hand-off that ends it.
  for (auto& fn : done) firstDone_.push_back(std::move(fn));
  done.clear();
  pump();
}

bool TLSConnection::writeAtOnce(Bytes& content, SendCompletion& completion) {
  std::unique_lock pumping(pumpMutex_, std::try_to_lock);
  if (!pumping.owns_lock()) return false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_ || cancelRequested_ || abandonRequested_ || !incomingSends_.empty()) return false;
  }
  if (phase_ != Phase::open || !sends_.empty()) return false;
  Done done;
  sends_.push_back(PendingSend{std::move(content), 0, std::move(completion)});
  const bool more = stepWrites(done, kWriteSlice);
  deliver(done);
  // What the carrier would not take now is written when it can take more.
  if (more || !sends_.empty()) requestPump(false);
  return true;
}

void TLSConnection::send(Bytes content, SendCompletion completion) {
  // A small send goes out on the caller's thread when no pass is running: the hop to the
  // connection's queue would cost more than the write.
  if (content.size() <= kAtOnce && writeAtOnce(content, completion)) return;
  {
    std::lock_guard lock(mutex_);
    incomingSends_.push_back(PendingSend{std::move(content), 0, std::move(completion)});
    sendsWaiting_.store(true, std::memory_order_relaxed);
  }
  requestPump(false);
}

bool TLSConnection::receiveAtOnce(size_t minimum, size_t maximum, ReceiveCompletion& completion) {
  std::unique_lock pumping(pumpMutex_, std::try_to_lock);
  if (!pumping.owns_lock() || pumping_) return false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_ || cancelRequested_ || abandonRequested_ || !incomingReceives_.empty()) return false;
  }
  if (phase_ != Phase::open) return false;
  // Decrypted already, to the receive's full size (as a pass answers at once too): answered
  // from here, without a pass on the connection's queue. A receive that less would satisfy
  // waits for the pass, which reads on first, so that large transfers keep coming in whole
  // chunks.
  if (receives_.empty() && ((aheadBytes_ > 0 && aheadBytes_ >= std::max(minimum, maximum)) || endOfStream_)) {
    Bytes data = takeAhead(maximum);
    const bool complete = endOfStream_ && aheadBytes_ == 0;
    Done done;
    done.push_back([c = std::move(completion), data = std::move(data), complete]() mutable {
      c(std::move(data), complete, std::nullopt);
    });
    deliver(done);
    return true;
  }
  return false;
}

void TLSConnection::receive(size_t minimum, size_t maximum, ReceiveCompletion completion) {
  maximum = std::max<size_t>(maximum, 1);
  if (receiveAtOnce(minimum, maximum, completion)) return;
  {
    std::lock_guard lock(mutex_);
    incomingReceives_.push_back(PendingReceive{minimum, maximum, std::move(completion)});
  }
  // A pass of its own would run on the thread that has just sent, between that send and
  // its sleep: where the answer to that send is meant to run.
  if (awaitArrival()) return;
  requestPump(false);
}

bool TLSConnection::awaitArrival() {
  std::unique_lock pumping(pumpMutex_, std::try_to_lock);
  if (!pumping.owns_lock()) return false;  // the pass under way takes it
  // Only when the last pass read until the carrier had nothing more do the next bytes to
  // arrive start a pass. One that stopped at the read-ahead bound left bytes in the socket
  // or in TLS, which an answer given at once may since have drained down to nothing ahead.
  if (phase_ != Phase::open || aheadBytes_ > 0 || endOfStream_ || !readToEnd_ || SSL_pending(ssl_) > 0) return false;
  std::lock_guard lock(mutex_);
  if (cancelRequested_ || abandonRequested_) return false;
  for (auto& r : incomingReceives_) receives_.push_back(std::move(r));
  incomingReceives_.clear();
  return true;
}

void TLSConnection::recycle(Bytes storage) {
  // Its length stays: those bytes need no zeroing when it is read into again.
  if (storage.capacity() < kReadBuffer) return;
  std::lock_guard lock(mutex_);
  if (spareBuffers_.size() < kSpareBuffers && !cancelRequested_) spareBuffers_.push_back(std::move(storage));
}

Bytes TLSConnection::storage(size_t size) {
  Bytes kept;
  if (size >= kPromptCompletion) {
    std::lock_guard lock(mutex_);
    if (!spareBuffers_.empty()) {
      kept = std::move(spareBuffers_.back());
      spareBuffers_.pop_back();
    }
  }
  kept.resize(size);
  return kept;
}

void TLSConnection::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelRequested_) return;
    cancelRequested_ = true;
    if (!queue_) {
      // Never started: nothing to report, only the carrier to release.
      stateHandler_ = nullptr;
      if (carrier_) carrier_->close();
      return;
    }
  }
  // The cancelled state is reported even when the owner lets go right after cancelling.
  requestPump(true);
}

std::string TLSConnection::remoteEndpoint() const { return carrier_ ? carrier_->remoteEndpoint() : std::string(); }

std::optional<NetPath> TLSConnection::currentPath() const { return carrier_ ? carrier_->path() : std::nullopt; }

std::string TLSConnection::pskIdentity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

void TLSConnection::requestPump(bool keepAlive) {
  QueueRef queue;
  {
    std::lock_guard lock(mutex_);
    if (!work_ || pumpScheduled_) return;
    pumpScheduled_ = true;
    queue = work_;
  }
  if (keepAlive) {
    queue->async([self = shared_from_this()] { self->pump(); });
  } else {
    queue->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
  }
}

bool TLSConnection::takeIncoming() {
  std::lock_guard lock(mutex_);
  pumpScheduled_ = false;
  for (auto& s : incomingSends_) sends_.push_back(std::move(s));
  incomingSends_.clear();
  sendsWaiting_.store(false, std::memory_order_relaxed);
  for (auto& r : incomingReceives_) receives_.push_back(std::move(r));
  incomingReceives_.clear();
  if (abandonRequested_ && !abandoned_) abandoned_ = abandonRequested_;
  return cancelRequested_;
}

void TLSConnection::pump() {
  std::lock_guard pumping(pumpMutex_);
  if (pumping_) return;  // a pass is under way on this thread: it sees what was handed over
  pumping_ = true;
  struct Unmark {
    bool& flag;
    ~Unmark() { flag = false; }
  } unmark{pumping_};
  Done done;
  bool cancel = takeIncoming();
  if (phase_ == Phase::idle) return;  // begin() pumps once it has run
  if (abandoned_ && (phase_ == Phase::connecting || phase_ == Phase::handshaking)) {
    fail(ConnectionState::failed, *abandoned_, done);
  }
  if (cancel) {
    if (phase_ != Phase::cancelled) finishCancel(done);
  } else {
    if (phase_ == Phase::handshaking) stepHandshake(done);
    // Reading and writing take turns, so that neither direction waits behind the other:
    // a slice of writing goes first (a small send never waits for reading ahead), then
    // what has arrived is read and handed on, and sends handed over while reading ahead
    // are written before reading on.
    while (phase_ == Phase::open) {
      const bool more = stepWrites(done, kWriteSlice);
      if (phase_ != Phase::open) break;
      const bool interrupted = stepReads(done);
      if (phase_ != Phase::open) break;
      // Sends handed over are taken here even when reading stopped at its bound without
      // seeing them: otherwise this pass would go round for them without end.
      const bool handedOver = interrupted || sendsWaiting_.load(std::memory_order_relaxed);
      if (handedOver && takeIncoming()) {
        finishCancel(done);
        break;
      }
      if (!more && !handedOver) break;
      // The pass goes on: what was read is handled by the owner meanwhile.
      deliver(done);
    }
  }
  // Work handed over after the end fails at once (and releases what its callbacks hold).
  if ((phase_ == Phase::failed || phase_ == Phase::cancelled) && failure_) failPending(*failure_, done);
  // The pass is over: this thread may run the owner's callbacks itself, with no wake.
  deliver(done, true);
}

void TLSConnection::stepHandshake(Done& done) {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    phase_ = Phase::open;
    if (const char* id = SSL_get_psk_identity(ssl_)) {
      std::lock_guard lock(mutex_);
      identity_ = id;
    }
    setState(ConnectionState::ready, std::nullopt, done);
    settleHandshake();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  fail(ConnectionState::failed, tlsError(e), done);
}

bool TLSConnection::stepWrites(Done& done, size_t budget) {
  size_t moved = 0;
  while (!sends_.empty()) {
    PendingSend& s = sends_.front();
    if (s.offset < s.content.size()) {
      if (moved >= budget) return true;
      size_t written = 0;
      ERR_clear_error();
      const size_t slice = std::min({s.content.size() - s.offset, budget - moved, kRecord});
      int r = SSL_write_ex(ssl_, s.content.data() + s.offset, slice, &written);
      if (r != 1) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return false;
        fail(ConnectionState::failed, tlsError(e), done);
        return false;
      }
      s.offset += written;
      moved += written;
      // What came meanwhile (a viewer's input behind a video frame) is read before the
      // rest of the slice is written.
      if (s.offset < s.content.size() && moved < budget && carrier_->takeArrival()) return true;
      continue;
    }
    const bool large = s.content.size() >= kPromptCompletion;
    if (s.completion) done.push_back([c = std::move(s.completion)] { c(std::nullopt); });
    if (large) recycle(std::move(s.content));
    sends_.pop_front();
    // The owner counts what is still in flight: a large send is reported done at once,
    // not with the rest of this pass.
    if (large) deliver(done);
  }
  return false;
}

void TLSConnection::satisfyReceives(bool onlyFull, Done& done) {
  bool any = false;
  bool large = false;
  while (!receives_.empty()) {
    PendingReceive& r = receives_.front();
    bool enough = aheadBytes_ > 0 && aheadBytes_ >= r.minimum && (!onlyFull || aheadBytes_ >= r.maximum);
    if (!enough && !endOfStream_) break;
    Bytes data = takeAhead(r.maximum);
    bool complete = endOfStream_ && aheadBytes_ == 0;
    if (r.completion) {
      done.push_back([c = std::move(r.completion), data = std::move(data), complete]() mutable {
        c(std::move(data), complete, std::nullopt);
      });
    }
    large = large || r.maximum >= kPromptCompletion;
    receives_.pop_front();
    any = true;
  }
  // A full receive goes to the owner now, to be handled while the next is read. Unless it
  // is a small one with none waiting behind it (a handshake's message): the owner asks for
  // more only once it has handled it, so it may as well run on this thread once the pass is
  // over, with no wake.
  if (any && onlyFull && (large || !receives_.empty())) deliver(done);
}

bool TLSConnection::stepReads(Done& done) {
  // Decrypts ahead of the receives, up to a bound, so that TLS overlaps with the owner's
  // work; the plaintext waits in buffers of up to kReadBuffer bytes. A receive that can be
  // filled to its maximum is answered at once; the others when nothing more has arrived.
  readToEnd_ = false;
  for (;;) {
    satisfyReceives(true, done);
    if (endOfStream_) break;
    const size_t cap = std::max(kReadAhead, receives_.empty() ? size_t(0) : receives_.front().minimum);
    if (aheadBytes_ >= cap) {
      // Full: room made by the receives waiting lets it read on.
      const size_t waiting = receives_.size();
      satisfyReceives(false, done);
      if (receives_.size() < waiting) continue;
      return false;
    }
    if (sendsWaiting_.load(std::memory_order_relaxed)) {
      satisfyReceives(false, done);
      return true;
    }
    if (ahead_.empty() || backFill_ >= backLimit_) {
      // A small buffer filled up: this stream carries more than handshakes and input.
      if (!ahead_.empty()) bulk_ = true;
      trimBack();
      Bytes fresh;
      {
        std::lock_guard lock(mutex_);
        if (!spareBuffers_.empty()) {
          fresh = std::move(spareBuffers_.back());
          spareBuffers_.pop_back();
        }
      }
      // Until then one record's room: a megabyte for a few small messages would be fresh
      // pages to fault in on every connection.
      backLimit_ = fresh.capacity() >= kReadBuffer || bulk_ ? kReadBuffer : kRecord;
      if (fresh.capacity() < backLimit_) fresh.reserve(backLimit_);
      ahead_.push_back(std::move(fresh));
      backFill_ = 0;
    }
    Bytes& back = ahead_.back();
    const size_t room = std::min(kRecord, backLimit_ - backFill_);
    // Only bytes this buffer never held are zeroed on the way; a reused one is overwritten.
    if (back.size() < backFill_ + room) back.resize(backFill_ + room);
    size_t n = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_, back.data() + backFill_, room, &n);
    if (rc == 1) {
      backFill_ += n;
      aheadBytes_ += n;
      continue;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      readToEnd_ = e == SSL_ERROR_WANT_READ;
      break;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      endOfStream_ = true;
      break;
    }
    fail(ConnectionState::failed, tlsError(e), done);
    return false;
  }
  satisfyReceives(false, done);
  return false;
}

void TLSConnection::trimBack() {
  if (!ahead_.empty()) ahead_.back().resize(backFill_);
}

Bytes TLSConnection::takeAhead(size_t maximum) {
  trimBack();
  // A few bytes alone in a record's buffer (a handshake's message, a request): they leave
  // in a copy, rather than taking the buffer to the owner's thread to be freed there while
  // another is made for the next read. (A large buffer, kept whole for bulk data, goes on
  // as below: cleared, it would be zeroed anew as it is read into again.)
  if (ahead_.size() == 1 && aheadOffset_ == 0 && aheadBytes_ > 0 && aheadBytes_ <= std::min(maximum, kSmallCopy) &&
      ahead_.front().capacity() < kReadBuffer) {
    Bytes& only = ahead_.front();
    Bytes data(only.begin(), only.end());
    only.clear();
    backFill_ = 0;
    aheadBytes_ = 0;
    return data;
  }
  // A whole buffer that fits goes as it is.
  if (!ahead_.empty() && aheadOffset_ == 0 && ahead_.front().size() <= maximum) {
    Bytes data = std::move(ahead_.front());
    ahead_.pop_front();
    aheadBytes_ -= data.size();
    return data;
  }
  Bytes data;
  data.reserve(std::min(maximum, aheadBytes_));
  while (data.size() < maximum && !ahead_.empty()) {
    Bytes& front = ahead_.front();
    size_t take = std::min(maximum - data.size(), front.size() - aheadOffset_);
    data.insert(data.end(), front.begin() + ptrdiff_t(aheadOffset_), front.begin() + ptrdiff_t(aheadOffset_ + take));
    aheadOffset_ += take;
    aheadBytes_ -= take;
    if (aheadOffset_ == front.size()) {
      recycle(std::move(front));
      ahead_.pop_front();
      aheadOffset_ = 0;
    }
  }
  return data;
}

void TLSConnection::fail(ConnectionState state, NetError error, Done& done) {
  phase_ = Phase::failed;
  failure_ = error;
  carrier_->close();
  releaseSSL();
  settleHandshake();
  failPending(error, done);
  setState(state, std::move(error), done);
}

void TLSConnection::finishCancel(Done& done) {
  if (phase_ == Phase::open) {
    // What fits into the carrier now still leaves, then a close_notify if it fits too.
    while (phase_ == Phase::open && stepWrites(done, kWriteSlice)) {
    }
  }
  if (phase_ == Phase::open) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  phase_ = Phase::cancelled;
  if (carrier_) carrier_->close();
  releaseSSL();
  settleHandshake();
  failure_ = netErrorFromErrno(ECANCELED);
  // The owner hears of the cancel before its pending work is failed.
  StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(stateHandler_);
    stateHandler_ = nullptr;
  }
  if (handler) done.push_back([h = std::move(handler)] { h(ConnectionState::cancelled, std::nullopt); });
  failPending(*failure_, done);
}

void TLSConnection::failPending(const NetError& error, Done& done) {
  for (auto& s : sends_) {
    if (s.completion) done.push_back([c = std::move(s.completion), error] { c(error); });
  }
  sends_.clear();
  bool first = true;
  for (auto& r : receives_) {
    Bytes data;
    if (first) data = takeAhead(r.maximum);
    first = false;
    if (r.completion) {
      done.push_back([c = std::move(r.completion), data = std::move(data), error]() mutable {
        c(std::move(data), false, error);
      });
    }
  }
  receives_.clear();
  ahead_.clear();
  aheadOffset_ = aheadBytes_ = 0;
}

void TLSConnection::setState(ConnectionState state, std::optional<NetError> error, Done& done) {
  StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = stateHandler_;
  }
  if (handler) done.push_back([h = std::move(handler), state, error] { h(state, error); });
}

NetError TLSConnection::tlsError(int sslError) {
  if (carrierError_) {
    NetError e = std::move(*carrierError_);
    carrierError_.reset();
    ERR_clear_error();
    return e;
  }
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) {
    if (carrierEnded_) return NetError{ECONNRESET, "TLS error: the stream ended during the handshake"};
    return NetError{EPROTO, "TLS error " + std::to_string(sslError)};
  }
  const char* reason = ERR_reason_error_string(code);
  return NetError{EPROTO, std::string("TLS error: ") + (reason ? reason : "unknown")};
}

PendingHandshakes::PendingHandshakes(size_t most, Nanos deadline) : most_(std::max<size_t>(1, most)), deadline_(deadline) {}

void PendingHandshakes::admit(const std::shared_ptr<TLSConnection>& connection) {
  std::shared_ptr<TLSConnection> oldest;
  uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next++;
    state_->waiting.emplace_back(id, connection);
    while (state_->waiting.size() > most_ && !oldest) {
      oldest = state_->waiting.front().second.lock();
      state_->waiting.pop_front();
    }
  }
  connection->limitHandshake(deadline_, [weak = std::weak_ptr<State>(state_), id] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    std::erase_if(state->waiting, [id](const auto& entry) { return entry.first == id; });
  });
  if (oldest) oldest->abandonHandshake(NetError{ECONNABORTED, "TLS handshake given up: too many at once"});
}

bool PendingHandshakes::shedOldest() {
  std::shared_ptr<TLSConnection> oldest;
  {
    std::lock_guard lock(state_->mutex);
    while (!state_->waiting.empty() && !oldest) {
      oldest = state_->waiting.front().second.lock();
      state_->waiting.pop_front();
    }
  }
  if (!oldest) return false;
  oldest->abandonHandshake(NetError{ECONNABORTED, "TLS handshake given up: out of descriptors"});
  return true;
}

size_t PendingHandshakes::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void ListenerHandlers::setStateHandler(NetListener::StateHandler handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
}

void ListenerHandlers::setNewConnectionHandler(NetListener::ConnectionHandler handler) {
  std::lock_guard lock(mutex_);
  connectionHandler_ = std::move(handler);
}

bool ListenerHandlers::claimQueue(QueueRef queue) {
  std::lock_guard lock(mutex_);
  if (queue_) return false;
  queue_ = std::move(queue);
  return true;
}

QueueRef ListenerHandlers::queue() {
  std::lock_guard lock(mutex_);
  return queue_;
}

bool ListenerHandlers::isCancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::optional<QueueRef> ListenerHandlers::beginCancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return std::nullopt;
  cancelled_ = true;
  return queue_;
}

void ListenerHandlers::finishCancel() {
  NetListener::StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(stateHandler_);
    stateHandler_ = nullptr;
    connectionHandler_ = nullptr;
  }
  if (handler) handler(ListenerState::cancelled, std::nullopt);
}

void ListenerHandlers::report(ListenerState state, std::optional<NetError> error) {
  NetListener::StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = stateHandler_;
  }
  if (handler) handler(state, std::move(error));
}

void ListenerHandlers::hand(const ConnectionRef& connection) {
  NetListener::ConnectionHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) handler = connectionHandler_;
  }
  if (handler) {
    handler(connection);
  } else {
    connection->cancel();
  }
}

}  // namespace vx
