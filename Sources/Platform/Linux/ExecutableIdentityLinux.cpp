/*
 * Finds the identity, an identifier and a team, that a program carries in an ELF note, and answers
 * process questions from /proc and waitid. Lookups by path go through identityOfFile;
 * readIdentityNote does the parsing on top of a reader callback, so the same code serves files and
 * memory. It checks the header, walks the program headers to the note segments, and hands each to
 * findInNotes, which passes a matching descriptor to identityFromDescriptor. Malformed input ends
 * in an absent value, not an error.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/ExecutableIdentity.hpp"
#include "Platform/Linux/ProcFSInternal.hpp"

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

namespace vx {
namespace {

using namespace procfs;

constexpr uint32_t kPTNote = 4;
constexpr uint32_t kNoteType = 0x5457;
// The length is given because the NUL is part of the stored name; built from the literal alone,
// the view would stop at 7 bytes.
constexpr std::string_view kNoteName{"TWIDENT\0", 8};
constexpr size_t kDescriptorSize = 128;
// Bounds on what a well-formed executable needs, so that a hostile one costs little.
constexpr uint64_t kMaxProgramHeaders = 1024;
constexpr uint64_t kMaxNoteSegment = 64 * 1024;

// Assembles integers byte by byte in the file's order, whatever the host's. The bytes 01 02 give
// 0x0102 when big, 0x0201 otherwise.
struct Endian {
  bool big = false;
  uint64_t get(const uint8_t* p, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(p[big ? width - 1 - i : i]) << (8 * i);
    return v;
  }
};

// The descriptor is identifier, NUL, team, NUL, with both terminators inside the 128 bytes. An
// empty team is accepted, an empty identifier is not. A 127-byte identifier is refused because no
// room is left for the team's terminator.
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
  // `at` stays below the size, so this subtraction cannot wrap; 12 bytes is the fixed entry
  // header.
  while (notes.size() - at >= 12) {
    const uint8_t* h = notes.data() + at;
    const uint64_t nameSize = e.get(h, 4), descSize = e.get(h + 4, 4), type = e.get(h + 8, 4);
    // The descriptor and the next entry start at the alignment, counted from the entry.
    const uint64_t left = notes.size() - at;
    // An 8-byte name ends at 20, so the descriptor starts at 20 with padding 4 and at 24 with
    // padding 8. The 32-bit sizes are summed in 64 bits and cannot overflow.
    const uint64_t descAt = rounded(12 + nameSize);
    if (descAt > left) return std::nullopt;
    const uint64_t end = rounded(descAt + descSize);
    if (descAt + descSize > left) return std::nullopt;
    if (type == kNoteType && nameSize == kNoteName.size() && descSize == kDescriptorSize &&
        std::memcmp(h + 12, kNoteName.data(), kNoteName.size()) == 0)
      return identityFromDescriptor(h + descAt);
    // Checked after the match, so a last entry without its trailing padding is still recognised.
    if (end >= left) return std::nullopt;
    at += end;
  }
  return std::nullopt;
}

class ExecutableIdentityLinux final : public ExecutableIdentity {
 public:
  std::optional<ProgramIdentity> own() override { return identityOfFile("/proc/self/exe"); }

  std::optional<ProgramIdentity> ofExecutable(const std::string& path) override { return identityOfFile(path.c_str()); }

  std::optional<ProgramIdentity> ofProcess(int32_t pid) override {
    if (pid < 1) return std::nullopt;
    return identityOfFile(procPath(pid, "exe").c_str());
  }

  // Looks only at processes of the effective user; an unreadable /proc gives an empty list.
  std::vector<int32_t> processesWithIdentifier(const std::string& identifier) override {
    std::vector<int32_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    const uid_t me = geteuid();
    while (dirent* entry = readdir(proc)) {
      int32_t pid = 0;
      const char* name = entry->d_name;
      auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
      // The whole name must be a number: "self" fails to parse, and "12x" stops before its end.
      if (ec != std::errc() || *p != '\0' || pid < 1) continue;
      // /proc/PID belongs to the process's effective user.
      struct stat st {};
      // A process that exited since readdir fails here and is skipped.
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

  // WNOWAIT leaves an exited child unreaped, so its status can still be collected later. With
  // WNOHANG a running child gives success and a zero si_pid; a pid that is not our child makes
  // waitid fail, which counts as not running.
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
  // The first 16 bytes tell the class and byte order, which decide whether the full header is 52
  // or 64 bytes.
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
  // Entries may be longer than needed, since the walk steps by phentsize; with the 256-byte cap
  // below, the table is at most 256 KiB.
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
    // An unreadable note segment is passed over, while an unreadable header or table ends the
    // search.
    if (!read(offset, notes)) continue;
    if (auto found = findInNotes(notes, align, e)) return found;
  }
  return std::nullopt;
}

std::optional<ProgramIdentity> readIdentityNote(std::span<const uint8_t> image) {
  return readIdentityNote([image](uint64_t offset, std::span<uint8_t> out) {
    // Comparing against the remaining size avoids adding offset and length, which could overflow.
    if (offset > image.size() || out.size() > image.size() - offset) return false;
    std::memcpy(out.data(), image.data() + offset, out.size());
    return true;
  });
}

std::shared_ptr<ExecutableIdentity> makeLinuxExecutableIdentity() {
  return std::make_shared<ExecutableIdentityLinux>();
}

}  // namespace vx
