// The simulated Mac's login session as far as locking it goes: the section with whether
// the lock screen shows and whether the private login framework is there, and the
// LoginFramework facet with its immediate lock.
#pragma once

#include "Platform/LoginFramework.hpp"

#include <memory>

namespace vx {

class SimModel;

struct SimLoginState {
  bool screenLocked = false;
  // The library, or its lock symbol, is missing from this system.
  bool frameworkMissing = false;
};

class SimLoginFramework final : public LoginFramework {
 public:
  explicit SimLoginFramework(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<std::function<void()>> lockScreenImmediate() override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
