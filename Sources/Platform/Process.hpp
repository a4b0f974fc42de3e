// Runs a child program to completion and captures its standard output.
#pragma once

#include "Platform/Service.hpp"
#include "Foundation/Bytes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

struct ProcessResult {
  int status = 0;  // the exit status; 128 + the signal number when a signal ended the program
  Bytes standardOutput;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the executable at `path` (no search of PATH) with `arguments` after its own name
  // and exactly `environment` ("NAME=value" entries). Standard output goes to a pipe that is
  // read to its end before the wait; standard error goes to the null device; standard input
  // is inherited. Waits for the exit without a time-out. Absent when the program cannot be
  // started. Blocks the calling thread; any thread.
  virtual std::optional<ProcessResult> run(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment) = 0;

};

}  // namespace vx
