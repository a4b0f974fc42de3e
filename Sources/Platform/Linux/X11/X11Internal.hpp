// Helpers the X11 desktop's files share: owned replies and the guard against SIGPIPE.
#pragma once

#include <pthread.h>
#include <xcb/xcb.h>

// One of the XKB protocol's fields is named after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vx::x11 {

// xcb hands out replies and events allocated with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A write to a server that has gone raises SIGPIPE, whose default action ends the host: xcb
// writes with writev, which has no MSG_NOSIGNAL. The guard blocks SIGPIPE on this thread
// for the duration of the calls into xcb and swallows one that those calls raised (a write's
// SIGPIPE goes to the writing thread). xcb then reports the broken connection as an error.
class SigpipeGuard final {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{};
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace vx::x11
