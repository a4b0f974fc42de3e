// The host's side of one viewer connection. For now it is the acceptance of the viewer's
// hello: the 5-second time-out, the checks of the hello and its lock-owner token, the
// promotion into its desktop slot, replacement by a newer viewer and the end that reaches
// the controller. The negotiation of the desktop, the pipeline and the messages of the
// desktop phase build on these fields.
//
// Made by the controller for an accepted connection, whose callbacks run on the main
// queue; every field here is read and written on the main queue.
#pragma once

#include "VXShared/FramedConnection.hpp"
#include "VXShared/Wire.hpp"
#include "VXShared/WireRecords.hpp"
#include "vxhost/SessionHost.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vx {

class Session final : public std::enable_shared_from_this<Session> {
 public:
  static constexpr Nanos helloTimeout = 5s;
  static constexpr Nanos closeDelay = 300ms;

  static std::shared_ptr<Session> make(std::shared_ptr<FramedConnection> conn, SessionHost app);

  // Starts the connection and the hello time-out. Once, right after creation.
  void start();
  // A newer viewer took this desktop slot: `bye`, then the close 0.3 s later.
  void replace();

  // "session[<n>]" with n = desktop + 1.
  std::string label() const;

  const std::shared_ptr<FramedConnection> conn;
  const SessionHost app;
  int64_t desktop = 0;
  bool shown = true;
  bool focused = false;
  std::optional<std::pair<int64_t, int64_t>> placement;
  bool isMain = false;
  std::string clientName;
  std::string lockOwner;
  HostMessagePhase admission = HostMessagePhase::waiting;
  bool wantsPasswordEntryStatus = false;
  bool supportsClipboard = false;
  bool wantsClipboard = false;
  bool gotHello = false;
  bool endedByUser = false;
  bool lockIfLost = false;
  bool lockAfter = false;

  Session(std::shared_ptr<FramedConnection> conn, SessionHost app);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  void handle(Msg kind, ByteSpan payload);
  void acceptHello(ByteSpan payload);
  // The desktop negotiation.
  void begin(const Hello& hello);
  void finish(const std::string& reason);
};
using SessionRef = std::shared_ptr<Session>;

}  // namespace vx
