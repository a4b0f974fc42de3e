/*
 * Runs client and server connections over an in-memory transport, on a clock that the tests move
 * by hand, and checks what each end sees of handshakes, delays, stalls, resets and cancellation.
 * The fixture puts the same handlers on both ends of a link, and they write states, bytes and
 * errors into a record that the tests read. Work queued on the connections runs when the clock is
 * run or advanced, so results are read after that. Most tests take a ready pair, change its link
 * through the transport, then move time.
 */
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Memory/NetMemory.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace vx;

namespace {

const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The keys differ so that a known identity can be offered with the wrong key, as idA with keyB.
const Bytes keyA(32, 0xA1), keyB(32, 0xB2);

// What one side of a connection has seen so far. It is shared because the handlers keep using it
// after the function that made it returns.
struct End {
  ConnectionRef connection;
  std::vector<ConnectionState> states;
  std::optional<NetError> error;
  Bytes received;
  std::vector<uint64_t> arrivals;  // clock at each delivery
  bool ended = false;
  // Overwritten by each finished receive, also with nothing, while `error` comes from the state
  // handler and keeps its last value.
  std::optional<NetError> receiveError;
  int sendsDone = 0;
  bool recycles = false;  // gives every delivered buffer back
  // An end that has reported no state yet counts as being in setup.
  ConnectionState last() const { return states.empty() ? ConnectionState::setup : states.back(); }
};

class NetMemory : public ::testing::Test {
 protected:
  ManualTime time;
  std::shared_ptr<MemoryTransport> net = MemoryTransport::make();
  QueueRef queue = DispatchQueue::makeSerial("test.memory");
  ListenerRef listener;
  // Server ends in the order they were accepted; tests index this by the order of their connect
  // calls.
  std::vector<std::shared_ptr<End>> accepted;

  // The port is read back only after the queue has run, because the number passed in may be 0.
  uint16_t listen(const KeyList& keys, uint16_t port = 0) {
    listener = net->listen(port, vxTLSParameters(keys));
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      auto end = std::make_shared<End>();
      end->connection = c;
      accepted.push_back(end);
      attach(end);
    });
    listener->start(queue);
    time.runUntilIdle();
    return listener->port();
  }

  // Holds clients and accepted ends alike, so that TearDown reaches both.
  std::vector<std::shared_ptr<End>> ends;

  // The handlers hold their ends: each is cancelled, which drops its handler.
  void TearDown() override {
    for (auto& e : ends) e->connection->cancel();
    // The handlers capture the fixture, so the cancellations have to run while it still exists.
    time.runUntilIdle();
  }

  // The state handler is set before start, otherwise the first state, preparing, could be missed.
  void attach(const std::shared_ptr<End>& end) {
    ends.push_back(end);
    end->connection->setStateHandler([this, end](ConnectionState s, std::optional<NetError> e) {
      end->states.push_back(s);
      if (e) end->error = e;
      if (s == ConnectionState::ready) receiveMore(end);
    });
    end->connection->start(queue);
  }

  // Keeps one receive outstanding: each completion asks for the next until the stream ends or
  // fails. One receive yields at most 1,048,576 bytes, so a send of 1,500,000 needs at least two.
  void receiveMore(const std::shared_ptr<End>& end) {
    end->connection->receive(1, 1 << 20, [this, end](Bytes data, bool complete, std::optional<NetError> e) {
      end->received.insert(end->received.end(), data.begin(), data.end());
      // Must follow the copy into `received`, since the buffer is given away here.
      if (end->recycles) end->connection->recycle(std::move(data));
      if (!data.empty()) end->arrivals.push_back(time.nowNs());
      end->ended = complete;
      end->receiveError = e;
      if (!complete && !e) receiveMore(end);
    });
  }

  // Returns before the connection is up; the caller runs the clock to get a result.
  std::shared_ptr<End> connect(uint16_t port, const std::string& id = idA, const Bytes& key = keyA,
                               const std::string& host = "host.local") {
    auto end = std::make_shared<End>();
    end->connection = net->connect(host, port, vxTLSParameters({{id, key}}));
    attach(end);
    return end;
  }

  // A client and the server end it reached, both ready.
  std::pair<std::shared_ptr<End>, std::shared_ptr<End>> pair() {
    uint16_t port = listen({{idA, keyA}, {idB, keyB}});
    auto client = connect(port);
    time.runUntilIdle();
    EXPECT_EQ(client->last(), ConnectionState::ready);
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted.at(0)->last(), ConnectionState::ready);
    return {client, accepted.at(0)};
  }
};

// The third client offers a known identity with the other identity's key. The listener still hands
// over a server end for it, so three are accepted and the one at index 2 fails too.
TEST_F(NetMemory, TLSCompletesForEitherIdentityAndNotForAnotherKey) {
  uint16_t port = listen({{idA, keyA}, {idB, keyB}});
  auto a = connect(port, idA, keyA);
  auto b = connect(port, idB, keyB);
  auto wrong = connect(port, idA, keyB);
  time.runUntilIdle();
  EXPECT_EQ(a->states, (std::vector{ConnectionState::preparing, ConnectionState::ready}));
  EXPECT_EQ(b->last(), ConnectionState::ready);
  EXPECT_EQ(wrong->last(), ConnectionState::failed);
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_EQ(accepted[2]->last(), ConnectionState::failed);
}

TEST_F(NetMemory, ReusedStorageCarriesOnlyTheBytesOfItsNewUse) {
  auto [client, server] = pair();
  server->recycles = true;
  // Large, small, large again, of other lengths and contents each time: storage kept from
  // one use must show nothing of it in the next, whichever direction used it.
  Bytes expected;
  uint8_t seed = 1;
  for (size_t size : {size_t(1'500'000), size_t(70'000), size_t(300), size_t(1'200'000), size_t(90'000)}) {
    Bytes content = client->connection->storage(size);
    ASSERT_EQ(content.size(), size);
    // The i * 7 part repeats every 256 bytes, and i >> 11 shifts it by one every 2048, so bytes 0
    // and 256 equal the seed while byte 2048 is seed + 1. A block that is stale or misplaced
    // therefore tends to show.
    for (size_t i = 0; i < size; ++i) content[i] = uint8_t(seed + i * 7 + (i >> 11));
    ++seed;
    expected.insert(expected.end(), content.begin(), content.end());
    client->connection->send(std::move(content), [&](std::optional<NetError>) { ++client->sendsDone; });
    // Lets the server receive and give back its buffers before the next round asks for storage.
    time.runUntilIdle();
  }
  EXPECT_EQ(client->sendsDone, 5);
  ASSERT_EQ(server->received.size(), expected.size());
  EXPECT_TRUE(server->received == expected);
}

TEST_F(NetMemory, BytesArriveExactlyAfterThePipeDelay) {
  auto [client, server] = pair();
  net->links().at(0)->toServer().setDelay(250ms);
  uint64_t sentAt = time.nowNs();
  client->connection->send({1, 2, 3}, [&](std::optional<NetError>) { ++client->sendsDone; });
  // Stopping 1 ms short and then taking that last step pins the delay from both sides.
  time.advance(249ms);
  EXPECT_TRUE(server->received.empty());
  EXPECT_EQ(client->sendsDone, 1) << "a send completes once the bytes are in the pipe";
  time.advance(1ms);
  EXPECT_EQ(server->received, (Bytes{1, 2, 3}));
  // A single entry also shows that the three bytes came in one delivery, 250,000,000 ns after the
  // send.
  EXPECT_EQ(server->arrivals, std::vector<uint64_t>{sentAt + 250'000'000});
}

// Eight sends of 100,000 bytes are more than the stalled pipe may take in, so at least one
// completion has to wait. Releasing the pipe must finish them all without loss.
TEST_F(NetMemory, AStalledPipeHoldsTheWriterAtItsCapacity) {
  auto [client, server] = pair();
  auto& pipe = net->links().at(0)->toServer();
  pipe.setStalled(true);
  for (int i = 0; i < 8; ++i) {
    client->connection->send(Bytes(100'000, static_cast<uint8_t>(i)), [&](std::optional<NetError> e) {
      EXPECT_FALSE(e);
      ++client->sendsDone;
    });
  }
  time.advance(10s);
  EXPECT_TRUE(server->received.empty());
  EXPECT_LT(client->sendsDone, 8);
  EXPECT_LE(pipe.waitingBytes(), MemoryPipe::kDefaultCapacity);
  pipe.setStalled(false);
  time.runUntilIdle();
  EXPECT_EQ(client->sendsDone, 8);
  ASSERT_EQ(server->received.size(), 800'000u);
  // Byte 799,999 is the last of the eighth send, which was filled with 7.
  EXPECT_EQ(server->received[799'999], 7);
}

TEST_F(NetMemory, ACutLinkTellsNeitherEnd) {
  auto [client, server] = pair();
  net->links().at(0)->cut();
  client->connection->send({1}, {});
  server->connection->send({2}, {});
  // Even an hour on the clock brings no timeout or error; both ends stay ready and the bytes are
  // gone.
  time.advance(1h);
  EXPECT_TRUE(server->received.empty());
  EXPECT_TRUE(client->received.empty());
  EXPECT_EQ(client->last(), ConnectionState::ready);
  EXPECT_EQ(server->last(), ConnectionState::ready);
}

// Each end has a receive outstanding from its loop, and the reset completes it with the error
// checked here.
TEST_F(NetMemory, AResetFailsBothEnds) {
  auto [client, server] = pair();
  net->links().at(0)->reset();
  time.runUntilIdle();
  for (auto* end : {client.get(), server.get()}) {
    EXPECT_EQ(end->last(), ConnectionState::failed);
    ASSERT_TRUE(end->receiveError);
    EXPECT_EQ(end->receiveError->code, ECONNRESET);
    EXPECT_EQ(end->receiveError->description, "Connection reset by peer");
  }
}

TEST_F(NetMemory, ACancelledEndReachesThePeerAsTheEndOfItsStreamAfterItsData) {
  auto [client, server] = pair();
  net->links().at(0)->toServer().setDelay(1s);
  client->connection->send({7, 7}, {});
  time.runUntilIdle();
  client->connection->cancel();
  // Running until idle does not carry the clock over the 1 s delay, so the data and the end of the
  // stream are still on their way.
  time.runUntilIdle();
  EXPECT_EQ(client->last(), ConnectionState::cancelled);
  EXPECT_FALSE(server->ended);
  time.advance(1s);
  EXPECT_EQ(server->received, (Bytes{7, 7}));
  EXPECT_TRUE(server->ended);
}

// Both clients use a port without a listener; only the host differs. A refusal is final, while an
// unreachable host leaves the connection waiting with its error reported.
TEST_F(NetMemory, NoListenerRefusesAndAnUnreachableHostWaits) {
  auto refused = connect(4242);
  net->setUnreachable("far.away", true);
  auto far = connect(4242, idA, keyA, "far.away");
  time.runUntilIdle();
  EXPECT_EQ(refused->last(), ConnectionState::failed);
  EXPECT_EQ(refused->error->code, ECONNREFUSED);
  EXPECT_EQ(far->last(), ConnectionState::waiting);
  EXPECT_EQ(far->error->description, "Network is unreachable");
}

TEST_F(NetMemory, APortTakenByALiveListenerFails) {
  uint16_t port = listen({{idA, keyA}}, 47801);
  EXPECT_EQ(port, 47801);
  auto second = net->listen(47801, vxTLSParameters({{idA, keyA}}));
  // Starts empty, so a handler that is never called fails the check as well.
  std::optional<ListenerState> state;
  second->setStateHandler([&](ListenerState s, std::optional<NetError>) { state = s; });
  second->start(queue);
  time.runUntilIdle();
  EXPECT_EQ(state, ListenerState::failed);
}

}  // namespace

namespace {

// Callbacks given to a cancelled connection are still called, with ECANCELED, so a caller waiting
// on one is not left hanging.
TEST_F(NetMemory, WorkHandedOverAfterTheEndFailsAtOnce) {
  auto [client, server] = pair();
  client->connection->cancel();
  time.runUntilIdle();
  std::optional<NetError> receiveError, sendError;
  client->connection->receive(1, 10, [&](Bytes, bool, std::optional<NetError> e) { receiveError = e; });
  client->connection->send({1}, [&](std::optional<NetError> e) { sendError = e; });
  time.runUntilIdle();
  ASSERT_TRUE(receiveError && sendError);
  EXPECT_EQ(receiveError->code, ECANCELED);
  EXPECT_EQ(sendError->code, ECANCELED);
}

}  // namespace
