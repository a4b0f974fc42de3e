// Any byte stream into the receive path of an established host end. The input is a list of
// pieces: each a flag byte, a 16-bit length and that many bytes. An odd flag seals the bytes
// as one record under the peer's real cipher (its first byte the wire number), so that the
// checks behind the seal are reached too; an even flag sends them raw. Every piece is one
// write on the memory pipe.
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Memory/NetMemory.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <cstddef>
#include <cstdint>

using namespace vx;

namespace {
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const Bytes kKey(32, 0xA1);
volatile uint64_t sink;  // keeps the reads of the payload
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManualTime time;
  auto net = MemoryTransport::make();
  auto queue = DispatchQueue::main();
  auto params = vxTLSParameters({{kId, kKey}});

  std::shared_ptr<FramedConnection> host;
  uint64_t touched = 0;
  auto listener = net->listen(vxDefaultPort, params);
  listener->setNewConnectionHandler([&](ConnectionRef c) {
    host = FramedConnection::make(c, queue, ConnectionSide::host, {{kId, kKey}});
    host->onMessage = [&](Msg kind, ByteSpan payload) {
      touched += rawValue(kind);
      for (uint8_t b : payload) touched += b;
    };
    host->start();
  });
  listener->start(queue);
  time.runUntilIdle();

  auto peer = net->connect("host", vxDefaultPort, params);
  Bytes reply;
  peer->setStateHandler([&](ConnectionState s, std::optional<NetError>) {
    if (s != ConnectionState::ready) return;
    peer->receive(SessionHandshake::replySize, SessionHandshake::replySize,
                  [&](Bytes d, bool, std::optional<NetError>) { reply = std::move(d); });
  });
  peer->start(queue);
  time.runUntilIdle();
  auto handshake = SessionHandshake::make();
  peer->send(handshake->initiate(kId, kKey), {});
  time.runUntilIdle();
  auto cipher = handshake->finish(reply, kKey);

  ByteReader r(ByteSpan(data, size));
  while (r.remaining() >= 3) {
    uint8_t flag = r.u8();
    uint16_t length = r.u16();
    Bytes piece = r.bytes(std::min<size_t>(length, r.remaining()));
    if ((flag & 1) && !piece.empty()) {
      Bytes sealed = cipher->seal(piece);
      uint32_t l = uint32_t(sealed.size());
      Bytes framed{uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
      framed.insert(framed.end(), sealed.begin(), sealed.end());
      piece = std::move(framed);
    }
    if (!piece.empty()) peer->send(std::move(piece), {});
    if (flag & 2) time.runUntilIdle();
  }
  time.runUntilIdle();
  if (host) host->close("done");
  peer->cancel();
  listener->cancel();
  time.runUntilIdle();
  sink = touched;
  return 0;
}
