// The application object of a background program: its activation policy and its main loop.
// Main thread.
#pragma once

#include "Platform/Service.hpp"

#include <functional>

namespace vx {

class Application {
 public:
  virtual ~Application() = default;
  // No Dock icon and no menu bar of its own.
  virtual void setAccessoryPolicy() = 0;
  // Runs the main loop on the calling thread; `didFinishLaunching` runs on the main queue
  // once the loop is running. Returns when the loop is stopped.
  virtual void run(std::function<void()> didFinishLaunching) = 0;
};

}  // namespace vx
