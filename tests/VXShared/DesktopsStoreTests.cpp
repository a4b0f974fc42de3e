/*
 * Checks how the hidden desktops are read from a JSON file and how a refused or accepted change
 * treats that file. SetUp points XDG_DATA_HOME at a scratch folder before it asks the store for
 * its directory, and that order matters. One test writes raw text to feed the reader; the other
 * saves and reads back through the store.
 */
#include "VXShared/Desktops.hpp"

#include "VXShared/Store.hpp"

#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace vx;
namespace fs = std::filesystem;

namespace {

// The hidden keys as the store keeps them in "desktops.json" of a scratch data folder.
class DesktopsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    file = VXStore::directory() / "desktops.json";
  }

  void writeRaw(const std::string& text) { std::ofstream(file) << text; }
  // Zero stands for a file that can't be examined. Comparing inodes tells a rewritten file from an
  // untouched one because a save puts a new file in place.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test::ScratchFolder data;
  fs::path file;
  const std::vector<VXDesktops::Desktop> three{{1, "first"}, {2, "B"}, {3, "C"}};
};

TEST_F(DesktopsStoreTest, HiddenPositionsComeFromTheFile) {
  EXPECT_TRUE(VXDesktops::hiddenIndices(three).empty()) << "no file";
  writeRaw(R"({"B": true})");
  EXPECT_TRUE(VXDesktops::hiddenIndices(three).empty()) << "not an array";
  // Positions come back ascending whatever the order in the file: B is 1 and C is 2. All three are
  // hidden here, so position 0 is left out.
  writeRaw(R"(["C", "B", "first"])");
  EXPECT_EQ(VXDesktops::hiddenIndices(three), (std::vector<int64_t>{1, 2}));
}

TEST_F(DesktopsStoreTest, RefusedChangeLeavesTheFileAndASharedOneRewritesItWithoutStaleKeys) {
  const std::vector<VXDesktops::Desktop> two{{1, "first"}, {2, "B"}};
  ASSERT_TRUE(VXStore::saveHiddenDesktops({"first", "gone"}));
  ino_t before = inode();
  // "first" is already hidden, so hiding B too would leave neither of the two shown.
  EXPECT_FALSE(VXDesktops::setShared(false, "B", two));
  EXPECT_FALSE(VXDesktops::setShared(false, "nowhere", two));
  EXPECT_EQ(inode(), before) << "not written";
  EXPECT_EQ(VXStore::hiddenDesktops(), (std::set<std::string>{"first", "gone"}));

  EXPECT_TRUE(VXDesktops::setShared(true, "B", two)) << "B was never hidden";
  EXPECT_NE(inode(), before) << "written anew";
  EXPECT_EQ(VXStore::hiddenDesktops(), std::set<std::string>{"first"});

  EXPECT_TRUE(VXDesktops::setShared(true, "first", two));
  EXPECT_TRUE(VXDesktops::setShared(false, "B", two));
  EXPECT_EQ(VXStore::hiddenDesktops(), std::set<std::string>{"B"});
}

}  // namespace
