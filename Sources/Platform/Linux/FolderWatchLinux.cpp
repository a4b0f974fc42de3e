#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/FolderWatch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace vx {
namespace {

// Entry changes stand for writes to the folder; DELETE_SELF and MOVE_SELF for its own
// deletion and renaming. IN_CLOSE_WRITE is left out on purpose: writing into a file in
// place does not change the folder.
constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class FolderWatchLinux final : public FolderWatch {
 public:
  FolderWatchRef watch(const std::string& folder, QueueRef queue, std::function<void()> onChange) override {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
      ::close(fd);
      return nullptr;
    }
    auto source = ReadSource::make(
        fd, std::move(queue),
        [fd, onChange = std::move(onChange)] {
          // Drain everything queued so far; it all counts as one change.
          alignas(inotify_event) char buffer[4096];
          bool changed = false;
          for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
              changed = true;
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
          }
          if (changed) onChange();
        },
        [fd] { ::close(fd); });
    return std::make_shared<FolderWatchSource>([source] { source->cancel(); });
  }
};

}  // namespace

std::shared_ptr<FolderWatch> makeLinuxFolderWatch() { return std::make_shared<FolderWatchLinux>(); }

}  // namespace vx
