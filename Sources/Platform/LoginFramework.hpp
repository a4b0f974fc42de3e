// The private login framework's immediate screen lock, looked up by name at run time: it
// has no public counterpart and may be missing from the running system. Whether it worked
// is seen only in the session's lock state afterwards. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <functional>
#include <optional>

namespace vx {

class LoginFramework {
 public:
  virtual ~LoginFramework() = default;
  // The lock call, or absent when the library or its symbol is missing.
  virtual std::optional<std::function<void()>> lockScreenImmediate() = 0;
};

}  // namespace vx
