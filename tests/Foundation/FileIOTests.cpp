/*
 * Runs writeAll against a real pipe and a read-only descriptor, and homeFolder against the
 * process's own HOME, which is changed and then put back.
 */
#include "Foundation/FileIO.hpp"
#include "Foundation/HomeFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace vx;

namespace {

// A pipe takes far less than this at once, so the write is cut into many short ones.
TEST(WriteAll, ShortWritesAreContinuedToTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string sent(1 << 20, '\0');
  // i / 251 breaks the 256-byte period of i * 7: bytes 4096 apart differ by 16 or 17, so a lost or
  // repeated pipeful shows.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  // Must drain while writeAll runs, or the full pipe would block it forever.
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], sent));
  ::close(fds[1]);
  // The reader ends only at end of file, so the write end is closed before this.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, AFailureReportsItsError) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(writeAll(fd, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
  EXPECT_TRUE(writeAll(fd, "")) << "nothing to write is done at once";
}

TEST(HomeFolder, HomeVariableThenTheUserDatabase) {
  const char* old = std::getenv("HOME");
  // Copied, since setenv may invalidate getenv's pointer.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(homeFolder(), "/somewhere/else");
  passwd* entry = ::getpwuid(::getuid());
  const std::string fromDatabase = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/";
  ::setenv("HOME", "", 1);
  EXPECT_EQ(homeFolder(), fromDatabase) << "an empty HOME is not set";
  ::unsetenv("HOME");
  EXPECT_EQ(homeFolder(), fromDatabase);
  // A HOME that was unset at the start is already unset again here.
  if (saved) ::setenv("HOME", saved->c_str(), 1);
}

}  // namespace
