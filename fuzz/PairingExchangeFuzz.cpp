// Arbitrary maps fed to both sides of a pairing exchange in every phase. The first byte picks
// how far an honest run goes and which side then receives; each following line edits the
// message the honest peer would have sent next ("key=value" sets, "key" alone removes, an
// empty line sends it and starts the next one from an empty map). Nothing may escape but
// the exchange's own failures, and a failed or complete exchange must hold no key.
#include "VXShared/PairingV2.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace vx;

namespace {

PairingDevice clientDevice() { return {"0f8fad5b-d9cb-469f-a165-70867728950e", "Studio", "studio.local", "", ""}; }
PairingDevice hostDevice() { return {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "Office", "10.0.0.2", "100.64.0.1", ""}; }

void receive(PairingExchange& target, const PairingMessage& message) {
  try {
    target.receive(message);
  } catch (PairingFailure) {
  } catch (CryptoFailure) {
  }
  using Phase = PairingExchange::Phase;
  if (target.phase() == Phase::failed && (target.key() || target.code())) std::abort();
  if (target.key() && target.key()->size() != 32) std::abort();
  if (target.code() && target.code()->size() != 6) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto accept = [](const PairingDevice&) { return true; };
  auto client = PairingExchange::make(clientDevice(), ConnectionSide::viewer, accept);
  auto host = PairingExchange::make(hostDevice(), ConnectionSide::host, accept);

  // Steps of an honest run: 0 hello to the host, 1 key to the client, 2 reveal to the host,
  // 3 ok to the client, 4 both complete and the client receives.
  int steps = data[0] % 5;
  PairingMessage next = client->begin();
  bool toHost = true;
  for (int step = 0; step < steps && step < 3; ++step) {
    if (step == 2) {
      host->receive(next);
      next = host->approve();
    } else {
      next = *(toHost ? host : client)->receive(next);
    }
    toHost = !toHost;
  }
  if (steps == 4) client->receive(next);

  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  PairingMessage message = next;
  auto send = [&] {
    receive(toHost ? *host : *client, message);
    message.clear();
  };
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) {
      send();
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      message.erase(std::string(line));
    else
      message[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  send();
  return 0;
}
