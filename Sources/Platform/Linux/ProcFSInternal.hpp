// What /proc tells about a running process: its identity note, the code it runs, fields of
// its stat line and its pidfd. Shared by the Linux identity and local-socket services.
#pragma once

#include "Platform/ExecutableIdentity.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vx::procfs {

std::string procPath(int32_t pid, const char* leaf);
// A small text file of /proc whole; false when it cannot be read, is empty or is longer
// than `limit` (then nothing can be concluded from it).
bool readSmallFile(const std::string& path, std::string& out, size_t limit = 64 * 1024);
// A numeric field of /proc/PID/stat, counted from 1 as in proc(5).
std::optional<uint64_t> statField(int32_t pid, int field);

std::optional<ProgramIdentity> identityOfFile(const char* path);

// The identity note of the process's executable, provided the process runs only its own
// executable's code and the system's libraries: every executable mapping is the executable
// itself, a root-owned file that only root may write in one of the system's library
// folders, or the kernel's own ([vdso] and the like). A process with anonymous executable
// memory, or with code from any other file (a library preloaded, audited, found through a
// changed search path or loaded later), is refused. Absent on refusal or when unreadable.
std::optional<ProgramIdentity> intactIdentity(int32_t pid);
// The rule above for one text of /proc/PID/maps, with the executable's device and inode.
// Exposed for tests.
bool mapsShowOnlyOwnAndSystemCode(const std::string& maps, uint64_t exeDevice, uint64_t exeInode);

std::optional<int32_t> pidOfPidfd(int pidfd);
bool pidfdAlive(int pidfd);

}  // namespace vx::procfs
