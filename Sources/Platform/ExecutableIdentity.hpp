// Who a program is: the identifier and developer team that the build embeds in every
// executable, read from the running program, from another executable and from a running
// process; and the processes of this user that a program's role names. The local channel
// trusts a peer by these (the peer itself comes from Platform/LocalSockets.hpp).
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
  // Whether a child of this process is still running; never reaps it.
  virtual bool childRunning(int32_t pid) = 0;
};

}  // namespace vx
