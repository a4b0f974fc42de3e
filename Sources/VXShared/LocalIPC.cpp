#include "VXShared/LocalIPC.hpp"

#include "Foundation/FileIO.hpp"
#include "Foundation/VXLog.hpp"
#include "VXShared/LocalIPCInternal.hpp"
#include "VXShared/Pairing.hpp"
#include "VXShared/SigningIdentity.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vx {

using namespace localipc;

namespace {

// Connections a receiver serves at once, each for at most the exchange limit; any beyond
// are closed at once, so that a flood costs neither descriptors nor waiting.
constexpr size_t kMaxServed = kBacklog;

// Endpoints whose socket file goes at normal process exit.
std::mutex& exitMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<LocalIPC>>& exitList() {
  static auto* list = new std::vector<std::weak_ptr<LocalIPC>>;  // outlives other statics at exit
  return *list;
}

}  // namespace

namespace localipc {

bool Outbox::flush(LocalConnection& connection) {
  bool failed = false;
  writeAll(bytes_.span().subspan(sent_), [&](ByteSpan part) -> std::ptrdiff_t {
    const LocalIO io = connection.write(part);
    if (io.status == LocalIOStatus::failed) failed = true;
    if (io.status != LocalIOStatus::moved) return 0;
    sent_ += io.count;
    return static_cast<std::ptrdiff_t>(io.count);
  });
  return !failed;
}

LocalIOStatus Inbox::fill(LocalConnection& connection, size_t limit) {
  limit = std::min(limit, bytes_.size());
  while (used_ < limit) {
    const LocalIO io = connection.read(bytes_.mutableSpan().subspan(used_, std::min(kChunk, limit - used_)));
    if (io.status != LocalIOStatus::moved) return io.status;
    used_ += io.count;
  }
  return LocalIOStatus::moved;
}

}  // namespace localipc

struct LocalIPC::Outgoing {
  struct Tally {
    std::mutex mutex;
    size_t open = 0;
    bool delivered = false;
    DispatchSemaphore allEnded;
    void ended(bool acknowledged) {
      std::lock_guard lock(mutex);
      delivered = delivered || acknowledged;
      if (--open == 0) allEnded.signal();
    }
  };

  Link link;
  int32_t pid = 0;
  LocalRole target = LocalRole::menu;
  std::shared_ptr<const SecretBytes> body;
  std::weak_ptr<Tally> tally;
  Inbox input{kNonceSize + 1};  // the nonce, then the acknowledgement
  bool echoed = false;
  bool halfClosed = false;

  void end(bool acknowledged) {
    if (link.finished) return;
    link.end();
    if (auto t = tally.lock()) t->ended(acknowledged);
  }
};

LocalIPC::LocalIPC(std::optional<LocalRole> role, std::string directory, std::optional<std::string> team,
                   const PlatformServices& services)
    : sockets_(services.localSockets),
      identity_(services.executableIdentity),
      role_(role),
      directory_(std::move(directory)),
      pid_(sockets_->ownProcess()),
      uid_(sockets_->effectiveUser()),
      team_(std::move(team)),
      receiver_(DispatchQueue::makeSerial("tidewater.ipc.receive", QoS::defaultQoS)),
      sender_(DispatchQueue::makeSerial("tidewater.ipc.send", QoS::defaultQoS)),
      recoveryTicket_(identity_) {}

LocalIPC::~LocalIPC() {
  if (listener_) {
    listener_->cancel();
    removeListenerFile();
  }
}

std::shared_ptr<LocalIPC> LocalIPC::make(const PlatformServices& services) {
  auto own = services.executableIdentity->own();
  std::optional<LocalRole> role = own ? localRoleWithIdentifier(own->identifier) : std::nullopt;
  std::optional<std::string> team;
  if (own && SigningIdentity::validTeam(own->team)) team = own->team;
  return std::make_shared<LocalIPC>(role, "/tmp/tidewater.ipc." + std::to_string(services.localSockets->effectiveUser()),
                                    std::move(team), services);
}

std::shared_ptr<LocalIPC> LocalIPC::makeForTest(std::optional<LocalRole> role, std::string directory,
                                                std::optional<std::string> team, const PlatformServices& services) {
  return std::make_shared<LocalIPC>(role, std::move(directory), std::move(team), services);
}

std::string LocalIPC::socketPath(LocalRole role, int32_t pid) const {
  return directory_ + "/" + std::string(toString(role)) + "." + std::to_string(pid);
}

std::string LocalIPC::listenerPathForTest() const { return role_ ? socketPath(*role_, pid_) : std::string(); }

bool LocalIPC::safeDirectory() const { return sockets_->privateFolder(directory_); }

void LocalIPC::removeListenerFile() const {
  if (role_) sockets_->removeFile(socketPath(*role_, pid_));
}

std::optional<LocalIPC::Verified> LocalIPC::verified(LocalConnection& connection,
                                                     std::span<const LocalRole> allowed) const {
  if (!team_) return std::nullopt;
  auto peer = connection.peer();
  if (!peer || peer->uid != uid_ || !peer->identity) return std::nullopt;
  for (LocalRole role : allowed) {
    if (peer->identity->identifier == localRoleIdentifier(role) && peer->identity->team == *team_)
      return Verified{role, peer->pid, *peer};
  }
  return std::nullopt;
}

void LocalIPC::observe(LocalChannel channel, Handler handler) {
  DispatchQueue::main()->assertCurrent();
  if (!role_ || receiver(channel) != *role_) return;
  handlers_[channel] = std::move(handler);
  if (listener_) return;
  if (!team_) return;
  if (!safeDirectory()) {
    vxLog("IPC directory unavailable");
    return;
  }
  const std::string path = socketPath(*role_, pid_);
  LocalListenerRef listener;
  if (path.size() <= LocalSockets::kMaxPath) {
    sockets_->removeFile(path);
    listener = sockets_->listen(path, kBacklog);
  }
  if (!listener) {
    vxLog("Could not create the local IPC listener");
    return;
  }
  std::weak_ptr<LocalIPC> weak = weak_from_this();
  listener->start(receiver_, [weak](LocalConnectionRef connection) {
    if (auto self = weak.lock()) self->accept(std::move(connection));
  });
  listener_ = std::move(listener);
  std::lock_guard lock(exitMutex());
  static const bool hooked = [] {
    std::atexit([] {
      std::lock_guard lock(exitMutex());
      for (const auto& endpoint : exitList())
        if (auto strong = endpoint.lock()) strong->removeListenerFile();
    });
    return true;
  }();
  (void)hooked;
  exitList().push_back(weak);
}

// MARK: Receiving

void LocalIPC::accept(LocalConnectionRef connection) {
  receiver_->assertCurrent();
  if (incoming_.size() >= kMaxServed) return connection->close();
  auto first = verified(*connection, kLocalRoles);
  if (!first) return connection->close();
  Bytes nonce = VXPairing::nonce();
  if (nonce.size() != kNonceSize) return connection->close();

  auto exchange = std::make_shared<Incoming>(std::move(*first));
  exchange->link.connection = connection;
  exchange->link.outbox = Outbox(SecretBytes(nonce));
  exchange->nonce = std::move(nonce);
  incoming_.insert(exchange);
  std::weak_ptr<LocalIPC> self = weak_from_this();
  std::weak_ptr<Incoming> weak = exchange;
  // The limit bounds the whole exchange, however the peer spreads its bytes.
  exchange->link.deadline = receiver_->asyncAfterCancellable(kExchangeLimit, [self, weak] {
    auto endpoint = self.lock();
    auto e = weak.lock();
    if (endpoint && e) endpoint->finish(e);
  });
  connection->start(receiver_, [self, weak] {
    auto endpoint = self.lock();
    auto e = weak.lock();
    if (endpoint && e) endpoint->advance(e);
  });
}

void LocalIPC::advance(const std::shared_ptr<Incoming>& exchange) {
  receiver_->assertCurrent();
  Link& link = exchange->link;
  if (link.finished) return;
  if (!link.outbox.flush(*link.connection)) return finish(exchange);
  if (!exchange->answered) {
    const LocalIOStatus status = exchange->input.fill(*link.connection, kNonceSize + kMaxHostKeys + 1);
    if (status == LocalIOStatus::failed) return finish(exchange);  // includes bytes of another process
    if (status == LocalIOStatus::waiting) return;
    // The end of the input, or more of it than any message may have.
    exchange->answered = true;
    answer(*exchange);
    if (link.finished) return finish(exchange);
    if (!link.outbox.flush(*link.connection)) return finish(exchange);
  }
  if (link.closeWhenWritten && link.outbox.empty()) finish(exchange);
}

void LocalIPC::answer(Incoming& exchange) {
  Link& link = exchange.link;
  const ByteSpan input = exchange.input.bytes();
  if (exchange.first.role == LocalRole::askpass) return answerAskpass(exchange);
  if (input.size() > kNonceSize + kMaxHostKeys || input.size() < kNonceSize ||
      !std::equal(exchange.nonce.begin(), exchange.nonce.end(), input.begin()))
    return link.end();
  const LocalRole peerRole = exchange.first.role;
  auto second = verified(*link.connection, std::span(&peerRole, 1));
  if (!second || !(second->process == exchange.first.process)) return link.end();
  auto message = LocalMessage::fromBytes(input.subspan(kNonceSize));
  if (!message) return link.end();
  if (message->channel() != LocalChannel::hostKeys && input.size() > kNonceSize + kMaxMessage) return link.end();
  if (!message->accepted(exchange.first.role, *role_, exchange.first.pid)) return link.end();
  std::weak_ptr<LocalIPC> weak = weak_from_this();
  DispatchQueue::main()->async([weak, message = std::move(*message)] {
    if (auto self = weak.lock()) self->deliver(message);
  });
  const uint8_t ack = 1;
  link.outbox = Outbox(SecretBytes(ByteSpan(&ack, 1)));
  link.closeWhenWritten = true;
}

void LocalIPC::deliver(const LocalMessage& message) {
  DispatchQueue::main()->assertCurrent();
  auto handler = handlers_.find(message.channel());
  if (handler != handlers_.end()) handler->second(message);
}

void LocalIPC::finish(const std::shared_ptr<Incoming>& exchange) {
  receiver_->assertCurrent();
  exchange->link.end();
  incoming_.erase(exchange);
}

// MARK: Sending

bool LocalIPC::send(const LocalMessage& message, std::optional<int32_t> toPID) {
  const uint64_t deadline = Dispatch::nowNs() + static_cast<uint64_t>(kExchangeLimit.count());
  if (!role_ || message.sender() != *role_) return false;
  if (message.needsTarget() && !toPID) return false;
  if (!message.valid(pid_) || !safeDirectory()) return false;
  auto json = message.encoded();
  if (!json) return false;
  auto body = std::make_shared<const SecretBytes>(ByteSpan(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
  secureWipe(*json);
  const size_t limit = message.channel() == LocalChannel::hostKeys ? kMaxHostKeys : kMaxMessage;
  if (body->size() > limit) return false;
  const LocalRole target = receiver(message.channel());
  auto candidates = identity_->processesWithIdentifier(localRoleIdentifier(target));
  if (candidates.empty()) return false;

  // Every receiver is spoken to at once, each within what is left of the one limit, so that
  // receivers that stall cost the caller that limit once, not once each.
  auto tally = std::make_shared<Outgoing::Tally>();
  std::vector<std::shared_ptr<Outgoing>> exchanges;
  std::weak_ptr<LocalIPC> self = weak_from_this();
  for (int32_t q : candidates) {
    if (q < 1 || q == pid_ || (toPID && q != *toPID)) continue;
    const std::string path = socketPath(target, q);
    if (path.size() > LocalSockets::kMaxPath) continue;
    auto outcome = sockets_->connect(path);
    if (!outcome.connection) {
      if (outcome.refused && sockets_->processGone(q)) sockets_->removeFile(path);
      continue;
    }
    auto exchange = std::make_shared<Outgoing>();
    exchange->link.connection = outcome.connection;
    exchange->pid = q;
    exchange->target = target;
    exchange->body = body;
    exchange->tally = tally;
    exchanges.push_back(exchange);
  }
  {
    std::lock_guard lock(tally->mutex);
    tally->open = exchanges.size();
  }
  if (exchanges.empty()) return false;
  const uint64_t now = Dispatch::nowNs();
  const Nanos left(deadline > now ? deadline - now : 0);
  for (const auto& exchange : exchanges) {
    std::weak_ptr<Outgoing> weak = exchange;
    exchange->link.deadline = sender_->asyncAfterCancellable(left, [weak] {
      if (auto e = weak.lock()) e->end(false);
    });
    exchange->link.connection->start(sender_, [self, weak] {
      auto endpoint = self.lock();
      auto e = weak.lock();
      if (endpoint && e) endpoint->advance(e);
    });
  }
  tally->allEnded.wait(left);
  std::lock_guard lock(tally->mutex);
  return tally->delivered;
  // An exchange still at work when the limit has passed ends here with `exchanges`.
}

void LocalIPC::advance(const std::shared_ptr<Outgoing>& exchange) {
  sender_->assertCurrent();
  Link& link = exchange->link;
  LocalConnection& connection = *link.connection;
  if (link.finished) return;
  if (!link.outbox.flush(connection)) return exchange->end(false);
  if (!exchange->echoed) {
    const LocalIOStatus status = exchange->input.fill(connection, kNonceSize);
    if (status == LocalIOStatus::waiting) return;
    if (status != LocalIOStatus::moved) return exchange->end(false);
    auto peer = verified(connection, std::span(&exchange->target, 1));
    if (!peer || peer->pid != exchange->pid) return exchange->end(false);
    SecretBytes out(kNonceSize + exchange->body->size());
    std::copy_n(exchange->input.bytes().begin(), kNonceSize, out.data());
    std::copy(exchange->body->span().begin(), exchange->body->span().end(), out.data() + kNonceSize);
    link.outbox = Outbox(std::move(out));
    exchange->echoed = true;
    if (!link.outbox.flush(connection)) return exchange->end(false);
  }
  if (!link.outbox.empty()) return;
  if (!exchange->halfClosed) {
    connection.shutdownWrite();
    exchange->halfClosed = true;
  }
  const LocalIOStatus status = exchange->input.fill(connection, kNonceSize + 1);
  if (status == LocalIOStatus::waiting) return;
  exchange->end(status == LocalIOStatus::moved && exchange->input.bytes()[kNonceSize] == 1);
}

}  // namespace vx
