// The user's home folder, as every per-user file of the system is found from it.
#pragma once

#include <filesystem>

namespace vx {

// $HOME when it is set and not empty, else the user database's entry for this user, else "/".
std::filesystem::path homeFolder();

}  // namespace vx
