// A stand-in for the viewer app: connects to the host with the one identity and key of a
// pairing (StandInPairing.hpp) over the framed connection, sends a hello and prints what
// comes back, one line per message ("got <kind>") and "closed: <reason>" at the end.
// Arguments:
//   --pairing FILE   the pairing (as the menu-app stand-in made it)
//   --port N         the host's port (default the session port), on 127.0.0.1
//   --desktop N      the desktop slot to ask for (default 0)
//   --client NAME    the viewer's name in the hello (default "Stand-in")
//   --wrong-key      use another key than the pairing's
//   --repeat N       connect, send the hello and close N times, --parallel at once; print
//   --parallel M     "done <ok> <failed>" at the end (a connection counts as ok once its
//                    handshake completed)
// Exits with status 0 when it was closed by the host or it was told to repeat, 1 when the
// handshake never completed.
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "VXShared/Store.hpp"
#include "VXShared/WireRecords.hpp"
#include "StandInPairing.hpp"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace vx;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Run {
  PlatformServices services;
  standin::Pairing pairing;
  uint16_t port = vxDefaultPort;
  int64_t desktop = 0;
  std::string client = "Stand-in";
  int repeat = 0, parallel = 1;
  int started = 0, finished = 0, ok = 0, failed = 0;
  bool talkative = true;
  int status = 1;

  Bytes helloBytes() const {
    Hello hello(1280, 800, 1, 60, client, desktop);
    hello.lockClientID = pairing.identity;
    hello.lockOwner = VXStore::make(services)->lockOwner(pairing.key, pairing.identity);
    hello.clipboardVersion = 1;
    return hello.encoded();
  }

  void connectOnce() {
    ++started;
    KeyList keys;
    keys.emplace_back(pairing.identity, SecretBytes(pairing.key));
    auto net = services.net->connect("127.0.0.1", port, vxTLSParameters(keys));
    auto conn = FramedConnection::make(net, DispatchQueue::main(), ConnectionSide::viewer, std::move(keys));
    auto ready = std::make_shared<bool>(false);
    std::weak_ptr<FramedConnection> weak = conn;
    conn->onReady = [this, weak, ready] {
      *ready = true;
      auto c = weak.lock();
      if (!c) return;
      c->send(Msg::hello, helloBytes());
      if (talkative) say("sent hello");
      if (repeat > 0) c->close("done");
    };
    conn->onMessage = [this](Msg kind, ByteSpan payload) {
      if (!talkative) return;
      std::string line = "got " + std::string(msgName(kind));
      if (kind == Msg::error) line += ": " + std::string(payload.begin(), payload.end());
      say(line);
    };
    // The connection keeps itself until it is closed; the callback lets it go.
    conn->onClosed = [this, conn, ready](const std::string& reason) mutable {
      ++finished;
      (*ready ? ok : failed)++;
      if (talkative) say("closed: " + reason);
      if (repeat == 0) {
        status = *ready ? 0 : 1;
        Dispatch::stopMain();
      } else if (started < repeat) {
        connectOnce();
      } else if (finished == repeat) {
        say("done " + std::to_string(ok) + " " + std::to_string(failed));
        status = 0;
        Dispatch::stopMain();
      }
      DispatchQueue::main()->async([c = std::move(conn)] {});
    };
    conn->start();
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Run run;
  run.services = linuxServices();
  std::string pairingPath;
  bool wrongKey = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--pairing" && value) pairingPath = argv[++i];
    else if (a == "--port" && value) run.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    else if (a == "--desktop" && value) run.desktop = std::stoi(argv[++i]);
    else if (a == "--client" && value) run.client = argv[++i];
    else if (a == "--repeat" && value) run.repeat = std::stoi(argv[++i]);
    else if (a == "--parallel" && value) run.parallel = std::stoi(argv[++i]);
    else if (a == "--wrong-key") wrongKey = true;
    else return say("usage: tw_viewer_standin --pairing FILE [--port N] [--desktop N] [--client NAME] [--wrong-key] [--repeat N --parallel M]"), 2;
  }
  auto pairing = standin::readPairing(pairingPath);
  if (!pairing) return say("no pairing"), 2;
  run.pairing = std::move(*pairing);
  if (wrongKey) run.pairing.key = run.services.crypto->randomBytes(32);
  run.talkative = run.repeat == 0;
  DispatchQueue::main()->async([&] {
    const int first = run.repeat > 0 ? std::min(run.parallel, run.repeat) : 1;
    for (int i = 0; i < first; ++i) run.connectOnce();
  });
  Dispatch::runMain();
  return run.status;
}
