// The routes over which a viewer reaches a host, and a probe that proves a host is there
// and accepts this Mac: a real TLS connection with the pairing key, not a ping. Neither
// program of this system probes; the applications that choose routes do.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Net.hpp"
#include "Foundation/Bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct RouteProbeResult {
  bool ok = false;
  std::string failure;    // the last waiting or failed state's description, or empty
  double ms = 0;          // time spent in the attempt
  std::string interface;  // the interface the connection used, or empty
  std::string host;       // the host asked for, or the cable address that answered
  bool operator==(const RouteProbeResult&) const = default;
};

struct ConnectionRoute {
  enum Case { cable, lan, tailscale, ssh };
  Case value;

  constexpr ConnectionRoute(Case c) : value(c) {}
  static constexpr std::array<Case, 4> allCases = {cable, lan, tailscale, ssh};

  // Only an exact text value (case matters) gives a route.
  static std::optional<ConnectionRoute> fromRawValue(std::string_view text);
  std::string_view rawValue() const;
  std::string_view title() const;
  Nanos timeout() const;

  // The TLS parameters of the single pair; `wired` also keeps the connection off Wi-Fi.
  static ConnectionParameters parameters(const std::string& identity, ByteSpan key, bool wired);

  // Blocks the calling thread until the attempt ends (two attempts for a cable with a
  // known link-local endpoint). Never call it on a queue the connection's events need: they
  // arrive on the global user-initiated queue.
  RouteProbeResult probe(const std::string& host, uint16_t port, const std::string& identity, ByteSpan key) const;
  // One attempt; `scope` is the interface the attempt reports, and lets a cable that
  // answers on a direct-link interface count.
  RouteProbeResult probeEndpoint(const std::string& host, uint16_t port, const std::string& identity, ByteSpan key,
                                 const std::optional<std::string>& scope) const;

  bool operator==(const ConnectionRoute&) const = default;
};

}  // namespace vx
