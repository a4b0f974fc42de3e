#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/FolderWatch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {
namespace {

// Entry changes stand for writes to the folder; DELETE_SELF and MOVE_SELF for its own
// deletion and renaming. IN_CLOSE_WRITE is left out on purpose: writing into a file in
// place does not change the folder.
constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The changes in one read of the descriptor's events, in their order.
void appendChanges(const char* buffer, size_t size, FolderChanges& out) {
  size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof event);
    const char* name = buffer + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + event.len;
    if (at > size) break;  // the kernel hands out whole events; never read past one
    // The name is padded with NULs up to `len`.
    std::string entry(name, strnlen(name, event.len));
    using Kind = FolderChange::Kind;
    if (event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) {
      out.push_back({Kind::unknown, {}});
    } else if (event.mask & IN_CREATE) {
      out.push_back({Kind::created, std::move(entry)});
    } else if (event.mask & IN_DELETE) {
      out.push_back({Kind::deleted, std::move(entry)});
    } else if (event.mask & IN_MOVED_TO) {
      out.push_back({Kind::movedIn, std::move(entry)});
    } else if (event.mask & IN_MOVED_FROM) {
      out.push_back({Kind::movedOut, std::move(entry)});
    }
    // IN_IGNORED (the watch went with the folder) follows DELETE_SELF and adds nothing.
  }
}

class FolderWatchLinux final : public FolderWatch {
 public:
  FolderWatchRef watch(const std::string& folder, QueueRef queue,
                       std::function<void(const FolderChanges&)> onChange) override {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
      ::close(fd);
      return nullptr;
    }
    auto source = ReadSource::make(
        fd, std::move(queue),
        [fd, onChange = std::move(onChange)] {
          // Drain everything queued so far: it is one call, with every change in it.
          alignas(inotify_event) char buffer[4096];
          FolderChanges changes;
          for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
              appendChanges(buffer, static_cast<size_t>(n), changes);
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
          }
          if (!changes.empty()) onChange(changes);
        },
        [fd] { ::close(fd); });
    return std::make_shared<FolderWatchSource>([source] { source->cancel(); });
  }
};

}  // namespace

std::shared_ptr<FolderWatch> makeLinuxFolderWatch() { return std::make_shared<FolderWatchLinux>(); }

}  // namespace vx
