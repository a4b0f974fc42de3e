// A program that a test starts as a real process, with its standard output and error
// captured. The process is killed and reaped when the object goes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::test {

class SpawnedProgram {
 public:
  // The child gets this process's environment with `environment` applied: a value sets a
  // variable, an absent value removes it.
  SpawnedProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment = {});
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  int pid() const { return pid_; }
  // The next line of standard output, without its line feed; absent at end or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit and returns its status (128 + signal when killed), with everything
  // written to standard output and error meanwhile. A program still running at the
  // time-out is killed, so that a hung program fails its test instead of hanging it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }
  // SIGTERM, then SIGKILL if the program has not ended within ten seconds.
  void terminate();

 private:
  void drain(int fd, std::string& into);

  int pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string output_, pending_, errors_;
  std::optional<int> status_;
};

// Path of a program of this build, relative to the build folder.
inline std::string builtProgram(const std::string& relative) {
#ifdef VX_BINARY_DIR
  return std::string(VX_BINARY_DIR) + "/" + relative;
#else
  return relative;
#endif
}

}  // namespace vx::test
