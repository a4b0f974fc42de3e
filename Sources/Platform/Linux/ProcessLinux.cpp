#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vx {
namespace {

std::vector<char*> terminated(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

class ProcessLauncherLinux final : public ProcessLauncher {
 public:
  std::optional<ProcessResult> run(const std::string& path, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) override {
    // Close-on-exec on both ends, so that no other child started meanwhile on another thread
    // holds the write end open and keeps our read from ending; dup2 clears it on the copy.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto argv = terminated(arguments, &path);
    auto envp = terminated(environment, nullptr);
    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec (missing file, not executable) as its result.
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
      close(pipeFds[0]);
      return std::nullopt;
    }

    ProcessResult result;
    uint8_t buffer[16384];
    for (;;) {
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.standardOutput.insert(result.standardOutput.end(), buffer, buffer + n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipeFds[0]);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) {
        result.status = -1;
        return result;
      }
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
    return result;
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> makeLinuxProcessLauncher() { return std::make_shared<ProcessLauncherLinux>(); }

}  // namespace vx
