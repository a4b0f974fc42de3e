#include "Foundation/VXLog.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/FileIO.hpp"
#include "Foundation/HomeFolder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vx {
namespace VXLog {
namespace {

struct State {
  std::mutex lock;
  std::mutex sinkMutex;  // guards sink and path, never held while writing
  std::string path;
  Sink sink;
  int handle = -1;
  uint64_t droppedOnStandardError = 0;  // under lock
};

State& state() {
  // Never destroyed: threads may still log while the process exits.
  static auto* s = new State();
  return *s;
}

void makeFolders(const std::string& folder) {
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0777);
  }
}

std::string formatLine(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1'000'000);
  std::string line;
  line.reserve(13 + message.size() + 1);
  line.append(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

// A line the file or the terminal does not take is lost: the log has nowhere to report it.
void writeLine(int fd, const std::string& line) { (void)writeAll(fd, line); }

// The copy on standard error never makes the caller wait: whoever started the process may
// never read that pipe, and a full pipe would hold the main queue. Pipes refuse at once with
// RWF_NOWAIT, sockets with MSG_DONTWAIT; a file or a terminal takes the line as it is. False
// when (part of) the line could not go.
bool writeWithoutBlocking(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    iovec piece{const_cast<char*>(line.data() + done), line.size() - done};
    ssize_t n = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EOPNOTSUPP) {
      n = ::send(fd, piece.iov_base, piece.iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) n = ::write(fd, piece.iov_base, piece.iov_len);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void setup(const std::string& name) {
  State& s = state();
  std::string folder = (homeFolder() / "Library" / "Logs" / "Tidewater").string();
  makeFolders(folder);
  std::string current = folder + "/" + name + ".log";
  std::string previous = folder + "/" + name + ".previous.log";
  setPath(current);
  ::unlink(previous.c_str());
  ::rename(current.c_str(), previous.c_str());
  int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0666);
  if (s.handle >= 0) ::close(s.handle);
  s.handle = fd;
}

void write(std::string_view message) {
  State& s = state();
  Sink sink;
  {
    std::lock_guard guard(s.sinkMutex);
    sink = s.sink;
  }
  if (sink) {
    sink(std::string(message));
    return;
  }
  std::string line = formatLine(message);
  std::lock_guard guard(s.lock);
  if (s.handle >= 0) writeLine(s.handle, line);
  if (!writeWithoutBlocking(STDERR_FILENO, line) && s.droppedOnStandardError++ == 0 && s.handle >= 0)
    writeLine(s.handle, formatLine("Standard error is not being read: its copy of the log drops lines from here on "
                                   "(this file keeps them)"));
}

uint64_t droppedOnStandardError() {
  std::lock_guard guard(state().lock);
  return state().droppedOnStandardError;
}

void writeWithoutWaiting(std::string_view message) {
  State& s = state();
  std::unique_lock guard(s.lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  if (s.handle < 0) return;
  writeLine(s.handle, formatLine(message));
}

std::string path() {
  std::lock_guard guard(state().sinkMutex);
  return state().path;
}

void setPath(std::string p) {
  std::lock_guard guard(state().sinkMutex);
  state().path = std::move(p);
}

void setSink(Sink sink) {
  std::lock_guard guard(state().sinkMutex);
  state().sink = std::move(sink);
}

bool hasSink() {
  std::lock_guard guard(state().sinkMutex);
  return static_cast<bool>(state().sink);
}

void holdLockForTest(const std::function<void()>& fn) {
  std::lock_guard guard(state().lock);
  fn();
}

}  // namespace VXLog

uint64_t vxNowNs() { return Dispatch::nowNs(); }

double vxPercentile(const std::vector<double>& values, double fraction) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sorted(values);
  std::sort(sorted.begin(), sorted.end());
  double product = fraction * static_cast<double>(sorted.size());
  // Outside 0..1 the fraction is the caller's fault; clamp rather than index out of range.
  size_t index = product > 0 ? static_cast<size_t>(std::min(product, static_cast<double>(sorted.size() - 1))) : 0;
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace vx
