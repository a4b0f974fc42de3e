// The network connections the system relies on: TCP with TLS 1.2 and pre-shared keys, one
// key per paired identity. Two transports implement it: Linux sockets with OpenSSL on real
// time, and in-memory pipes running the same TLS on manual time for tests.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Service.hpp"
#include "Foundation/Bytes.hpp"
#include "Foundation/KeyList.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx {

enum class ServiceClass { bestEffort, interactiveVideo };

// What a connection or listener is made with. The keys wipe themselves.
struct ConnectionParameters {
  KeyList preSharedKeys;  // in list order; a server picks the one whose identity the client names
  std::vector<uint16_t> cipherSuites;  // IANA numbers, in preference order
  uint16_t minimumTLSVersion = 0;      // wire numbers, 0x0303 for TLS 1.2
  uint16_t maximumTLSVersion = 0;
  bool noDelay = false;
  bool keepAlive = false;
  int keepAliveIdleSeconds = 0;  // 0: the platform's default
  ServiceClass serviceClass = ServiceClass::bestEffort;
  bool prohibitWireless = false;  // never complete over a Wi-Fi interface
  bool operator==(const ConnectionParameters&) const = default;
};

struct NetError {
  int code = 0;  // errno, or a TLS alert / library code where there is no errno
  std::string description;
  bool operator==(const NetError&) const = default;
};

// setup -> preparing -> ready -> (failed | cancelled); preparing -> waiting(error) while no
// route exists; any state -> cancelled on cancel().
enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };
enum class ListenerState { setup, ready, failed, cancelled };

// The path a ready connection uses.
struct NetPath {
  std::string interfaceName;  // empty when unknown
  bool wiredEthernet = false;
  bool wireless = false;
};

// One connection. Every callback runs on the queue given to start(). Sends leave in the
// order they were handed over; a receive delivers between minimum and maximum bytes unless
// the stream ended or failed.
class NetConnection {
 public:
  virtual ~NetConnection() = default;
  using StateHandler = std::function<void(ConnectionState, std::optional<NetError>)>;
  using SendCompletion = std::function<void(std::optional<NetError>)>;
  using ReceiveCompletion = std::function<void(Bytes data, bool isComplete, std::optional<NetError>)>;

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void start(QueueRef queue) = 0;
  virtual void send(Bytes content, SendCompletion completion) = 0;
  virtual void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) = 0;
  // Gives back the storage of received data the owner is done with, for later receives to
  // fill; any thread. A connection may drop it.
  virtual void recycle(Bytes storage) { (void)storage; }
  // Storage of `size` bytes for a send, reused where the connection kept some; what it
  // holds is unspecified.
  virtual Bytes storage(size_t size) { return Bytes(size); }
  virtual void cancel() = 0;
  // "address:port" of the far end, for logs.
  virtual std::string remoteEndpoint() const = 0;
  // The path once ready; absent before or when unknown.
  virtual std::optional<NetPath> currentPath() const = 0;
};
using ConnectionRef = std::shared_ptr<NetConnection>;

class NetListener {
 public:
  virtual ~NetListener() = default;
  using StateHandler = std::function<void(ListenerState, std::optional<NetError>)>;
  using ConnectionHandler = std::function<void(ConnectionRef)>;

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;
  virtual void start(QueueRef queue) = 0;
  virtual void cancel() = 0;
  // The port listened on (meaningful once ready; a listener on port 0 gets one assigned).
  virtual uint16_t port() const = 0;
};
using ListenerRef = std::shared_ptr<NetListener>;

// Makes connections and listeners. Installed as a platform service.
class NetTransport {
 public:
  virtual ~NetTransport() = default;
  // A connection to a host name or address literal (an IPv6 literal may carry a zone).
  virtual ConnectionRef connect(const std::string& host, uint16_t port, const ConnectionParameters& parameters) = 0;
  // A listener on all addresses of the port.
  virtual ListenerRef listen(uint16_t port, const ConnectionParameters& parameters) = 0;

};

}  // namespace vx
