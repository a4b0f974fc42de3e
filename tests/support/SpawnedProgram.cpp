/*
 * Spawns a child with its output and error on pipes, and reads both on the calling thread.
 * Standard output goes to output_, which keeps it all, and to pending_, from which readLine takes
 * lines; standard error is collected only in wait. Once wait has reaped the child it sets status_,
 * and from then on the process is not signalled again.
 */
#include "support/SpawnedProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vx::test {

SpawnedProgram::SpawnedProgram(const std::string& path, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::optional<std::string>>& environment) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the copies made by adddup2 lack
  // the flag and stay open as 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Drops inherited entries that the caller names, whether to replace or remove them, so no name
    // appears twice.
    if (!environment.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : environment)
    if (value) env.push_back(name + "=" + *value);
  std::vector<char*> argv{const_cast<char*>(path.c_str())}, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env is complete, since growing the vector could move its strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  // Returns the error number itself, hence strerror(failed) below. The path is used as given,
  // without a search of PATH.
  int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, its reads would never see end of file.
  close(out[1]), close(err[1]);
  out_ = out[0], err_ = err[0];
  if (failed) throw std::runtime_error("spawn " + path + ": " + std::strerror(failed));
  pid_ = pid;
}

SpawnedProgram::~SpawnedProgram() {
  // Must come before the closes, because terminate still drains both pipes through wait.
  if (!status_) terminate();
  close(out_), close(err_);
}

void SpawnedProgram::drain(int fd, std::string& into) {
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  // A zero time-out takes only what is there now and does not block.
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> SpawnedProgram::readLine(std::chrono::milliseconds timeout) {
  // Poll in short steps so that a long wait still notices end of file.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks at kept text first, since one read may bring several lines: "a\nb" returns "a" and
    // leaves "b" pending. A last line without a line feed is not returned.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
    output_.append(buffer, static_cast<size_t>(n));
  }
}

int SpawnedProgram::wait(std::chrono::milliseconds timeout) {
  // Drain while waiting, but stop at the exit: a grandchild may hold the pipes open.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (!status_) {
    std::string rest;
    // Emptying both pipes on each pass keeps the child from blocking on a full one and so never
    // exiting.
    drain(out_, rest);
    pending_ += rest, output_ += rest;
    drain(err_, errors_);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "program %d still running after %lld ms: killed\n", pid_,
                   static_cast<long long>(timeout.count()));
      kill(pid_, SIGKILL);
      // The loop goes on after the kill, because the child must still be reaped; the flag keeps
      // the message and signal to one.
      killed = true;
    }
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    poll(p, 2, 10);
  }
  // Picks up what the child wrote between the last drain and its exit.
  std::string rest;
  drain(out_, rest);
  pending_ += rest, output_ += rest;
  drain(err_, errors_);
  return *status_;
}

void SpawnedProgram::terminate() {
  // A reaped process's number may already belong to another, so it must not be signalled.
  if (status_ || pid_ < 0) return;
  kill(pid_, SIGTERM);
  wait(std::chrono::seconds(10));
}

}  // namespace vx::test
