// A whole host controller in one process, on manual time: the simulated Mac, the memory
// transport, and a menu-app stand-in over the fake local sockets; viewers connect with a
// pairing key and send their hello. Used by the controller's tests and the fuzz target.
#pragma once

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Memory/NetMemory.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/LocalIPC.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "VXShared/Store.hpp"
#include "support/FakeExecutableIdentity.hpp"
#include "support/FakeLocalSockets.hpp"
#include "support/NumberedUUID.hpp"
#include "support/ScratchFolder.hpp"
#include "vxhost/HostApp.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::test {

inline constexpr int32_t kHostPID = 9300, kMenuPID = 9001;
inline const std::string kIPCFolder = "/tmp/tidewater.ipc.501";

// The menu app as the host sees it: records what it receives, answers key requests with
// its credentials while `answers` holds, and confirms revocations while `confirms` holds.
struct MenuStandIn {
  std::shared_ptr<LocalIPC> ipc;
  std::vector<LocalMessage> received;
  std::vector<SessionCredential> credentials;
  bool answers = true;
  bool confirms = false;

  // Copies of the received payloads of type T, in order of arrival; other kinds are skipped.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& m : received)
      if (auto* p = std::get_if<T>(&m.payload)) out.push_back(*p);
    return out;
  }
  void clear() { received.clear(); }
};

// One viewer's connection and what came back on it.
struct ViewerEnd {
  std::shared_ptr<FramedConnection> conn;
  std::vector<Msg> got;
  std::vector<Bytes> payloads;  // one per entry of `got`
  // Absent while the connection is open, then the reason it closed with.
  std::optional<std::string> closed;
  uint64_t closedAt = 0;
  bool ready = false;
  bool has(Msg kind) const { return std::find(got.begin(), got.end(), kind) != got.end(); }
};

// Call launch before sendKeys, sendFromMenu or connect, since connect reads the port from the
// running app. Set the menu's credentials before launch if the host is to get them when it asks.
// The calls that drive the host run manual time until idle, so their effects can be checked as
// soon as they return.
class HostHarness {
 public:
  explicit HostHarness(std::vector<std::string> arguments = {"vxhost", "--port", "47801"},
                       std::optional<std::vector<SimMonitor>> monitors = std::nullopt) {
    // Replaced before anything below takes permissions or services from it.
    if (monitors) mac = SimMac::make(*monitors);
    ::setenv("HOME", scratch.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    VXLog::setSink([this](const std::string& line) { logs.push_back(line); });
    mac->person().grant(SimPerson::Permission::screenRecording);
    mac->person().grant(SimPerson::Permission::accessibility);
    // The identity fake and the socket fake describe the same two processes, so a change of pid or
    // program name has to be made in both.
    identity->processes["tidewater.menu"] = {kMenuPID};
    identity->processes["tidewater.host"] = {kHostPID};
    world->setProcess(kHostPID, PeerProcess{FakeLocalSockets::kUser, kHostPID, 1, ProgramIdentity{"tidewater.host", FakeExecutableIdentity::kTeam}});
    world->setProcess(kMenuPID, PeerProcess{FakeLocalSockets::kUser, kMenuPID, 1, ProgramIdentity{"tidewater.menu", FakeExecutableIdentity::kTeam}});

    // The services are completed before LocalIPC is made from them, and startMenu copies them in
    // turn, so a replacement made later would reach neither.
    environment.services = mac->services(linuxServices());
    environment.services.net = net;
    environment.services.localSockets = world->process(kHostPID);
    environment.services.executableIdentity = identity;
    environment.ipc = LocalIPC::makeForTest(LocalRole::host, kIPCFolder, FakeExecutableIdentity::kTeam, environment.services);
    environment.arguments = std::move(arguments);
    // Unlike a real exit this returns, so the host's code runs on after it; tests look at the
    // recorded status.
    environment.exitProcess = [this](int status) { exits.push_back(status); };
    startMenu();
  }
  ~HostHarness() {
    // logs and exits are declared after app and so would be destroyed before it. Ending the app
    // here lets it still log and report an exit; only then is the sink removed, which holds a
    // pointer to this harness.
    app.reset();
    VXLog::setSink(nullptr);
  }

  // A menu app comes up (again) with the harness's pairings.
  void startMenu() {
    PlatformServices s = environment.services;
    // Everything but the sockets is shared with the host; this view makes the menu connect and
    // listen under its own pid.
    s.localSockets = world->process(kMenuPID);
    menu.ipc = LocalIPC::makeForTest(LocalRole::menu, kIPCFolder, FakeExecutableIdentity::kTeam, s);
    DispatchQueue::main()->sync([&] {
      // Tries the channel values 0 to 16 and observes those whose receiver is the menu. A channel
      // with a higher value would go unobserved.
      for (size_t i = 0; i < 17; ++i) {
        auto channel = static_cast<LocalChannel>(i);
        if (receiver(channel) != LocalRole::menu) continue;
        menu.ipc->observe(channel, [this](const LocalMessage& m) { menuReceived(m); });
      }
    });
  }
  // What was received and the credentials stay, so a menu started again answers with the same
  // pairings.
  void stopMenu() { menu.ipc.reset(); }

  void launch() {
    app = HostApp::make(environment);
    app->applicationDidFinishLaunching();
    time.runUntilIdle();
  }

  // A pairing for viewer n.
  static SessionCredential pairing(unsigned n, uint8_t keyByte = 0) {
    // A keyByte of 0 means one derived from n: viewer 1 gets 32 bytes of 0x41. Another value
    // changes the key but not the identity, as in pairing(1, 0x55), which gives a viewer with a
    // key that differs from its usual one.
    return SessionCredential(numberedUUID(n), Bytes(32, keyByte ? keyByte : static_cast<uint8_t>(0x40 + n)));
  }
  void sendKeys(const std::vector<SessionCredential>& credentials) {
    // Leaves menu.credentials as they are, so a later key request is answered from those and not
    // from this list.
    menu.ipc->send(LocalMessage{LocalMessage::HostKeys{credentials}}, kHostPID);
    time.runUntilIdle();
  }
  void sendFromMenu(const LocalMessage& message) {
    menu.ipc->send(message, message.needsTarget() ? std::optional(kHostPID) : std::nullopt);
    time.runUntilIdle();
  }

  // A viewer with this pairing connects; once its handshake is done it sends `hello`
  // (unless absent).
  std::shared_ptr<ViewerEnd> connect(const SessionCredential& c, std::optional<Hello> hello) {
    KeyList keys;
    keys.emplace_back(c.identity, SecretBytes(c.key));
    auto end = std::make_shared<ViewerEnd>();
    // The TLS parameters are taken from the keys before the next line moves the list into the
    // connection.
    auto raw = net->connect("127.0.0.1", app->options.port, vxTLSParameters(keys));
    end->conn = FramedConnection::make(raw, DispatchQueue::main(), ConnectionSide::viewer, std::move(keys));
    // The connection belongs to the end and stores these callbacks, so a strong reference would be
    // a cycle that keeps both alive for good.
    std::weak_ptr<ViewerEnd> weak = end;
    end->conn->onReady = [weak, hello] {
      auto e = weak.lock();
      if (!e) return;
      e->ready = true;
      if (hello) e->conn->send(Msg::hello, hello->encoded());
    };
    end->conn->onMessage = [weak](Msg kind, ByteSpan payload) {
      if (auto e = weak.lock()) {
        // Both lists grow together, which keeps payloads[i] the payload of got[i]. The bytes are
        // copied because the span only views them.
        e->got.push_back(kind);
        e->payloads.emplace_back(payload.begin(), payload.end());
      }
    };
    end->conn->onClosed = [weak](const std::string& reason) {
      if (auto e = weak.lock()) {
        e->closed = reason;
        e->closedAt = Dispatch::nowNs();
      }
    };
    // Started only once the callbacks are set, so that no event is missed.
    end->conn->start();
    time.runUntilIdle();
    // A refused viewer is returned too, not null: look at ready and closed to tell how it went.
    return end;
  }
  // The viewer's lock-owner token of its pairing.
  static std::string ownerToken(ByteSpan key, const std::string& clientID) {
    // Throws when the store gives no owner.
    return VXStore::make(linuxServices())->lockOwner(key, clientID).value();
  }
  static Hello helloFor(const SessionCredential& c, int64_t desktop = 0, std::string client = "Viewer") {
    Hello h(1280, 800, 1, 60, std::move(client), desktop);
    // Identity and owner token come from the same pairing; a test that wants a mismatch changes
    // one of them afterwards and passes the hello to connect.
    h.lockClientID = c.identity;
    h.lockOwner = ownerToken(c.key, c.identity);
    return h;
  }
  // Connects and sends a valid hello for the desktop.
  std::shared_ptr<ViewerEnd> viewer(const SessionCredential& c, int64_t desktop = 0, std::string client = "Viewer") {
    return connect(c, helloFor(c, desktop, std::move(client)));
  }

  // Counts whole lines equal to the text, not lines that contain it.
  size_t logCount(const std::string& line) const { return std::count(logs.begin(), logs.end(), line); }
  bool logged(const std::string& line) const { return logCount(line) > 0; }

  ScratchFolder scratch;
  // Declared ahead of the simulated services, so it is built before them and destroyed after them.
  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  std::shared_ptr<MemoryTransport> net = MemoryTransport::make();
  std::shared_ptr<FakeLocalSockets> world = FakeLocalSockets::make();
  std::shared_ptr<FakeExecutableIdentity> identity = std::make_shared<FakeExecutableIdentity>();
  HostEnvironment environment;
  MenuStandIn menu;
  std::shared_ptr<HostApp> app;
  std::vector<std::string> logs;
  std::vector<int> exits;

 private:
  void menuReceived(const LocalMessage& m) {
    menu.received.push_back(m);
    if (std::holds_alternative<LocalMessage::RequestHostKeys>(m.payload) && menu.answers) {
      // The reply goes out in a later turn of the main queue, not from inside the observer. By
      // then stopMenu may have dropped the ipc, hence the check, and the credentials are those
      // held at that moment.
      DispatchQueue::main()->async([this] {
        if (menu.ipc) menu.ipc->send(LocalMessage{LocalMessage::HostKeys{menu.credentials}}, kHostPID);
      });
    }
    if (auto* f = std::get_if<LocalMessage::ForgetPeer>(&m.payload); f && menu.confirms) {
      // The id and account are copied into the closure, because f points into a message that is
      // only borrowed for this call.
      DispatchQueue::main()->async([this, c = LocalMessage::ConfirmRevocation{f->id, f->account}] {
        if (menu.ipc) menu.ipc->send(LocalMessage{c});
      });
    }
  }
};

}  // namespace vx::test
