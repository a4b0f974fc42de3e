#include "VXShared/FramedConnection.hpp"

#include "Foundation/SecretBytes.hpp"

#include <openssl/crypto.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace vx {
namespace {

const std::string kVersionReason = "Update Tidewater on the other Mac. This connection requires transport version 2.";
const std::string kPairAgain = "Pair again to connect";
const std::string kAuthenticationFailed = "Session authentication failed. Check pairing and update the other Mac.";
const std::string kHandshakeFailed = "Handshake failed";

// The length field of the record at `at`, if it is one a record can have.
std::optional<size_t> recordLength(const uint8_t* at) {
  const size_t length = ByteReader(ByteSpan(at, 4)).u32();
  if (length < FramedConnection::kRecordOverhead || length - FramedConnection::kRecordOverhead > FramedConnection::kMaxPayload) {
    return std::nullopt;
  }
  return length;
}

bool allFinite(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

bool isClipboard(Msg kind) { return kind == Msg::clipboardToHost || kind == Msg::clipboardToViewer; }

// Video is the one kind that is held back for the others to overtake.
bool isVideo(Msg kind) { return kind == Msg::video; }

// A held-back record up to this size is sealed where the last one's completion runs; a
// larger one on a queue of its own, so that the owner's queue goes on with messages.
constexpr size_t kSealWhereSent = 64 * 1024;

}  // namespace

std::shared_ptr<FramedConnection> FramedConnection::make(ConnectionRef connection, QueueRef queue,
                                                         ConnectionSide side, KeyList keys) {
  return std::make_shared<FramedConnection>(std::move(connection), std::move(queue), side, std::move(keys));
}

FramedConnection::FramedConnection(ConnectionRef connection, QueueRef queue, ConnectionSide side, KeyList keys)
    : connection_(std::move(connection)),
      queue_(std::move(queue)),
      side_(side),
      keys_(std::move(keys)),
      sealQueue_(DispatchQueue::global(QoS::userInteractive)) {}

FramedConnection::~FramedConnection() {
  // Its time-out would otherwise hold this connection's memory until it is due.
  if (handshakeTimeout_) handshakeTimeout_->cancel();
  for (auto& [identity, key] : keys_) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
}

void FramedConnection::start() {
  // The ephemeral key is made elsewhere while TCP and TLS run, so that its cost falls on
  // neither the queue nor the set-up's path; the handshake makes its own if it is not there
  // in time.
  auto prepared = std::make_shared<PreparedHandshake>();
  prepared_ = prepared;
  DispatchQueue::global(QoS::userInitiated)->async([prepared] {
    {
      std::lock_guard guard(prepared->mutex);
      if (prepared->claimed) return;
    }
    std::shared_ptr<SessionHandshake> made;
    try {
      made = SessionHandshake::make();
    } catch (CryptoFailure) {
      return;  // the handshake tries again, and reports it
    }
    std::lock_guard guard(prepared->mutex);
    if (!prepared->claimed) prepared->made = std::move(made);
  });
  connection_->setStateHandler(weakly(shared_from_this(), [](FramedConnection& self, ConnectionState state,
                                                              std::optional<NetError> error) {
    self.stateChanged(state, error);
  }));
  connection_->start(queue_);
}

const std::shared_ptr<SessionHandshake>& FramedConnection::handshake() {
  queue_->assertCurrent();
  if (handshake_) return handshake_;
  if (prepared_) {
    std::lock_guard guard(prepared_->mutex);
    prepared_->claimed = true;
    handshake_ = std::move(prepared_->made);
  }
  prepared_.reset();
  if (!handshake_) handshake_ = SessionHandshake::make();
  return handshake_;
}

void FramedConnection::stateChanged(ConnectionState state, const std::optional<NetError>& error) {
  queue_->assertCurrent();
  std::string description = error ? error->description : std::string();
  switch (state) {
    case ConnectionState::waiting: close("no route to the other Mac: " + description); break;
    case ConnectionState::failed: close("network failure: " + description); break;
    case ConnectionState::ready: negotiate(); break;
    case ConnectionState::cancelled: close("connection cancelled"); break;
    case ConnectionState::setup:
    case ConnectionState::preparing: break;
  }
}

void FramedConnection::negotiate() {
  queue_->assertCurrent();
  if (negotiating_) return;
  negotiating_ = true;
  if (onSecured) onSecured();
  if (isClosed()) return;
  handshakeTimeout_ = queue_->asyncAfterCancellable(kHandshakeTimeout, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    bool unfinished;
    {
      std::lock_guard guard(self->lock_);
      unfinished = !self->closed_ && !self->cipher_;
    }
    if (unfinished) self->close(kVersionReason);
  });
  if (side_ == ConnectionSide::viewer) {
    if (keys_.size() != 1) {
      close(kPairAgain);
      return;
    }
    Bytes offer;
    try {
      offer = handshake()->initiate(keys_[0].first, keys_[0].second);
    } catch (TransportFailure) {
      close(kPairAgain);
      return;
    } catch (CryptoFailure) {
      close(kPairAgain);
      return;
    }
    connection_->send(std::move(offer), weakly(shared_from_this(), [](FramedConnection& self, std::optional<NetError> e) {
      if (e) self.close(kHandshakeFailed);
    }));
  }
  receiveTag();
}

void FramedConnection::receiveTag() {
  queue_->assertCurrent();
  constexpr size_t tagSize = SessionHandshake::magic.size();
  const size_t whole = side_ == ConnectionSide::viewer ? SessionHandshake::replySize : SessionHandshake::offerSize;
  // The tag decides as soon as it is here; what of the rest came with it is taken along, so
  // that a handshake that arrived whole is handled in one pass.
  connection_->receive(tagSize, whole, weakly(shared_from_this(), [whole](FramedConnection& self, Bytes data, bool,
                                                                         std::optional<NetError>) {
    if (self.isClosed()) return;
    if (data.size() < tagSize || std::memcmp(data.data(), SessionHandshake::magic.data(), tagSize) != 0) {
      self.close(kVersionReason);
      return;
    }
    if (data.size() == whole) {
      self.handshakeArrived(data);
      return;
    }
    self.receiveHandshakeRest(std::move(data));
  }));
}

void FramedConnection::receiveHandshakeRest(Bytes start) {
  queue_->assertCurrent();
  const size_t whole = side_ == ConnectionSide::viewer ? SessionHandshake::replySize : SessionHandshake::offerSize;
  const size_t rest = whole - start.size();
  connection_->receive(rest, rest, weakly(shared_from_this(), [rest, start = std::move(start)](
                                                                   FramedConnection& self, Bytes data, bool,
                                                                   std::optional<NetError>) {
    if (self.isClosed()) return;
    if (data.size() < rest) {
      self.close(kVersionReason);
      return;
    }
    Bytes message = start;
    message.insert(message.end(), data.begin(), data.end());
    self.handshakeArrived(message);
  }));
}

void FramedConnection::handshakeArrived(const Bytes& message) {
  queue_->assertCurrent();
  if (side_ == ConnectionSide::viewer) {
    std::shared_ptr<RecordCipher> cipher;
    try {
      cipher = handshake()->finish(message, keys_[0].second);
    } catch (TransportFailure) {
      close(kAuthenticationFailed);
      return;
    } catch (CryptoFailure) {
      close(kAuthenticationFailed);
      return;
    }
    install(std::move(cipher));
    return;
  }
  std::shared_ptr<SessionHandshake> responder;
  try {
    responder = handshake();
  } catch (CryptoFailure) {
    close(kAuthenticationFailed);
    return;
  }
  // The key agreement runs on a worker: the host's queue carries every connection's set-up,
  // and this is the costliest step of each. The reply goes out from there once the offer is
  // verified, ahead of every record and of the agreement, which its MAC does not need: the
  // viewer's half of the agreement overlaps with the host's. The cipher is installed back on
  // the queue.
  DispatchQueue::global(QoS::userInteractive)->async([self = shared_from_this(), responder, message] {
    HandshakeAnswer answer;
    std::shared_ptr<RecordCipher> cipher;
    bool refused = false;
    try {
      answer = responder->answer(message, self->keys_);
    } catch (TransportFailure) {
      refused = true;
    } catch (CryptoFailure) {
      refused = true;
    }
    if (!refused && !self->isClosed()) {
      self->connection_->send(std::move(answer.reply), weakly(self, [](FramedConnection& me, std::optional<NetError> e) {
        if (e) me.close(kHandshakeFailed);
      }));
      try {
        cipher = responder->agree();
      } catch (TransportFailure) {
        refused = true;
      } catch (CryptoFailure) {
        refused = true;
      }
    }
    if (refused) {
      self->queue_->async([self] { self->close(kAuthenticationFailed); });
      return;
    }
    if (self->isClosed()) return;
    self->queue_->async([self, identity = std::move(answer.identity), cipher = std::move(cipher)]() mutable {
      if (self->isClosed()) return;
      self->peerIdentity_ = std::move(identity);
      self->install(std::move(cipher));
    });
  });
}

void FramedConnection::install(std::shared_ptr<RecordCipher> cipher) {
  queue_->assertCurrent();
  {
    std::lock_guard guard(lock_);
    cipher_ = std::move(cipher);
  }
  if (handshakeTimeout_) handshakeTimeout_->cancel();
  handshakeTimeout_.reset();
  if (onReady) onReady();
  // Two receives wait at the network at any time, each asking again as it completes: the
  // next chunk is already here when one has been drained, instead of a round trip to the
  // network's queue later. Chunks still arrive, and are drained, in order.
  for (int i = 0; i < kReceivesWaiting && !isClosed(); ++i) receiveRecords();
}

void FramedConnection::receiveRecords() {
  queue_->assertCurrent();
  connection_->receive(1, kReceiveChunk, weakly(shared_from_this(), [](FramedConnection& self, Bytes data,
                                                                       bool complete, std::optional<NetError> e) {
    if (self.isClosed()) return;  // the other waiting receive, after a close
    if (!data.empty()) self.take(std::move(data));
    if (e) {
      self.close("receive failed: " + e->description);
    } else if (complete) {
      self.close("the other Mac closed the connection");
    } else if (!self.isClosed()) {
      self.receiveRecords();
    }
  }));
}

void FramedConnection::take(Bytes chunk) {
  queue_->assertCurrent();
  const size_t unconsumed = buffer_.size() - offset_;
  if (unconsumed == 0) {
    if (assembling_) std::swap(buffer_, spare_);  // keeps the assembly storage
    assembling_ = false;
    // The drained chunk's storage goes back to the network for its next reads.
    connection_->recycle(std::exchange(buffer_, std::move(chunk)));
    offset_ = 0;
    drain();
    return;
  }
  // A record split over chunks is assembled in storage kept from record to record: its
  // start, then as much of each chunk as completes it. The records after it are read
  // where the chunk holds them.
  if (!assembling_) {
    spare_.clear();
    spare_.insert(spare_.end(), buffer_.begin() + ptrdiff_t(offset_), buffer_.end());
    std::swap(buffer_, spare_);  // the old chunk's storage goes with the next swap
    assembling_ = true;
  } else if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(offset_));
  }
  offset_ = 0;
  size_t rest = chunk.size();
  if (unconsumed >= 4) {
    if (auto length = recordLength(buffer_.data())) rest = std::min(rest, *length + 4 - unconsumed);
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + ptrdiff_t(rest));
  drain();
  if (isClosed() || rest == chunk.size()) return;
  // The record is complete and drained: on with the chunk itself.
  std::swap(buffer_, spare_);
  assembling_ = false;
  connection_->recycle(std::exchange(buffer_, std::move(chunk)));
  offset_ = rest;
  drain();
}

void FramedConnection::drain() {
  queue_->assertCurrent();
  if (isClosed()) return;
  // Installed on this queue and never replaced: read without the senders' lock.
  const std::shared_ptr<RecordCipher>& cipher = cipher_;
  size_t consumed = offset_;
  const size_t size = buffer_.size();
  while (size - consumed >= 5) {
    uint8_t* at = buffer_.data() + consumed;
    const std::optional<size_t> length = recordLength(at);
    if (!length) {
      close("Invalid record length");
      return;
    }
    if (size - consumed < *length + 4) break;
    std::optional<Msg> kind;
    const size_t plaintextSize = *length - RecordCipher::overhead;
    if (cipher) {
      try {
        // Opened in place: the plaintext takes the place of the ciphertext.
        cipher->openInto(ByteSpan(at + 4, *length), std::span<uint8_t>(at + 4, plaintextSize));
        kind = msgFromRawValue(at[4]);
      } catch (TransportFailure) {
        kind.reset();
      } catch (CryptoFailure) {
        kind.reset();
      }
    }
    if (!kind || !accepts(*kind, int64_t(plaintextSize) - 1, otherSide(side_))) {
      close("Invalid authenticated record");
      return;
    }
    consumed += *length + 4;
    if (onMessage) onMessage(*kind, ByteSpan(at + 5, plaintextSize - 1));
    // A password leaves no plain copy behind in the receive buffer.
    if (*kind == Msg::unlock) secureWipe(std::span<uint8_t>(at + 4, plaintextSize));
    if (isClosed()) return;
  }
  // What is left moves to the front when the next chunk comes (take), once per chunk; a
  // buffer drained whole keeps its length for the network to read into again.
  offset_ = consumed;
}

void FramedConnection::send(Msg kind, ByteSpan payload) { enqueue(kind, payload); }

void FramedConnection::sendJSON(Msg kind, const nlohmann::json& record) {
  if (!allFinite(record)) return;
  std::string text;
  try {
    text = record.dump();
  } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
    return;
  }
  enqueue(kind, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool FramedConnection::sendClipboard(ByteSpan packet) {
  return enqueue(side_ == ConnectionSide::viewer ? Msg::clipboardToHost : Msg::clipboardToViewer, packet);
}

bool FramedConnection::enqueue(Msg kind, ByteSpan payload) {
  const int64_t size = int64_t(payload.size());
  if (!accepts(kind, size, side_)) return false;
  std::optional<std::string> closing;
  {
    std::lock_guard guard(lock_);
    if (closed_ || !cipher_) return false;
    if (side_ == ConnectionSide::viewer && !sentHello_ && kind != Msg::hello && kind != Msg::forgetRequest && kind != Msg::forgetProof) {
      return false;
    }
    if (isClipboard(kind)) {
      if (pending_ >= kMaxPendingClipboard || pendingBytes_ + size > kMaxPendingClipboardBytes) return false;
    } else if (pending_ >= kMaxPending) {
      closing = "Send queue limit exceeded";
    }
    if (!closing && pendingBytes_ + size > kMaxPendingBytes) closing = "Send queue limit exceeded";
    if (!closing) {
      if (kind == Msg::hello) sentHello_ = true;
      ++pending_;
      pendingBytes_ += size;
      const uint8_t wire = rawValue(kind);
      // Every byte is written below, so kept storage needs no clearing.
      Bytes record = connection_->storage(4 + 1 + payload.size() + RecordCipher::overhead);
      const uint32_t length = uint32_t(record.size() - 4);
      record[0] = uint8_t(length >> 24);
      record[1] = uint8_t(length >> 16);
      record[2] = uint8_t(length >> 8);
      record[3] = uint8_t(length);
      const bool video = isVideo(kind);
      if (video && (videoOnItsWay_ || !heldBack_.empty())) {
        // Sealed in place when its turn comes; the tag's bytes are written then.
        record[4] = wire;
        if (!payload.empty()) std::memcpy(record.data() + 5, payload.data(), payload.size());
        heldBack_.push_back(HeldBack{std::move(record), size});
        return true;
      }
      const ByteSpan parts[] = {ByteSpan(&wire, 1), payload};
      try {
        cipher_->sealInto(parts, std::span<uint8_t>(record.data() + 4, record.size() - 4));
      } catch (TransportFailure) {
        closing = "Could not protect record";
      } catch (CryptoFailure) {
        closing = "Could not protect record";
      }
      if (closing) {
        --pending_;
        pendingBytes_ -= size;
      } else {
        handOver(std::move(record), size, video);
        return true;
      }
    }
  }
  close(*closing);
  return false;
}

void FramedConnection::handOver(Bytes record, int64_t size, bool video) {
  if (video) videoOnItsWay_ = true;
  // Still under the lock: records reach the network in the order of their counters.
  connection_->send(std::move(record), [weak = weak_from_this(), size, video](std::optional<NetError> e) {
    if (auto self = weak.lock()) self->sent(size, video, e);
  });
}

void FramedConnection::sent(int64_t size, bool video, const std::optional<NetError>& error) {
  std::optional<std::string> closing;
  {
    std::lock_guard guard(lock_);
    --pending_;
    pendingBytes_ -= size;
    if (video) {
      videoOnItsWay_ = false;
      if (!error && !closed_ && !heldBack_.empty() && !sealScheduled_) {
        if (heldBack_.front().record.size() <= kSealWhereSent) {
          closing = sealHeldBackLocked();
        } else {
          sealScheduled_ = true;
          sealQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->sealHeldBack();
          });
        }
      }
    }
  }
  if (error) {
    close("send failed: " + error->description);
  } else if (closing) {
    close(*closing);
  }
}

void FramedConnection::sealHeldBack() {
  std::optional<std::string> closing;
  {
    std::lock_guard guard(lock_);
    sealScheduled_ = false;
    closing = sealHeldBackLocked();
  }
  if (closing) close(*closing);
}

std::optional<std::string> FramedConnection::sealHeldBackLocked() {
  if (closed_ || videoOnItsWay_ || heldBack_.empty()) return std::nullopt;
  HeldBack next = std::move(heldBack_.front());
  heldBack_.pop_front();
  Bytes& record = next.record;
  const ByteSpan plaintext[] = {ByteSpan(record.data() + 4, record.size() - 4 - RecordCipher::overhead)};
  try {
    cipher_->sealInto(plaintext, std::span<uint8_t>(record.data() + 4, record.size() - 4));
  } catch (TransportFailure) {
    --pending_;
    pendingBytes_ -= next.size;
    return "Could not protect record";
  } catch (CryptoFailure) {
    --pending_;
    pendingBytes_ -= next.size;
    return "Could not protect record";
  }
  handOver(std::move(record), next.size, true);
  return std::nullopt;
}

void FramedConnection::close(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    closedSeen_.store(true, std::memory_order_release);
    // Held-back records never reach the network: they count no longer.
    for (const HeldBack& held : heldBack_) {
      --pending_;
      pendingBytes_ -= held.size;
    }
    heldBack_.clear();
  }
  connection_->cancel();
  queue_->async([self = shared_from_this(), reason] {
    if (self->onClosed) self->onClosed(reason);
  });
}

bool FramedConnection::isClosed() const {
  // Not the lock: a sender may hold it while it seals a large record.
  return closedSeen_.load(std::memory_order_acquire);
}

void FramedConnection::setRecordCountersForTest(uint64_t sent, uint64_t received) {
  std::lock_guard guard(lock_);
  if (cipher_) cipher_->setCountersForTest(sent, received);
}

int FramedConnection::pendingSends() const {
  std::lock_guard guard(lock_);
  return pending_;
}

}  // namespace vx
