// User defaults kept in memory only, starting empty: the simulated Mac's, and for tests.
#pragma once

#include "Platform/UserDefaults.hpp"

#include <memory>
#include <string>

namespace vx {

std::shared_ptr<UserDefaults> userDefaultsInMemory(std::string standardDomain);

}  // namespace vx
