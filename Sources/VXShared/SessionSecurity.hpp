// Session security: the TLS parameters of every connection between two Macs and the
// network constants of the shared library.
#pragma once

#include "Platform/Net/Net.hpp"
#include "VXShared/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vx {

inline constexpr uint16_t vxPairingPort = 47802;
inline constexpr std::string_view vxServiceType = "_tidewater._tcp";

// TLS 1.2 with exactly TLS_PSK_WITH_AES_128_GCM_SHA256, one pre-shared key per pair in
// list order, no certificate; TCP no-delay and keep-alive (5 s idle); interactive video.
// An empty list gives parameters with which no handshake can succeed.
ConnectionParameters vxTLSParameters(const KeyList& keys);
// The listener's parameters; absent for an empty list, so that no listener opens.
std::optional<ConnectionParameters> vxHostTLSParameters(const KeyList& keys);

}  // namespace vx

#include <string>

namespace vx {

// This Mac's address on a tailnet: the first IPv4 address in 100.64.0.0/10 on a "utun"
// tunnel interface, in the system's order of the address list; absent when there is none.
std::optional<std::string> vxTailnetAddress();

}  // namespace vx
