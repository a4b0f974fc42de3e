/*
 * Answers questions about a running process from what the kernel shows under /proc, down to
 * whether the process can be vouched for by the identity note in its executable. intactIdentity
 * joins the steps: it reads the note through the process's exe link, has the memory map judged for
 * foreign executable code, then looks at the link again. The readers below it keep no state
 * between calls and report failure as false or an absent value, so anything unreadable or
 * malformed ends in no identity.
 */
#include "Platform/Linux/ProcFSInternal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <span>
#include <string_view>

namespace vx::procfs {
namespace {

// A process's maps run to a few hundred lines; one this long cannot be judged cheaply.
constexpr size_t kMaxMaps = 1024 * 1024;

// Where the system's shared libraries live. Files elsewhere, even root's, are no library
// the system's programs load.
constexpr std::string_view kLibraryFolders[] = {"/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/",
                                                "/lib/",     "/lib64/",     "/lib32/",     "/libx32/"};
// Mappings the kernel makes itself.
constexpr std::string_view kKernelCode[] = {"[vdso]", "[vsyscall]", "[uprobes]"};

// Fills the whole span or fails: pread may return fewer bytes than asked, so it goes on from what
// is done, and a file that ends early gives false. The descriptor's own position is not moved.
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

// The descriptor stays the caller's to close.
std::optional<ProgramIdentity> identityOfDescriptor(int fd) {
  return readIdentityNote([fd](uint64_t offset, std::span<uint8_t> out) { return readAt(fd, offset, out); });
}

template <class T>
bool parse(std::string_view text, T& value, int base = 10) {
  // The number must take up the whole text: "12" parses, while "12x", " 12" and an empty field do
  // not.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

bool systemLibrary(std::string_view path, uint64_t device, uint64_t inode) {
  bool inFolder = false;
  for (auto folder : kLibraryFolders) inFolder = inFolder || path.starts_with(folder);
  // A path such as "/usr/lib/../../tmp/x.so" has the right prefix but leaves the folder.
  if (!inFolder || path.find("/..") != std::string_view::npos) return false;
  struct stat st {};
  // lstat does not follow a final symlink, so a link at this path fails the regular-file test.
  // Comparing device and inode then ties the file on disk now to the one that was mapped.
  if (lstat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string procPath(int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Reads until end of file, because /proc files do not report a usable size beforehand. An empty
// file counts as a failure, and after a false return `out` may hold part of the text.
bool readSmallFile(const std::string& path, std::string& out, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4096> buffer;
  out.clear();
  bool whole = true;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) whole = false;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
    if (out.size() > limit) {
      whole = false;
      break;
    }
  }
  close(fd);
  return whole && !out.empty();
}

// Fields of /proc/PID/stat after the command name, which may itself hold ") ".
std::optional<uint64_t> statField(int32_t pid, int field) {
  std::string stat;
  if (!readSmallFile(procPath(pid, "stat"), stat)) return std::nullopt;
  // The last ')' ends the name: in "42 (a) b) S 1" it is the one before " S", so field 4 is 1.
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
      while (!token.empty() && token.back() == '\n') token.remove_suffix(1);
      int64_t value = 0;
      // A non-numeric field, such as the state letter, or a negative one comes back as absent.
      if (!parse(token, value) || value < 0) return std::nullopt;
      return static_cast<uint64_t>(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<ProgramIdentity> identityOfFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto result = identityOfDescriptor(fd);
  close(fd);
  return result;
}

// True when every executable mapping belongs to the executable itself, a system library or the
// kernel; a line that cannot be parsed gives false. Empty text would pass, but readSmallFile
// already refuses it for intactIdentity.
bool mapsShowOnlyOwnAndSystemCode(const std::string& maps, uint64_t exeDevice, uint64_t exeInode) {
  std::map<std::string_view, bool> judged;  // a library maps several segments
  std::string_view rest(maps);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty()) continue;
    // address perms offset device inode [path]
    std::string_view fields[5];
    for (auto& field : fields) {
      while (line.starts_with(' ')) line.remove_prefix(1);
      const size_t space = line.find(' ');
      field = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space);
      if (field.empty()) return false;
    }
    while (line.starts_with(' ')) line.remove_prefix(1);
    const std::string_view perms = fields[1], device = fields[3], path = line;
    if (perms.size() < 4) return false;
    // In "r-xp" the third character is the execute bit; data mappings are not judged.
    if (perms[2] != 'x') continue;
    const size_t colon = device.find(':');
    unsigned major = 0, minor = 0;
    uint64_t inode = 0;
    // Device numbers are hexadecimal and the inode decimal: "fd:01" is major 253, minor 1.
    if (colon == std::string_view::npos || !parse(device.substr(0, colon), major, 16) ||
        !parse(device.substr(colon + 1), minor, 16) || !parse(fields[4], inode))
      return false;
    // Inode 0 means no file lies behind the mapping, so only the kernel's own names may be
    // executable here.
    if (inode == 0) {
      bool kernel = false;
      for (auto name : kKernelCode) kernel = kernel || path == name;
      if (!kernel) return false;  // code written into anonymous memory
      continue;
    }
    const uint64_t dev = makedev(major, minor);
    if (dev == exeDevice && inode == exeInode) continue;
    // The keys are views into `maps`, which outlives the table.
    auto known = judged.find(path);
    if (known == judged.end()) known = judged.emplace(path, systemLibrary(path, dev, inode)).first;
    if (!known->second) return false;
  }
  return true;
}

std::optional<ProgramIdentity> intactIdentity(int32_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string exePath = procPath(pid, "exe");
  int fd = open(exePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat exe {};
  std::optional<ProgramIdentity> identity;
  // The note and the device and inode come from one descriptor, so they describe the same file.
  if (fstat(fd, &exe) == 0) identity = identityOfDescriptor(fd);
  close(fd);
  if (!identity) return std::nullopt;
  std::string maps;
  if (!readSmallFile(procPath(pid, "maps"), maps, kMaxMaps)) return std::nullopt;
  if (!mapsShowOnlyOwnAndSystemCode(maps, exe.st_dev, exe.st_ino)) return std::nullopt;
  // An exec between the looks would pair one program's note with another one's code.
  struct stat again {};
  if (stat(exePath.c_str(), &again) != 0 || again.st_dev != exe.st_dev || again.st_ino != exe.st_ino)
    return std::nullopt;
  return identity;
}

std::optional<int32_t> pidOfPidfd(int pidfd) {
  std::string info;
  if (!readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd), info)) return std::nullopt;
  // The leading newline matches the label only at the start of a line; the 5 added below is the
  // length of this pattern.
  size_t at = info.find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  at += 5;
  while (at < info.size() && (info[at] == '\t' || info[at] == ' ')) ++at;
  int32_t pid = 0;
  auto [p, ec] = std::from_chars(info.data() + at, info.data() + info.size(), pid);
  // The kernel writes -1 for a process already reaped and 0 for one outside this PID namespace;
  // neither is a usable PID.
  if (ec != std::errc() || pid < 1) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only runs the kernel's checks; any error, a refused permission
// included, gives false.
bool pidfdAlive(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace vx::procfs
