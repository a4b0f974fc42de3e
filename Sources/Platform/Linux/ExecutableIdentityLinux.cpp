#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/ExecutableIdentity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // missing from older headers; the kernel has it
#endif

namespace vx {
namespace {

constexpr uint32_t kPTNote = 4;
constexpr uint32_t kNoteType = 0x5457;
constexpr std::string_view kNoteName{"TWIDENT\0", 8};
constexpr size_t kDescriptorSize = 128;
// Bounds on what a well-formed executable needs, so that a hostile one costs little.
constexpr uint64_t kMaxProgramHeaders = 1024;
constexpr uint64_t kMaxNoteSegment = 64 * 1024;

struct Endian {
  bool big = false;
  uint64_t get(const uint8_t* p, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(p[big ? width - 1 - i : i]) << (8 * i);
    return v;
  }
};

std::optional<ProgramIdentity> identityFromDescriptor(const uint8_t* d) {
  const char* text = reinterpret_cast<const char*>(d);
  const size_t idLength = strnlen(text, kDescriptorSize);
  if (idLength == 0 || idLength >= kDescriptorSize) return std::nullopt;
  const size_t teamLength = strnlen(text + idLength + 1, kDescriptorSize - idLength - 1);
  if (idLength + 1 + teamLength >= kDescriptorSize) return std::nullopt;
  return ProgramIdentity{std::string(text, idLength), std::string(text + idLength + 1, teamLength)};
}

// Walks the notes of one segment; entries are padded to the segment's alignment.
std::optional<ProgramIdentity> findInNotes(std::span<const uint8_t> notes, uint64_t align, Endian e) {
  const uint64_t pad = align == 8 ? 8 : 4;
  auto rounded = [pad](uint64_t n) { return (n + pad - 1) / pad * pad; };
  uint64_t at = 0;
  while (notes.size() - at >= 12) {
    const uint8_t* h = notes.data() + at;
    const uint64_t nameSize = e.get(h, 4), descSize = e.get(h + 4, 4), type = e.get(h + 8, 4);
    // The descriptor and the next entry start at the alignment, counted from the entry.
    const uint64_t left = notes.size() - at;
    const uint64_t descAt = rounded(12 + nameSize);
    if (descAt > left) return std::nullopt;
    const uint64_t end = rounded(descAt + descSize);
    if (descAt + descSize > left) return std::nullopt;
    if (type == kNoteType && nameSize == kNoteName.size() && descSize == kDescriptorSize &&
        std::memcmp(h + 12, kNoteName.data(), kNoteName.size()) == 0)
      return identityFromDescriptor(h + descAt);
    if (end >= left) return std::nullopt;
    at += end;
  }
  return std::nullopt;
}

bool readAt(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<ProgramIdentity> identityOfFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto result = readIdentityNote([fd](uint64_t offset, std::span<uint8_t> out) { return readAt(fd, offset, out); });
  close(fd);
  return result;
}

std::string procPath(int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

bool readSmallFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4096> buffer;
  out.clear();
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  close(fd);
  return !out.empty();
}

// Fields of /proc/PID/stat after the command name, which may itself hold ") ".
std::optional<uint64_t> statField(int32_t pid, int field) {
  std::string stat;
  if (!readSmallFile(procPath(pid, "stat"), stat)) return std::nullopt;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // Field 3 (the state) is the first after the name.
  for (int index = 3;; ++index) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    if (index == field) {
      int64_t value = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || p != token.data() + token.size() || value < 0) return std::nullopt;
      return static_cast<uint64_t>(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<int32_t> pidOfPidfd(int pidfd) {
  std::string info;
  if (!readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd), info)) return std::nullopt;
  size_t at = info.find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  at += 5;
  while (at < info.size() && (info[at] == '\t' || info[at] == ' ')) ++at;
  int32_t pid = 0;
  auto [p, ec] = std::from_chars(info.data() + at, info.data() + info.size(), pid);
  if (ec != std::errc() || pid < 1) return std::nullopt;
  return pid;
}

bool pidfdAlive(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

class ExecutableIdentityLinux final : public ExecutableIdentity {
 public:
  std::optional<ProgramIdentity> own() override { return identityOfFile("/proc/self/exe"); }

  std::optional<ProgramIdentity> ofExecutable(const std::string& path) override { return identityOfFile(path.c_str()); }

  std::optional<ProgramIdentity> ofProcess(int32_t pid) override {
    if (pid < 1) return std::nullopt;
    return identityOfFile(procPath(pid, "exe").c_str());
  }

  std::vector<int32_t> processesWithIdentifier(const std::string& identifier) override {
    std::vector<int32_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    const uid_t me = geteuid();
    while (dirent* entry = readdir(proc)) {
      int32_t pid = 0;
      const char* name = entry->d_name;
      auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
      if (ec != std::errc() || *p != '\0' || pid < 1) continue;
      // /proc/PID belongs to the process's effective user.
      struct stat st {};
      if (fstatat(dirfd(proc), name, &st, 0) != 0 || st.st_uid != me) continue;
      auto identity = ofProcess(pid);
      if (identity && identity->identifier == identifier) found.push_back(pid);
    }
    closedir(proc);
    return found;
  }

  std::optional<int32_t> parentOf(int32_t pid) override {
    if (pid < 1) return std::nullopt;
    auto parent = statField(pid, 4);
    if (!parent || *parent > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*parent);
  }

  // The pidfd pins the peer: while it has not exited its pid cannot be reused, so an
  // identity read between two liveness checks is that peer's. Without a pidfd the start
  // time, read before and after, stands in.
  std::optional<PeerProcess> peer(int socket) override {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred || cred.pid < 1)
      return std::nullopt;
    PeerProcess result;
    result.uid = cred.uid;
    int pidfd = -1;
    length = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd && pidfd >= 0) {
      struct stat st {};
      auto pid = pidOfPidfd(pidfd);
      bool ok = pid && *pid == cred.pid && fstat(pidfd, &st) == 0 && pidfdAlive(pidfd);
      if (ok) {
        result.pid = *pid;
        result.instance = st.st_ino;
        result.identity = ofProcess(*pid);
        ok = pidfdAlive(pidfd);
      }
      close(pidfd);
      if (!ok) return std::nullopt;
      return result;
    }
    auto before = statField(cred.pid, 22);
    if (!before) return std::nullopt;
    result.pid = cred.pid;
    result.instance = *before;
    result.identity = ofProcess(cred.pid);
    if (statField(cred.pid, 22) != before) return std::nullopt;
    return result;
  }

  bool childRunning(int32_t pid) override {
    if (pid < 1) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }
};

}  // namespace

std::optional<ProgramIdentity> readIdentityNote(const ImageReader& read) {
  std::array<uint8_t, 64> header{};
  if (!read(0, std::span(header.data(), 16))) return std::nullopt;
  if (std::memcmp(header.data(), "\x7f" "ELF", 4) != 0) return std::nullopt;
  const bool wide = header[4] == 2;
  if (header[4] != 1 && header[4] != 2) return std::nullopt;
  if (header[5] != 1 && header[5] != 2) return std::nullopt;
  const Endian e{header[5] == 2};
  const size_t headerSize = wide ? 64 : 52;
  if (!read(0, std::span(header.data(), headerSize))) return std::nullopt;
  const uint64_t phoff = wide ? e.get(&header[32], 8) : e.get(&header[28], 4);
  const uint64_t phentsize = e.get(&header[wide ? 54 : 42], 2);
  const uint64_t phnum = e.get(&header[wide ? 56 : 44], 2);
  const uint64_t entryNeeded = wide ? 56 : 32;
  if (phnum == 0 || phnum > kMaxProgramHeaders || phentsize < entryNeeded) return std::nullopt;
  // The whole table in one read: a scan of every process reads it hundreds of times.
  if (phentsize > 256) return std::nullopt;
  std::vector<uint8_t> table(phnum * phentsize);
  if (!read(phoff, table)) return std::nullopt;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = table.data() + i * phentsize;
    if (e.get(ph, 4) != kPTNote) continue;
    const uint64_t offset = wide ? e.get(&ph[8], 8) : e.get(&ph[4], 4);
    const uint64_t size = wide ? e.get(&ph[32], 8) : e.get(&ph[16], 4);
    const uint64_t align = wide ? e.get(&ph[48], 8) : e.get(&ph[28], 4);
    if (size == 0 || size > kMaxNoteSegment) continue;
    std::vector<uint8_t> notes(size);
    if (!read(offset, notes)) continue;
    if (auto found = findInNotes(notes, align, e)) return found;
  }
  return std::nullopt;
}

std::optional<ProgramIdentity> readIdentityNote(std::span<const uint8_t> image) {
  return readIdentityNote([image](uint64_t offset, std::span<uint8_t> out) {
    if (offset > image.size() || out.size() > image.size() - offset) return false;
    std::memcpy(out.data(), image.data() + offset, out.size());
    return true;
  });
}

std::shared_ptr<ExecutableIdentity> makeLinuxExecutableIdentity() {
  return std::make_shared<ExecutableIdentityLinux>();
}

}  // namespace vx
