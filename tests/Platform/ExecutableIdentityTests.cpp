#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/ExecutableIdentity.hpp"
#include "Foundation/Bytes.hpp"
#include "VXShared/SigningIdentity.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace vx;

namespace {

struct Note {
  uint32_t type = 0x5457;
  std::string name{"TWIDENT\0", 8};
  std::string descriptor;
};

std::string descriptorOf(std::string_view identifier, std::string_view team) {
  std::string d(128, '\0');
  std::memcpy(d.data(), identifier.data(), identifier.size());
  std::memcpy(d.data() + identifier.size() + 1, team.data(), team.size());
  return d;
}

// A minimal ELF image: header, one PT_NOTE program header, the notes.
struct Image {
  bool wide = true;
  bool big = false;
  uint64_t align = 4;
  std::vector<Note> notes;
  Bytes bytes() const {
    Bytes out;
    auto put = [&](uint64_t v, size_t width) {
      for (size_t i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * (big ? width - 1 - i : i))));
    };
    auto padTo = [&](size_t n) { out.resize((out.size() + n - 1) / n * n, 0); };
    const size_t header = wide ? 64 : 52, entry = wide ? 56 : 32;
    Bytes body;
    std::swap(out, body);
    for (const auto& n : notes) {
      put(n.name.size(), 4), put(n.descriptor.size(), 4), put(n.type, 4);
      out.insert(out.end(), n.name.begin(), n.name.end());
      padTo(align);
      out.insert(out.end(), n.descriptor.begin(), n.descriptor.end());
      padTo(align);
    }
    std::swap(out, body);
    const Bytes ident{0x7f, 'E', 'L', 'F', uint8_t(wide ? 2 : 1), uint8_t(big ? 2 : 1), 1};
    out = ident;
    out.resize(16, 0);
    put(2, 2), put(62, 2), put(1, 4);                  // type, machine, version
    put(0, wide ? 8 : 4), put(header, wide ? 8 : 4);   // entry, phoff
    put(0, wide ? 8 : 4), put(0, 4), put(header, 2);   // shoff, flags, ehsize
    put(entry, 2), put(1, 2), put(0, 2), put(0, 2), put(0, 2);
    const uint64_t offset = header + entry;
    if (wide) {
      put(4, 4), put(4, 4), put(offset, 8), put(0, 8), put(0, 8), put(body.size(), 8), put(body.size(), 8), put(align, 8);
    } else {
      put(4, 4), put(offset, 4), put(0, 4), put(0, 4), put(body.size(), 4), put(body.size(), 4), put(4, 4), put(align, 4);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

const Note kHost{0x5457, std::string("TWIDENT\0", 8), descriptorOf("tidewater.host", "ABCDE12345")};

TEST(IdentityNote, ReadsTheNoteInEveryLayout) {
  const Note other{3, std::string("GNU\0", 4), std::string(20, 'x')};
  struct Case {
    const char* what;
    Image image;
  } cases[] = {
      {"64-bit little-endian", {true, false, 4, {kHost}}},
      {"32-bit big-endian", {false, true, 4, {kHost}}},
      {"after another note, 8-byte alignment", {true, false, 8, {other, kHost}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readIdentityNote(c.image.bytes()), (ProgramIdentity{"tidewater.host", "ABCDE12345"}));
  }
}

TEST(IdentityNote, RefusesMalformedImages) {
  auto withNote = [](Note n) { return Image{true, false, 4, {n}}.bytes(); };
  Bytes good = withNote(kHost);
  auto truncated = good;
  truncated.resize(good.size() - 10);
  auto badMagic = good;
  badMagic[1] = 'X';
  auto hugeName = good;
  std::memset(&hugeName[120], 0xff, 4);  // first note's name size
  auto manyHeaders = good;
  manyHeaders[56] = 0xff, manyHeaders[57] = 0xff;
  auto farHeaders = good;
  std::memset(&farHeaders[32], 0xff, 8);
  Note noTerminator = kHost;
  noTerminator.descriptor = std::string(128, 'a');
  Note noIdentifier = kHost;
  noIdentifier.descriptor = descriptorOf("", "ABCDE12345");
  Note otherType = kHost;
  otherType.type = 1;
  Note shortDescriptor = kHost;
  shortDescriptor.descriptor.resize(64);
  struct Case {
    const char* what;
    Bytes image;
  } cases[] = {
      {"empty", {}},
      {"truncated notes", truncated},
      {"not ELF", badMagic},
      {"name size beyond the segment", hugeName},
      {"too many program headers", manyHeaders},
      {"program headers beyond the file", farHeaders},
      {"descriptor without terminators", withNote(noTerminator)},
      {"empty identifier", withNote(noIdentifier)},
      {"another note type", withNote(otherType)},
      {"descriptor of another size", withNote(shortDescriptor)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readIdentityNote(c.image), std::nullopt);
  }
}

TEST(ExecutableIdentity, ReadsOwnOtherExecutablesAndProcesses) {
  auto service = makeLinuxExecutableIdentity();
  auto own = service->own();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->identifier, "tidewater.tests");
  EXPECT_EQ(service->ofProcess(getpid()), own);
  EXPECT_EQ(service->ofExecutable("/proc/self/exe"), own);
  EXPECT_EQ(service->ofExecutable("/bin/sh"), std::nullopt);
  EXPECT_EQ(service->ofExecutable("/nonexistent"), std::nullopt);
  EXPECT_EQ(service->ofProcess(0), std::nullopt);

  auto listed = service->processesWithIdentifier("tidewater.tests");
  EXPECT_NE(std::find(listed.begin(), listed.end(), getpid()), listed.end());
  EXPECT_TRUE(service->processesWithIdentifier("tidewater.none").empty());
  EXPECT_EQ(service->parentOf(getpid()), getppid());
  EXPECT_EQ(service->parentOf(-1), std::nullopt);
}

TEST(ExecutableIdentity, ChildRunningNeverReaps) {
  auto service = makeLinuxExecutableIdentity();
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(gate[1]);
    (void)!read(gate[0], &c, 1);
    _exit(0);
  }
  close(gate[0]);
  EXPECT_TRUE(service->childRunning(child));
  close(gate[1]);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(service->childRunning(child));
  EXPECT_EQ(waitpid(child, nullptr, 0), child);  // still there to be reaped
  EXPECT_FALSE(service->childRunning(child));
  EXPECT_FALSE(service->childRunning(getpid()));
}

TEST(SigningIdentity, TeamComesFromOwnNoteInItsStrictForm) {
  auto own = makeLinuxExecutableIdentity()->own();
  ASSERT_TRUE(own);
  EXPECT_EQ(SigningIdentity::team(), own->team);
  for (auto text : {"ABCDE12345", "0000000000"}) EXPECT_TRUE(SigningIdentity::validTeam(text)) << text;
  for (auto text : {"", "ABCDE1234", "ABCDE123456", "abcde12345", "ABCDE 1234", "ABCDE-1234"})
    EXPECT_FALSE(SigningIdentity::validTeam(text)) << text;
}

}  // namespace
