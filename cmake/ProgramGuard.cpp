// Linked into every program of the system: a program refuses to start when the dynamic
// loader was told to inject a library into it (LD_PRELOAD) or to let one watch and steer its
// loading (LD_AUDIT), so that a genuine program cannot be started with foreign code to pass
// the local channel's peer checks. It runs from .preinit_array, before the initializer of any
// library, and calls nothing a preloaded library could stand in for: it reads the
// environment the loader hands it and leaves by the exit system call itself. What runs
// before it (an audit library's hooks, a preloaded library's ifunc resolvers) is left to the
// peers' check of the code a process has mapped.
#include <cstddef>

// Both compilers take the one spelling; what is instrumented could run before the
// sanitizers' runtime is ready.
#define VX_UNSANITIZED __attribute__((no_sanitize("address", "undefined", "thread")))

namespace {

// The variable is set to something: an empty value injects nothing.
VX_UNSANITIZED bool setNonEmpty(
    const char* entry, const char* name) {
  for (; *name; ++name, ++entry)
    if (*entry != *name) return false;
  return *entry == '=' && entry[1] != '\0';
}

[[noreturn]] VX_UNSANITIZED void refuse() {
#if defined(__x86_64__)
  asm volatile("syscall" : : "a"(231L), "D"(1L) : "rcx", "r11", "memory");  // exit_group(1)
#elif defined(__aarch64__)
  register long number asm("x8") = 94;  // exit_group
  register long status asm("x0") = 1;
  asm volatile("svc 0" : : "r"(number), "r"(status) : "memory");
#endif
  __builtin_trap();
}

VX_UNSANITIZED void guard(int, char**,
                                                                                               char** environment) {
  for (char** entry = environment; entry && *entry; ++entry)
    if (setNonEmpty(*entry, "LD_PRELOAD") || setNonEmpty(*entry, "LD_AUDIT")) refuse();
}

}  // namespace

[[gnu::section(".preinit_array"), gnu::used]] void (*vxProgramGuard)(int, char**, char**) = guard;
