// Linked into test, benchmark and fuzz programs: the Linux services in their slots before
// main, as a program's start-up puts them. Never taken down, since worker threads may still
// reach a slot while the process exits.
#include "Platform/Linux/LinuxServices.hpp"

namespace {
[[maybe_unused]] const vx::ServiceSlots* const linuxSlots = new vx::ServiceSlots(vx::installSlots(vx::linuxServices()));
}  // namespace
