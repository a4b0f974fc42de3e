/*
 * Checks how a ConnectionRoute probes a host: which address it tries, how long it waits, and when
 * a completed connection counts. Most tests install a scripted transport and in-memory defaults as
 * services, so that a probe meets prepared states on a manual clock and its duration can be
 * compared exactly. The last ones run on real time over loopback sockets, with a TLS listener and
 * with a peer that never answers. Scripts are looked up by host name, and the list of recorded
 * connects shows the order of the attempts.
 */
#include "Platform/Sim/SimUserDefaults.hpp"
#include "VXShared/ConnectionRoute.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Service.hpp"
#include "Platform/UserDefaults.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace vx {
namespace {

using namespace std::chrono_literals;

// One step a scripted connection takes after start: a state at an instant after start.
struct Step {
  // Counted from start and not from the step before, so steps at 10ms and 700ms fire at exactly
  // these instants.
  Nanos after;
  ConnectionState state;
  std::string error;  // description, for waiting and failed
  // Used with the ready state alone; on other steps it is ignored.
  std::optional<NetPath> path = std::nullopt;
};

// Plays its steps on the queue passed to start and carries no data, so send and receive never
// complete. It has to be owned by a shared_ptr, since the scheduled steps reach it through
// weak_from_this.
class ScriptedConnection final : public NetConnection, public std::enable_shared_from_this<ScriptedConnection> {
 public:
  explicit ScriptedConnection(std::vector<Step> steps) : steps_(std::move(steps)) {}
  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void start(QueueRef queue) override {
    for (const auto& step : steps_) {
      // The step is copied and the connection held weakly, so steps still on the clock neither
      // keep a finished connection alive nor touch a destroyed one.
      queue->asyncAfter(step.after, [weak = weak_from_this(), step] {
        auto self = weak.lock();
        if (!self) return;
        StateHandler handler;
        {
          std::lock_guard lock(self->mutex_);
          // Checked when the step fires, because cancel does not take the scheduled steps off the
          // queue.
          if (self->cancelled_) return;
          // Set before the handler is called, so a handler that asks for the path on ready already
          // finds it.
          if (step.state == ConnectionState::ready) self->path_ = step.path;
          // The handler is copied under the lock and called after its release. It may call cancel
          // or currentPath, which lock the same non-recursive mutex and would otherwise deadlock.
          handler = self->handler_;
        }
        std::optional<NetError> error;
        // An empty text means that the state comes without an error. The code is the same for all
        // steps, so only the description tells errors apart.
        if (!step.error.empty()) error = NetError{1, step.error};
        if (handler) handler(step.state, error);
      });
    }
  }
  void send(Bytes, SendCompletion) override {}
  void receive(size_t, size_t, ReceiveCompletion) override {}
  // Silences the steps that have not fired yet. No cancelled state is reported to the handler.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  std::string remoteEndpoint() const override { return "scripted"; }
  std::optional<NetPath> currentPath() const override {
    std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  std::vector<Step> steps_;
  mutable std::mutex mutex_;
  StateHandler handler_;
  std::optional<NetPath> path_;
  bool cancelled_ = false;
};

// Connections follow the script given for their host; every connect is recorded.
class ScriptedTransport final : public NetTransport {
 public:
  std::map<std::string, std::vector<Step>> scripts;
  std::vector<std::pair<std::string, ConnectionParameters>> connects;

  ConnectionRef connect(const std::string& host, uint16_t, const ConnectionParameters& parameters) override {
    connects.emplace_back(host, parameters);
    // A host without a script gets an empty one from the map and so a connection that never
    // reports a state, which a probe sees as no answer.
    return std::make_shared<ScriptedConnection>(scripts[host]);
  }
  ListenerRef listen(uint16_t, const ConnectionParameters&) override { return nullptr; }
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& [host, parameters] : connects) out.push_back(host);
    return out;
  }
};

const Bytes kKey(32, 0x5a);

// With both flags left out the path is neither wired nor wireless, as for a tunnel or a bridge.
NetPath path(std::string name, bool wired = false, bool wireless = false) { return {std::move(name), wired, wireless}; }

TEST(ConnectionRoute, CasesTextsTitlesAndTimeouts) {
  struct Row {
    ConnectionRoute::Case route;
    const char* text;
    const char* title;
    Nanos timeout;
  };
  const Row rows[] = {{ConnectionRoute::cable, "direct over cable", "Cable", 1000ms},
                      {ConnectionRoute::lan, "direct over Wi-Fi", "Local Network", 2500ms},
                      {ConnectionRoute::tailscale, "Tailscale", "Tailscale", 3000ms},
                      {ConnectionRoute::ssh, "SSH tunnel", "SSH Tunnel", 2000ms}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    ConnectionRoute route = rows[i].route;
    // The rows follow the order of allCases, so reordering the routes fails here too.
    EXPECT_EQ(ConnectionRoute::allCases[i], rows[i].route);
    EXPECT_EQ(route.rawValue(), rows[i].text);
    EXPECT_EQ(route.title(), rows[i].title);
    EXPECT_EQ(route.timeout(), rows[i].timeout);
    EXPECT_EQ(ConnectionRoute::fromRawValue(rows[i].text), route);
  }
  // Raw values are matched exactly. This is the title of the SSH route, which differs from its raw
  // value "SSH tunnel" by one capital letter.
  EXPECT_FALSE(ConnectionRoute::fromRawValue("SSH Tunnel"));
  EXPECT_FALSE(ConnectionRoute::fromRawValue("tailscale"));
  EXPECT_FALSE(ConnectionRoute::fromRawValue(""));

  auto wired = ConnectionRoute::parameters("mac-1", kKey, true);
  EXPECT_EQ(wired.preSharedKeys, (KeyList{{"mac-1", kKey}}));
  EXPECT_TRUE(wired.prohibitWireless);
  auto plain = ConnectionRoute::parameters("mac-1", kKey, false);
  EXPECT_FALSE(plain.prohibitWireless);
  // Once this one field is set by hand the two are equal, so the flag changes nothing else in the
  // parameters.
  plain.prohibitWireless = true;
  EXPECT_EQ(plain, wired);
  EXPECT_EQ(wired.cipherSuites, vxTLSParameters({{"mac-1", kKey}}).cipherSuites);
}

// The scoped services replace the transport and the defaults for the length of one test, which is
// how they reach probe, as it takes neither as an argument. Each has to be declared after the
// object that it installs.
class ConnectionRouteProbe : public ::testing::Test {
 protected:
  ManualTime time;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  ScopedService<NetTransport> installedTransport{transport};
  std::shared_ptr<UserDefaults> defaults = userDefaultsInMemory("tests");
  ScopedService<UserDefaults> installedDefaults{defaults};

  RouteProbeResult probe(ConnectionRoute route, const std::string& host) {
    return route.probe(host, 5900, "mac-1", kKey);
  }
  // The value is a dictionary from lower-case host name to a link-local address with its
  // interface, such as studio.local to fe80::1%lo.
  void setCableEndpoints(nlohmann::json endpoints) { defaults->set("tidewater.menu", "CableEndpoints", endpoints); }
};

TEST_F(ConnectionRouteProbe, InvalidEndpointAtOnceWithoutAConnection) {
  // An empty name, a leading dash, a space and an empty label between two dots. The result still
  // names the host as it was given.
  for (const char* host : {"", "-oProxyCommand=x", "host name", "a..b"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(probe(ConnectionRoute::lan, host), (RouteProbeResult{false, "Invalid endpoint", 0, "", host}));
  }
  EXPECT_EQ(ConnectionRoute(ConnectionRoute::cable).probe("studio.local", 0, "mac-1", kKey),
            (RouteProbeResult{false, "Invalid endpoint", 0, "", "studio.local"}));
  EXPECT_TRUE(transport->connects.empty());
  // The clock has not moved, so the refusal comes before any waiting.
  EXPECT_EQ(time.nowNs(), ManualTime::kStartNs);
}

TEST_F(ConnectionRouteProbe, OutcomesByRouteAndState) {
  struct Case {
    const char* description;
    ConnectionRoute::Case route;
    std::vector<Step> steps;
    RouteProbeResult expected;  // host is always "studio.local"
  };
  // Waiting is treated differently by route: a cable gives up at once, at 100ms here, while a lan
  // keeps the error text and waits on to 2500ms. A cable that gets ready must also run over a
  // suitable interface. Wired en5 passes by its flag and bridge0 by its name, whereas wlan0 and
  // the unscoped anpi0 fail with an empty text and the interface named.
  const std::vector<Case> cases = {
      {"a waiting lan keeps waiting to its time-out",
       ConnectionRoute::lan,
       {{0ms, ConnectionState::preparing, ""}, {100ms, ConnectionState::waiting, "Network is unreachable"}},
       {false, "Network is unreachable", 2500, "", ""}},
      {"a waiting cable has failed at once",
       ConnectionRoute::cable,
       {{100ms, ConnectionState::waiting, "Network is unreachable"}},
       {false, "Network is unreachable", 100, "", ""}},
      {"no answer: the route's time-out and no text",
       ConnectionRoute::ssh,
       {{0ms, ConnectionState::preparing, ""}},
       {false, "", 2000, "", ""}},
      {"no answer on a tailnet", ConnectionRoute::tailscale, {}, {false, "", 3000, "", ""}},
      {"refused", ConnectionRoute::lan, {{40ms, ConnectionState::failed, "Connection refused"}},
       {false, "Connection refused", 40, "", ""}},
      {"ready after waiting keeps the waiting text",
       ConnectionRoute::lan,
       {{10ms, ConnectionState::waiting, "Network is down"}, {700ms, ConnectionState::ready, "", path("en0", true)}},
       {true, "Network is down", 700, "en0", ""}},
      {"a tailnet over a tunnel interface",
       ConnectionRoute::tailscale,
       {{30ms, ConnectionState::ready, "", path("utun3")}},
       {true, "", 30, "utun3", ""}},
      {"a cable over wired Ethernet", ConnectionRoute::cable, {{5ms, ConnectionState::ready, "", path("en5", true)}},
       {true, "", 5, "en5", ""}},
      {"a cable over a bridge that is not reported wired",
       ConnectionRoute::cable,
       {{5ms, ConnectionState::ready, "", path("bridge0")}},
       {true, "", 5, "bridge0", ""}},
      {"a cable over Wi-Fi names the interface",
       ConnectionRoute::cable,
       {{5ms, ConnectionState::ready, "", path("wlan0", false, true)}},
       {false, "", 5, "wlan0", ""}},
      {"a direct-link name counts only with a scope",
       ConnectionRoute::cable,
       {{5ms, ConnectionState::ready, "", path("anpi0")}},
       {false, "", 5, "anpi0", ""}},
      {"ready without a path", ConnectionRoute::lan, {{5ms, ConnectionState::ready, ""}}, {true, "", 5, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    transport->scripts["studio.local"] = c.steps;
    uint64_t before = time.nowNs();
    RouteProbeResult result = probe(c.route, "studio.local");
    RouteProbeResult expected = c.expected;
    expected.host = "studio.local";
    EXPECT_EQ(result, expected);
    // The clock advances by exactly the reported time, so 700ms means 700,000,000ns. A probe that
    // lingered after its answer would show up here.
    EXPECT_EQ(time.nowNs() - before, static_cast<uint64_t>(expected.ms * 1'000'000));
    // Only the cable attempt forbids wireless interfaces.
    EXPECT_EQ(transport->connects.back().second.prohibitWireless, c.route == ConnectionRoute::cable);
  }
}

TEST_F(ConnectionRouteProbe, CableEndpointIsTriedFirstAndItsAnswerWins) {
  // The address names lo because the zone has to be an interface that exists on the machine
  // running the test.
  setCableEndpoints({{"studio.local", "fe80::1%lo"}});
  transport->scripts["fe80::1%lo"] = {{3ms, ConnectionState::ready, "", path("lo", true)}};
  transport->scripts["studio.local"] = {{3ms, ConnectionState::ready, "", path("en0", true)}};
  // The stored name is found although the capitals differ, and the result carries the address that
  // answered instead of the name asked for.
  EXPECT_EQ(probe(ConnectionRoute::cable, "Studio.Local"), (RouteProbeResult{true, "", 3, "lo", "fe80::1%lo"}));
  EXPECT_EQ(transport->hosts(), (std::vector<std::string>{"fe80::1%lo"}));

  // The scope, not the path, names the interface of a scoped attempt: lo is no direct link,
  // so this answer does not count and the host itself is tried.
  transport->connects.clear();
  // The path is no longer reported as wired, so the attempt can no longer pass by that flag and
  // the name of the interface decides.
  transport->scripts["fe80::1%lo"] = {{3ms, ConnectionState::ready, "", path("anri0")}};
  EXPECT_EQ(probe(ConnectionRoute::cable, "studio.local"), (RouteProbeResult{true, "", 3, "en0", "studio.local"}));
  EXPECT_EQ(transport->hosts(), (std::vector<std::string>{"fe80::1%lo", "studio.local"}));

  // A failed endpoint falls back to the host itself, whose result is returned.
  transport->connects.clear();
  transport->scripts["fe80::1%lo"] = {{10ms, ConnectionState::failed, "Connection refused"}};
  uint64_t before = time.nowNs();
  EXPECT_EQ(probe(ConnectionRoute::cable, "studio.local"), (RouteProbeResult{true, "", 3, "en0", "studio.local"}));
  // The failed attempt takes 10ms and the fallback 3ms. The result reports the 3ms of its own
  // attempt, while the clock shows the sum of both.
  EXPECT_EQ(time.nowNs() - before, 13'000'000u);
  EXPECT_EQ(transport->hosts(), (std::vector<std::string>{"fe80::1%lo", "studio.local"}));

  // Only the cable route reads the endpoints.
  transport->connects.clear();
  probe(ConnectionRoute::lan, "studio.local");
  EXPECT_EQ(transport->hosts(), (std::vector<std::string>{"studio.local"}));
}

// Each of these leaves the cable route with the host alone. The recorded connects prove that the
// stored value was not even tried, which a successful result by itself would not show.
TEST_F(ConnectionRouteProbe, UnusableCableEndpointsAreSkipped) {
  transport->scripts["studio.local"] = {{1ms, ConnectionState::ready, "", path("en0", true)}};
  const std::vector<std::pair<const char*, nlohmann::json>> cases = {
      {"no dictionary", nullptr},
      {"not a dictionary", nlohmann::json::array({"fe80::1%lo"})},
      {"no entry for the host", {{"other.local", "fe80::1%lo"}}},
      {"an entry that is not a text", {{"studio.local", 7}}},
      {"not an address", {{"studio.local", "studio%lo"}}},
      {"a global address", {{"studio.local", "2001:db8::1%lo"}}},
      {"link-local without an interface", {{"studio.local", "fe80::1"}}},
      {"link-local with an empty zone", {{"studio.local", "fe80::1%"}}},
      {"a zone that names no interface", {{"studio.local", "fe80::1%nosuch9"}}},
      {"an IPv4 address", {{"studio.local", "169.254.1.1%lo"}}},
  };
  for (const auto& [description, endpoints] : cases) {
    SCOPED_TRACE(description);
    transport->connects.clear();
    // Null stands for a missing entry, so the key is removed instead of being stored with a null
    // value.
    if (endpoints.is_null())
      defaults->remove("tidewater.menu", "CableEndpoints");
    else
      setCableEndpoints(endpoints);
    EXPECT_TRUE(probe(ConnectionRoute::cable, "studio.local").ok);
    EXPECT_EQ(transport->hosts(), (std::vector<std::string>{"studio.local"}));
  }
}

// Over real loopback sockets and the Linux transport, on real time.
class ConnectionRouteLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two identities are registered, so the listener has to choose the key by the name that the
    // client presents.
    auto parameters = vxHostTLSParameters({{"mac-1", kKey}, {"mac-2", Bytes(32, 2)}});
    // Port 0 lets the system pick a free port, which the tests then read from the listener.
    listener = PlatformService<NetTransport>::get()->listen(0, *parameters);
    DispatchSemaphore ready;
    listener->setStateHandler([&ready](ListenerState state, std::optional<NetError>) {
      if (state == ListenerState::ready) ready.signal();
    });
    listener->setNewConnectionHandler([this](ConnectionRef connection) {
      // Keeps the accepted connection alive until TearDown. The handler runs on queue, so the list
      // needs no lock of its own.
      accepted.push_back(connection);
      connection->start(queue);
    });
    listener->start(queue);
    ASSERT_TRUE(ready.wait(10s));
    // The handler refers to the local semaphore, so it is removed before SetUp returns and the
    // semaphore is destroyed.
    listener->setStateHandler(nullptr);
  }
  void TearDown() override {
    // The list belongs to the queue, so it is emptied there, and sync makes sure that this is done
    // before the fixture goes away.
    queue->sync([this] {
      for (auto& c : accepted) c->cancel();
      accepted.clear();
    });
    if (listener) listener->cancel();
  }
  QueueRef queue = DispatchQueue::makeSerial("tests.listener");
  ListenerRef listener;
  std::vector<ConnectionRef> accepted;  // on queue
};

TEST_F(ConnectionRouteLoopback, OkOnlyWithTheRightKey) {
  auto ok = ConnectionRoute(ConnectionRoute::lan).probe("127.0.0.1", listener->port(), "mac-1", kKey);
  EXPECT_TRUE(ok.ok) << ok.failure;
  EXPECT_EQ(ok.interface, "lo");
  EXPECT_EQ(ok.host, "127.0.0.1");
  EXPECT_GT(ok.ms, 0);

  // The name is known but the key differs, so the handshake fails. The failure text is checked
  // just for being there, as its wording comes from the TLS layer.
  auto refused = ConnectionRoute(ConnectionRoute::lan).probe("127.0.0.1", listener->port(), "mac-1", Bytes(32, 9));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.failure.empty());

  // Loopback is not a cable: the attempt completes but does not count, and says where.
  auto cable = ConnectionRoute(ConnectionRoute::cable).probe("127.0.0.1", listener->port(), "mac-1", kKey);
  EXPECT_FALSE(cable.ok);
  EXPECT_EQ(cable.interface, "lo");
}

TEST(ConnectionRouteSilentPeer, TCPWithoutTLSTimesOut) {
  // The kernel completes TCP for a listening socket that never accepts; TLS never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  // The port stays zero from the initialisation, so bind picks a free one.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Reads back the address with the chosen port, which the probe needs in host byte order.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The cable route has the shortest time-out, 1000ms, which keeps this wait on real time brief.
  auto result = ConnectionRoute(ConnectionRoute::cable).probe("127.0.0.1", ntohs(address.sin_port), "mac-1", kKey);
  EXPECT_FALSE(result.ok);
  // An empty text shows that the probe ran into its time-out: a refused or waiting connection
  // would have left an error description.
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.interface, "");
  // A lower bound alone, since real time may run past the time-out by any amount on a busy
  // machine.
  EXPECT_GE(result.ms, 1000);
  ::close(fd);
}

}  // namespace
}  // namespace vx
