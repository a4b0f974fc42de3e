// The pieces of the local channel's endpoint that its receiving, sending and askpass sides
// share. Internal.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Platform/LocalSockets.hpp"
#include "VXShared/LocalIPC.hpp"

#include <chrono>
#include <cstddef>

namespace vx::localipc {

constexpr size_t kNonceSize = 16;
constexpr size_t kMaxMessage = 8192;
constexpr size_t kMaxHostKeys = 98304;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kChunk = 1024;
constexpr int kBacklog = 16;
// The whole of one connection's exchange, on either end.
constexpr Nanos kExchangeLimit = std::chrono::seconds(1);

// Bytes on their way out, written as the connection takes them.
class Outbox {
 public:
  Outbox() = default;
  explicit Outbox(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  // Writes what the connection takes now; false once it has failed.
  bool flush(LocalConnection& connection);
  bool empty() const { return sent_ == bytes_.size(); }

 private:
  SecretBytes bytes_;
  size_t sent_ = 0;
};

// Bytes read so far, in storage made once at its full size: what was read never moves, so
// no unwiped copy of it is left behind.
class Inbox {
 public:
  explicit Inbox(size_t capacity) : bytes_(capacity) {}
  // Reads in chunks until `limit` bytes are held (moved), or the connection has nothing more
  // for now (waiting), has ended or has failed.
  LocalIOStatus fill(LocalConnection& connection, size_t limit);
  ByteSpan bytes() const { return bytes_.span().first(used_); }
  size_t size() const { return used_; }

 private:
  SecretBytes bytes_;
  size_t used_ = 0;
};

// What every exchange has: its connection, the deadline that ends it and its bytes on their
// way out.
struct Link {
  LocalConnectionRef connection;
  WorkItemRef deadline;
  Outbox outbox;
  bool finished = false;
  bool closeWhenWritten = false;

  void end() {
    finished = true;
    if (deadline) deadline->cancel();
    if (connection) connection->close();
  }
};

}  // namespace vx::localipc

namespace vx {

// One connection a receiver serves, on its receive queue.
struct LocalIPC::Incoming {
  explicit Incoming(Verified first) : first(std::move(first)) {}
  localipc::Link link;
  Verified first;
  Bytes nonce;
  // One byte more than the largest body, to tell "too long" from "just fits".
  localipc::Inbox input{localipc::kNonceSize + localipc::kMaxHostKeys + 1};
  bool answered = false;
};

}  // namespace vx
