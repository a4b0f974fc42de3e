// Notification of changes to the entries of one folder: the file-system event source the
// pairing store watches its folder with.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Service.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

// A running watch. It ends, and its descriptor is released, when cancelled or when its last
// reference goes away; after that no further call is made.
class FolderWatchSource final {
 public:
  explicit FolderWatchSource(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
  ~FolderWatchSource() { cancel(); }
  FolderWatchSource(const FolderWatchSource&) = delete;
  FolderWatchSource& operator=(const FolderWatchSource&) = delete;

  void cancel() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      fn = std::move(onCancel_);
      onCancel_ = nullptr;
    }
    if (fn) fn();
  }
  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return !onCancel_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> onCancel_;
};
using FolderWatchRef = std::shared_ptr<FolderWatchSource>;

// One change of the folder's entries, as the watch saw it.
struct FolderChange {
  enum class Kind {
    created,   // an entry was made under this name
    deleted,   // the entry of this name was removed
    movedIn,   // a rename, within the folder or from elsewhere, put an entry under this name
    movedOut,  // a rename, within the folder or to elsewhere, took the entry of this name away
    unknown,   // the folder itself went or moved, or changes were lost: any entry may differ
  };
  Kind kind = Kind::unknown;
  std::string name;  // the entry's name in the folder; empty for `unknown`

  bool operator==(const FolderChange&) const = default;
};
using FolderChanges = std::vector<FolderChange>;

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Calls `onChange` on `queue` after entries of `folder` were created, deleted or moved in
  // or out, or the folder itself was deleted or moved, with the changes in the order they
  // happened. Writes into an existing file are not changes of the folder. Changes that come
  // close together may be one call. Absent when the folder cannot be opened for watching.
  virtual FolderWatchRef watch(const std::string& folder, QueueRef queue,
                               std::function<void(const FolderChanges&)> onChange) = 0;
};

}  // namespace vx
