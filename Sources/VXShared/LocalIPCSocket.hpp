// Socket helpers shared by the parts of the local channel's endpoint. Internal.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace vx::localipc {

// The address as the channel fixes it: a 104-byte path field holding the path and its NUL,
// passed with the length 106 (the family's two bytes and the path field), so that every
// process agrees on which paths fit. Longer paths never bind or connect.
constexpr size_t kMaxSocketPath = 103;
struct SocketAddress {
  static constexpr socklen_t kLength = 106;
  sockaddr_un storage{};
  const ::sockaddr* sockaddr() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
};
static_assert(sizeof(sockaddr_un) >= SocketAddress::kLength);

std::optional<SocketAddress> socketAddress(const std::string& path);
// Close-on-exec, blocking, 1-second receive and send time-outs.
void applySocketSettings(int socket);
// A connected stream socket with the settings applied, or -1 with the errno in `error`.
int connectedSocket(const std::string& path, int& error);
// One receive that waits for all of `out`, within the time-out.
bool receiveExactly(int socket, std::span<uint8_t> out);

}  // namespace vx::localipc
