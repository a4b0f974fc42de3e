// Which end of a connection between two Macs a piece of code speaks for: the viewer, which
// connects (the initiator of every handshake, the pairing client), or the host, which
// listens and responds.
#pragma once

namespace vx {

enum class ConnectionSide { viewer, host };

constexpr ConnectionSide otherSide(ConnectionSide side) {
  return side == ConnectionSide::viewer ? ConnectionSide::host : ConnectionSide::viewer;
}

}  // namespace vx
