/*
 * Carries one password from the menu process to the askpass process of the ssh child it launched.
 * On the asking side, requestPassword connects and blocks on a semaphore while advance runs on
 * sender_ as a resumable sequence: read the nonce, verify the peer, echo the nonce, half-close,
 * then read the password until the connection ends. On the menu's side, answerAskpass checks that
 * echo and the peer, then takes the secret from the ticket by the peer's parent process. A ticket
 * yields nothing until it is armed, and one mutex guards its child and secret together.
 */
#include "VXShared/LocalIPC.hpp"

#include "VXShared/LocalIPCInternal.hpp"

#include <algorithm>

namespace vx {

using namespace localipc;

// The mutex is not recursive, so `launch` must not call back into this ticket. Arming again
// replaces the earlier child and secret, even one not yet taken.
void AskpassTicket::arm(SecretBytes secret, const Launch& launch) {
  std::lock_guard guard(lock_);
  const int32_t child = launch();  // a throw leaves the ticket as it was; `secret` wipes itself
  child_ = child;
  secret_ = std::move(secret);
}

std::optional<SecretBytes> AskpassTicket::take(int32_t parent) {
  std::lock_guard guard(lock_);
  if (!child_ || !secret_ || *child_ != parent) return std::nullopt;
  if (!processes_->childRunning(*child_)) return std::nullopt;
  // Moving from an optional leaves it engaged, so the reset is what marks the secret as gone; a
  // second take then fails on secret_. The refusals above change nothing, so a wrong parent does
  // not use up the password.
  auto secret = std::move(secret_);
  secret_.reset();
  return secret;
}

std::optional<SecretBytes> AskpassTicket::withdraw() {
  std::lock_guard guard(lock_);
  auto secret = std::move(secret_);
  secret_.reset();
  child_.reset();
  return secret;
}

void AskpassTicket::clear() {
  std::lock_guard guard(lock_);
  secret_.reset();
  child_.reset();
}

struct LocalIPC::PasswordRequest {
  struct Outcome {
    std::mutex mutex;
    std::optional<SecretBytes> password;
    DispatchSemaphore ended;
  };

  Link link;
  int32_t menu = 0;
  std::weak_ptr<Outcome> outcome;
  Inbox nonce{kNonceSize};
  Inbox answer{kMaxPassword + 1};  // one byte more tells a password that is too long
  bool echoed = false;
  bool halfClosed = false;

  void end(std::optional<SecretBytes> password) {
    if (link.finished) return;
    link.end();
    if (auto o = outcome.lock()) {
      std::lock_guard lock(o->mutex);
      o->password = std::move(password);
      o->ended.signal();
    }
  }
};

std::optional<SecretBytes> LocalIPC::requestPassword(int32_t menuPID) {
  const std::string path = socketPath(LocalRole::menu, menuPID);
  if (path.size() > LocalSockets::kMaxPath) return std::nullopt;
  auto connected = sockets_->connect(path);
  if (!connected.connection) return std::nullopt;
  auto outcome = std::make_shared<PasswordRequest::Outcome>();
  auto request = std::make_shared<PasswordRequest>();
  request->link.connection = connected.connection;
  request->menu = menuPID;
  request->outcome = outcome;
  std::weak_ptr<LocalIPC> self = weak_from_this();
  // The request owns its connection and timer through the link, so their callbacks hold it weakly;
  // a strong capture would make a cycle.
  std::weak_ptr<PasswordRequest> weak = request;
  request->link.deadline = sender_->asyncAfterCancellable(kExchangeLimit, [weak] {
    if (auto r = weak.lock()) r->end(std::nullopt);
  });
  connected.connection->start(sender_, [self, weak] {
    auto endpoint = self.lock();
    auto r = weak.lock();
    if (endpoint && r) endpoint->advance(r);
  });
  outcome->ended.wait(kExchangeLimit);
  std::lock_guard lock(outcome->mutex);
  return std::move(outcome->password);
}

void LocalIPC::advance(const std::shared_ptr<PasswordRequest>& request) {
  sender_->assertCurrent();
  Link& link = request->link;
  LocalConnection& connection = *link.connection;
  if (link.finished) return;
  if (!link.outbox.flush(connection)) return request->end(std::nullopt);
  if (!request->echoed) {
    const LocalIOStatus status = request->nonce.fill(connection, kNonceSize);
    if (status == LocalIOStatus::waiting) return;
    if (status != LocalIOStatus::moved) return request->end(std::nullopt);
    const LocalRole menu = LocalRole::menu;
    auto peer = verified(connection, std::span(&menu, 1));
    if (!peer || peer->pid != request->menu) return request->end(std::nullopt);
    link.outbox = Outbox(SecretBytes(request->nonce.bytes()));
    request->echoed = true;
    if (!link.outbox.flush(connection)) return request->end(std::nullopt);
  }
  // Half-closing with nonce bytes still unsent would cut the echo short, so a partial write waits
  // for the next call.
  if (!link.outbox.empty()) return;
  if (!request->halfClosed) {
    connection.shutdownWrite();
    request->halfClosed = true;
  }
  const LocalIOStatus status = request->answer.fill(connection, kMaxPassword + 1);
  if (status == LocalIOStatus::waiting) return;
  // Only a password that ended is whole: one cut off by the deadline is not a password.
  const size_t size = request->answer.size();
  // A password of 1024 bytes ends with size 1024 and passes; with 1025 bytes the fill reports
  // moved and the password is refused, as is an empty one.
  if (status == LocalIOStatus::ended && size >= 1 && size <= kMaxPassword)
    return request->end(SecretBytes(request->answer.bytes()));
  request->end(std::nullopt);
}

// The menu's half of the exchange: the input must be the nonce alone, from the same askpass
// process that the first check found, whose parent is the armed ssh child.
void LocalIPC::answerAskpass(Incoming& exchange) {
  Link& link = exchange.link;
  if (role_ != LocalRole::menu) return link.end();
  const ByteSpan input = exchange.input.bytes();
  if (!std::equal(input.begin(), input.end(), exchange.nonce.begin(), exchange.nonce.end())) return link.end();
  const LocalRole askpass = LocalRole::askpass;
  auto second = verified(*link.connection, std::span(&askpass, 1));
  if (!second || !(second->process == exchange.first.process)) return link.end();
  auto parent = identity_->parentOf(exchange.first.pid);
  if (!parent) return link.end();
  // Taking comes last because it empties the ticket: an earlier refusal leaves the password for
  // the right asker.
  auto secret = recoveryTicket_.take(*parent);
  if (!secret) return link.end();
  link.outbox = Outbox(std::move(*secret));
  // The asker accepts a password only once the connection has ended, so the close is part of the
  // answer.
  link.closeWhenWritten = true;
}

}  // namespace vx
