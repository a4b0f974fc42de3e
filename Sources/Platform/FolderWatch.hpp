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

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Calls `onChange` on `queue` after an entry of `folder` was created, deleted or moved in
  // or out, or the folder itself was deleted or moved. Writes into an existing file are not
  // changes of the folder. Changes that come close together may be one call. Absent when the
  // folder cannot be opened for watching.
  virtual FolderWatchRef watch(const std::string& folder, QueueRef queue, std::function<void()> onChange) = 0;

};

}  // namespace vx
