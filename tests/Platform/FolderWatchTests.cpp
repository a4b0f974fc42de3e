/*
 * Runs the Linux folder watch on a real scratch folder and checks which entry changes it reports,
 * on which queue, and when reporting ends. The fixture's start() registers a callback that counts
 * calls and appends their changes to one list; a test then alters the folder with plain file
 * operations and runs ManualTime until the count or the list grows. A watch lasts as long as its
 * returned reference, so tests keep it in a local while they expect calls.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/FolderWatch.hpp"
#include "Foundation/Dispatch/ManualTime.hpp"

#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace vx;
namespace fs = std::filesystem;

namespace {

// The count includes the descriptor the iterator itself holds on the directory. That cancels out
// when two counts are compared, which is how it is used.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Truncating keeps an existing file's inode, so this is a write in place for a file that exists
// and a creation for one that does not.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class FolderWatchLinuxTest : public ::testing::Test {
 protected:
  ManualTime time;
  test::ScratchFolder scratch;
  std::shared_ptr<FolderWatch> service = makeLinuxFolderWatch();
  int calls = 0;
  // Latches: a single call off the main queue leaves it false for the rest of the test.
  bool onMain = true;
  FolderChanges seen;  // of every call so far

  FolderWatchRef start() {
    auto main = DispatchQueue::main();
    return service->watch(scratch.path().string(), main, [this, main](const FolderChanges& changes) {
      onMain = onMain && main->isCurrent();
      ++calls;
      seen.insert(seen.end(), changes.begin(), changes.end());
    });
  }
  // Waits for the next call; the kernel queues the event before the file operation returns.
  bool nextCall() {
    // Taking the count first means that calls made before this wait do not satisfy it.
    int before = calls;
    return time.runUntil([&] { return calls > before; }, 5s);
  }
  // Events of an operation that makes no call are already queued when it returns, so a short
  // wait is enough to see that none comes.
  bool noCall() {
    int before = calls;
    time.runUntil([&] { return calls > before; }, 200ms);
    return calls == before;
  }
};

using Kind = FolderChange::Kind;

TEST_F(FolderWatchLinuxTest, EntryChangesCallOnTheGivenQueueWithTheirNames) {
  writeFile(scratch / "kept", "old");
  auto watch = start();
  ASSERT_TRUE(watch);
  struct Step {
    const char* what;
    std::function<void()> change;
    FolderChanges changes;
  };
  const Step steps[] = {
      {"create", [&] { writeFile(scratch / "a", "1"); }, {{Kind::created, "a"}}},
      {"rename within", [&] { fs::rename(scratch / "a", scratch / "b"); }, {{Kind::movedOut, "a"}, {Kind::movedIn, "b"}}},
      {"replace by rename",
       [&] {
         // The temporary file lives in the watched folder too, so one replace shows as three
         // changes: created, moved out, moved in.
         writeFile(scratch / ".tmp", "new");
         fs::rename(scratch / ".tmp", scratch / "kept");
       },
       {{Kind::created, ".tmp"}, {Kind::movedOut, ".tmp"}, {Kind::movedIn, "kept"}}},
      {"delete", [&] { fs::remove(scratch / "b"); }, {{Kind::deleted, "b"}}},
      {"make a sub-folder", [&] { fs::create_directory(scratch / "sub"); }, {{Kind::created, "sub"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    seen.clear();
    step.change();
    // The kernel may hand one operation's events over in more than one read.
    EXPECT_TRUE(time.runUntil([&] { return seen.size() >= step.changes.size(); }, 5s));
    // The whole list is compared, so a surplus change or a wrong order fails as well as a missing
    // one.
    EXPECT_EQ(seen, step.changes);
  }
  EXPECT_TRUE(onMain);
}

// Two replaces of one file before the main queue looks: every rename is in the call, even
// where the file system hands the second file the first one's freed inode number.
TEST_F(FolderWatchLinuxTest, TwoReplacesInOneBatchAreBothNamed) {
  writeFile(scratch / "kept", "0");
  auto watch = start();
  ASSERT_TRUE(watch);
  for (const char* text : {"1", "2"}) {
    writeFile(scratch / ".tmp", text);
    fs::rename(scratch / ".tmp", scratch / "kept");
  }
  ASSERT_TRUE(nextCall());
  EXPECT_EQ(calls, 1) << "queued events are drained in one call";
  size_t renames = 0;
  for (const auto& change : seen) renames += change == FolderChange{Kind::movedIn, "kept"};
  EXPECT_EQ(renames, 2u);
}

TEST_F(FolderWatchLinuxTest, WritesInPlaceAndChangesInSubFoldersAreNotChangesOfTheFolder) {
  writeFile(scratch / "kept", "old");
  // Made before the watch starts, so that its own creation is not among the changes.
  fs::create_directory(scratch / "sub");
  auto watch = start();
  ASSERT_TRUE(watch);
  writeFile(scratch / "kept", "rewritten in place");
  EXPECT_TRUE(noCall());
  writeFile(scratch / "sub" / "inner", "x");
  EXPECT_TRUE(noCall());
}

TEST_F(FolderWatchLinuxTest, DeletingTheFolderItselfIsAChangeOfAnyEntry) {
  auto watch = start();
  ASSERT_TRUE(watch);
  fs::remove(scratch.path());
  EXPECT_TRUE(nextCall());
  // No entry can be named once the folder is gone, hence the unknown kind with an empty name.
  EXPECT_EQ(seen, (FolderChanges{{Kind::unknown, ""}}));
}

TEST_F(FolderWatchLinuxTest, AFolderThatCannotBeOpenedGivesNoWatch) {
  writeFile(scratch / "file", "x");
  for (const auto& path : {scratch / "missing", scratch / "file"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(service->watch(path.string(), DispatchQueue::main(), [](const FolderChanges&) {}));
  }
}

TEST_F(FolderWatchLinuxTest, CancellingEndsCallsAndClosesTheDescriptor) {
  size_t before = openDescriptors();
  auto watch = start();
  ASSERT_TRUE(watch);
  EXPECT_GT(openDescriptors(), before);
  writeFile(scratch / "a", "1");
  ASSERT_TRUE(nextCall());
  watch->cancel();
  EXPECT_TRUE(watch->isCancelled());
  writeFile(scratch / "b", "1");
  EXPECT_TRUE(noCall());
  EXPECT_EQ(openDescriptors(), before);

  // Dropping the reference without cancel() must end the calls and close the descriptor just the
  // same.
  auto dropped = start();
  dropped.reset();
  writeFile(scratch / "c", "1");
  EXPECT_TRUE(noCall());
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
