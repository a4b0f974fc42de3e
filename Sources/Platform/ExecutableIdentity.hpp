// Who a program is: the identifier and developer team that the build embeds in every
// executable, read from the running program, from another executable, and from the process
// at the other end of a local socket. The local channel trusts a peer by these alone.
// Calls read /proc and may block briefly; any thread.
#pragma once

#include "Platform/Service.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx {

struct ProgramIdentity {
  std::string identifier;  // "tidewater.host"
  std::string team;        // may be empty or malformed: callers check it
  bool operator==(const ProgramIdentity&) const = default;
};

// The process at the other end of a connected local socket, as the kernel names it.
// `instance` tells this process apart from any later one with the same pid, so that two
// looks at one connection can be shown to name the same process.
struct PeerProcess {
  uint32_t uid = 0;
  int32_t pid = 0;
  uint64_t instance = 0;
  std::optional<ProgramIdentity> identity;  // absent: the executable carries none
  bool operator==(const PeerProcess&) const = default;
};

// Reads `out.size()` bytes at `offset` of an executable image; false when it cannot.
using ImageReader = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

// The identity note of an ELF image; absent when the image is not ELF or has no well-formed
// note. The image is outside input: every offset and size in it is checked.
std::optional<ProgramIdentity> readIdentityNote(const ImageReader& read);
std::optional<ProgramIdentity> readIdentityNote(std::span<const uint8_t> image);

class ExecutableIdentity {
 public:
  virtual ~ExecutableIdentity() = default;
  // The running program's own identity.
  virtual std::optional<ProgramIdentity> own() = 0;
  virtual std::optional<ProgramIdentity> ofExecutable(const std::string& path) = 0;
  virtual std::optional<ProgramIdentity> ofProcess(int32_t pid) = 0;
  // Processes of this effective user whose executable carries the identifier, by pid.
  virtual std::vector<int32_t> processesWithIdentifier(const std::string& identifier) = 0;
  virtual std::optional<int32_t> parentOf(int32_t pid) = 0;
  // The peer of a connected local socket; absent when the kernel cannot name it or it has
  // gone while being looked at.
  virtual std::optional<PeerProcess> peer(int socket) = 0;
  // Whether a child of this process is still running; never reaps it.
  virtual bool childRunning(int32_t pid) = 0;

};

}  // namespace vx
