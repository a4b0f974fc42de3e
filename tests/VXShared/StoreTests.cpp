#include "VXShared/Store.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace vx;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.path().filename().string().starts_with(".store-")) found.push_back(entry.path().filename());
  return found;
}

class StoreTest : public ::testing::Test {
 protected:
  test::ScratchFolder scratch;
  fs::path data = scratch / "data";
  fs::path store = data / "Tidewater";
  std::vector<std::string> log;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    VXLog::setSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { VXLog::setSink(nullptr); }

  void put(const std::string& name, const std::string& text) {
    fs::create_directories(store);
    writeText(store / name, text);
  }
};

TEST_F(StoreTest, FolderIsCreatedPrivateAndSecuredAgainOnEveryAccess) {
  EXPECT_EQ(VXStore::directory(), store);
  EXPECT_EQ(modeOf(data), 0700u) << "missing intermediate folders are private too";
  EXPECT_EQ(modeOf(store), 0700u);
  fs::permissions(store, fs::perms(0755));
  EXPECT_TRUE(VXStore::remotes().empty());
  EXPECT_EQ(modeOf(store), 0700u);
  EXPECT_TRUE(log.empty());
}

TEST_F(StoreTest, FolderLocation) {
  struct Row {
    const char* what;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Row rows[] = {
      {"XDG_DATA_HOME", (scratch / "xdg").string(), scratch / "xdg" / "Tidewater"},
      {"unset", std::nullopt, scratch / "home" / ".local" / "share" / "Tidewater"},
      {"empty", "", scratch / "home" / ".local" / "share" / "Tidewater"},
      {"relative, so invalid", "relative/data", scratch / "home" / ".local" / "share" / "Tidewater"},
  };
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.xdg)
      ::setenv("XDG_DATA_HOME", row.xdg->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(VXStore::directory(), row.expected);
    EXPECT_TRUE(fs::is_directory(row.expected));
  }
}

TEST_F(StoreTest, AFolderThatCannotBeMadeIsLoggedAndUsedAnyway) {
  fs::create_directories(data);
  writeText(store, "a file where the folder belongs");
  EXPECT_EQ(VXStore::directory(), store);
  EXPECT_EQ(log, std::vector<std::string>{"Could not secure the pairing store: Not a directory"});
  log.clear();
  EXPECT_TRUE(VXStore::peers().empty());
  EXPECT_FALSE(VXStore::setLockAtStartup(true));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Could not secure the pairing store: Not a directory",
                     "Could not secure the pairing store: Not a directory",  // the setter's read
                     "Could not secure the pairing store: Not a directory",  // and its write
                     "Could not save settings.json: Not a directory",
                 }));
  EXPECT_FALSE(VXStore::observeChanges("peers.json", [] {}));
}

TEST_F(StoreTest, WriteIsPrettySortedPrivateAndReplacesTheFile) {
  put("x.json", "old");
  ino_t before = inodeOf(store / "x.json");
  nlohmann::json value = {{"b", 1}, {"a", {true, "/"}}, {"c", nlohmann::json::object()}};
  ASSERT_TRUE(VXStore::write(value, "x.json"));
  EXPECT_EQ(readText(store / "x.json"), "{\n  \"a\": [\n    true,\n    \"/\"\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(modeOf(store / "x.json"), 0600u);
  EXPECT_NE(inodeOf(store / "x.json"), before) << "a new file is moved into place";
  EXPECT_TRUE(temporaries(store).empty());

  // Records and lists of records, into another folder.
  std::vector<VXPeer> peers{VXPeer("p", "n", std::nullopt, "d")};
  ASSERT_TRUE(VXStore::write(peers, "peers.json", scratch.path()));
  EXPECT_EQ(readText(scratch / "peers.json"), "[\n  {\n    \"added\": \"d\",\n    \"id\": \"p\",\n    \"name\": \"n\"\n  }\n]");
  ASSERT_TRUE(VXStore::write(VXIdentity("i"), "identity.json", scratch.path()));
  EXPECT_EQ(VXStore::decodeIdentity(bytesOf(readText(scratch / "identity.json"))), VXIdentity("i"));
  EXPECT_TRUE(log.empty());
}

TEST_F(StoreTest, FailedWritesLeaveTheOldFileAndNoTemporary) {
  fs::path folder = scratch / "folder";
  fs::create_directories(folder / "dir.json");
  writeText(folder / "x.json", "old contents");
  struct Row {
    const char* what;
    nlohmann::json value;
    std::string name;
    fs::path folder;
    std::string line;
  };
  const Row rows[] = {
      {"text that is not UTF-8", {{"name", "\xFF"}}, "x.json", folder,
       "Could not save x.json: The value cannot be encoded as JSON"},
      {"missing folder", {1}, "x.json", scratch / "nowhere", "Could not save x.json: No such file or directory"},
      {"target that cannot be replaced", {1}, "dir.json", folder, "Could not save dir.json: Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    log.clear();
    EXPECT_FALSE(VXStore::write(row.value, row.name, row.folder));
    EXPECT_EQ(log, std::vector<std::string>{row.line});
    EXPECT_EQ(readText(folder / "x.json"), "old contents");
    EXPECT_TRUE(fs::is_directory(folder / "dir.json"));
    EXPECT_TRUE(temporaries(folder).empty());
  }
}

TEST_F(StoreTest, ReadOnlyFolderRefusesTheWrite) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root; the mounted read-only case covers it";
  fs::path folder = scratch / "folder";
  fs::create_directories(folder);
  writeText(folder / "peers.json", "[]");
  fs::permissions(folder, fs::perms(0500));
  EXPECT_FALSE(VXStore::write(nlohmann::json::array({1}), "peers.json", folder));
  EXPECT_EQ(log, std::vector<std::string>{"Could not save peers.json: Permission denied"});
  EXPECT_EQ(readText(folder / "peers.json"), "[]");
  EXPECT_TRUE(temporaries(folder).empty());
}

TEST_F(StoreTest, Identity) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Row {
    const char* what;
    std::optional<std::string> file;
  };
  const Row rows[] = {
      {"missing", std::nullopt},
      {"empty id", R"({"id":""})"},
      {"not JSON", "{"},
      {"id of the wrong type", R"({"id":7})"},
      {"a list", R"([{"id":"x"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(store);
    if (row.file) put("identity.json", *row.file);
    VXIdentity made = VXStore::identity();
    EXPECT_TRUE(std::regex_match(made.id, canonical)) << made.id;
    EXPECT_EQ(VXStore::decodeIdentity(bytesOf(readText(store / "identity.json"))), made);
    EXPECT_EQ(VXStore::identity(), made) << "stored, so made once";
  }
  put("identity.json", R"({"id":"Kept-As-Is","other":1})");
  EXPECT_EQ(VXStore::identity().id, "Kept-As-Is");
  EXPECT_NE(readText(store / "identity.json").find("other"), std::string::npos) << "not rewritten";
}

TEST_F(StoreTest, RecordLists) {
  EXPECT_TRUE(VXStore::remotes().empty());
  EXPECT_TRUE(VXStore::peers().empty());
  std::vector<VXRemote> remotes{VXRemote("a"), VXRemote("b", "b.local")};
  remotes[1].lockIfLost = false;
  ASSERT_TRUE(VXStore::write(remotes, "remotes.json"));
  EXPECT_EQ(VXStore::remotes(), remotes);
  std::vector<VXPeer> peers{VXPeer("p", "n", "k", "d")};
  ASSERT_TRUE(VXStore::write(peers, "peers.json"));
  EXPECT_EQ(VXStore::peers(), peers);

  struct Row {
    const char* what;
    const char* file;
    const char* text;
  };
  const Row broken[] = {
      {"one remote with a mistyped field", "remotes.json", R"([{"name":"a"},{"name":"b","lockIfLost":"no"}])"},
      {"an object, not a list", "remotes.json", R"({"name":"a"})"},
      {"truncated", "remotes.json", R"([{"name":"a"})"},
      {"trailing text", "remotes.json", R"([{"name":"a"}] x)"},
      {"a peer without added", "peers.json", R"([{"id":"p","name":"n"}])"},
      {"a list holding null", "peers.json", R"([null])"},
      {"empty file", "peers.json", ""},
  };
  fs::remove(store / "remotes.json");
  fs::remove(store / "peers.json");
  for (const auto& row : broken) {
    SCOPED_TRACE(row.what);
    put(row.file, row.text);
    EXPECT_TRUE(VXStore::remotes().empty() && VXStore::peers().empty());
    fs::remove(store / row.file);
  }
  EXPECT_TRUE(log.empty()) << "broken files are read silently";
}

TEST_F(StoreTest, Settings) {
  EXPECT_FALSE(VXStore::lockAtStartup());
  EXPECT_EQ(VXStore::desktopModifier(), "control");
  struct Row {
    const char* text;
    bool lock;
    const char* modifier;
  };
  const Row rows[] = {
      {R"({"lockAtStartup":"true","desktopModifier":"option"})", true, "option"},
      {R"({"lockAtStartup":"TRUE"})", false, "control"},
      {R"({"lockAtStartup":"false","desktopModifier":""})", false, ""},
      {R"({"lockAtStartup":true,"desktopModifier":"option"})", false, "control"},
      {R"({"lockAtStartup":"true","other":null})", false, "control"},
      {R"(["lockAtStartup","true"])", false, "control"},
      {"not json", false, "control"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    put("settings.json", row.text);
    EXPECT_EQ(VXStore::lockAtStartup(), row.lock);
    EXPECT_EQ(VXStore::desktopModifier(), row.modifier);
  }
}

TEST_F(StoreTest, SettersKeepOtherKeysAndReplaceAnUndecodableFile) {
  put("settings.json", R"({"lockAtStartup":true,"desktopModifier":"option"})");
  ASSERT_TRUE(VXStore::setLockAtStartup(true));
  EXPECT_EQ(readText(store / "settings.json"), "{\n  \"lockAtStartup\": \"true\"\n}");
  EXPECT_TRUE(VXStore::lockAtStartup());

  put("settings.json", R"({"other":"kept","desktopModifier":"option"})");
  ASSERT_TRUE(VXStore::saveDesktopModifier("command"));
  ASSERT_TRUE(VXStore::setLockAtStartup(false));
  EXPECT_EQ(VXStore::decodeSettings(bytesOf(readText(store / "settings.json"))),
            (std::map<std::string, std::string>{
                {"desktopModifier", "command"}, {"lockAtStartup", "false"}, {"other", "kept"}}));
  EXPECT_EQ(modeOf(store / "settings.json"), 0600u);
}

TEST_F(StoreTest, HiddenDesktops) {
  EXPECT_TRUE(VXStore::hiddenDesktops().empty());
  ASSERT_TRUE(VXStore::saveHiddenDesktops({"b", "A", "a", "10", "9"}));
  EXPECT_EQ(readText(store / "desktops.json"), "[\n  \"10\",\n  \"9\",\n  \"A\",\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(VXStore::hiddenDesktops(), (std::set<std::string>{"10", "9", "A", "a", "b"}));
  ASSERT_TRUE(VXStore::saveHiddenDesktops({}));
  EXPECT_EQ(readText(store / "desktops.json"), "[]");
  for (const char* text : {R"({"a":"b"})", R"(["a",1])", R"(["a",null])"}) {
    SCOPED_TRACE(text);
    put("desktops.json", text);
    EXPECT_TRUE(VXStore::hiddenDesktops().empty());
  }
  put("desktops.json", R"(["x","x","y"])");
  EXPECT_EQ(VXStore::hiddenDesktops(), (std::set<std::string>{"x", "y"}));
}

TEST(StoreLockOwner, Token) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // Computed apart from this code, over the label followed directly by the client ID.
  EXPECT_EQ(VXStore::lockOwner(key, "viewer-1"), "d7nh281byiEQ+rJT23KfunS4QJHthvVREMgDTwoae0o=");
  EXPECT_EQ(VXStore::lockOwner(key, ""), "09jqtQOM8pdWkYIYHMGyFPAvRhyTehIukrn14UR6j70=");
  EXPECT_EQ(VXStore::lockOwner(key, "\xC3\xA9"), "6QkN5lza2mvFL9MpzKR7iuN44TyPjp7xoc8Yt2DDMow=");
  EXPECT_EQ(VXStore::lockOwner({}, "viewer-1"), "SRLjfFctipGHI4x6ExW7EBT+dddAg5Rg4I67nNB6sB8=");
  Bytes other = key;
  other[31] ^= 1;
  EXPECT_NE(VXStore::lockOwner(other, "viewer-1"), VXStore::lockOwner(key, "viewer-1"));
  EXPECT_NE(VXStore::lockOwner(key, "viewer-2"), VXStore::lockOwner(key, "viewer-1"));
}

// The store's rule on each folder event, driven event by event.
class ScriptedFolderWatch final : public FolderWatch {
 public:
  std::string folder;
  QueueRef queue;
  std::function<void()> onChange;
  bool refuse = false;

  FolderWatchRef watch(const std::string& path, QueueRef q, std::function<void()> fn) override {
    if (refuse) return nullptr;
    folder = path;
    queue = std::move(q);
    onChange = std::move(fn);
    return std::make_shared<FolderWatchSource>([this] { onChange = nullptr; });
  }
  void event() {
    if (onChange) queue->async(onChange);
  }
};

class StoreObserveTest : public StoreTest {
 protected:
  ManualTime time;
  std::shared_ptr<ScriptedFolderWatch> watcher = std::make_shared<ScriptedFolderWatch>();
  ScopedService<FolderWatch> scoped{watcher};
  int calls = 0;

  // Calls made by one folder event.
  int callsOfAnEvent() {
    int before = calls;
    watcher->event();
    time.runUntilIdle();
    return calls - before;
  }
};

TEST_F(StoreObserveTest, InodeRule) {
  ASSERT_TRUE(VXStore::write(nlohmann::json::array(), "peers.json"));
  auto watch = VXStore::observeChanges("peers.json", [&] {
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    ++calls;
  });
  ASSERT_TRUE(watch);
  EXPECT_EQ(watcher->folder, store.string());
  struct Step {
    const char* what;
    std::function<void()> change;
    int calls;
  };
  const Step steps[] = {
      {"an event with nothing changed", [] {}, 0},
      {"atomic write of the file", [] { VXStore::write(nlohmann::json::array({1}), "peers.json"); }, 1},
      {"the temporary of another write", [&] { writeText(store / ".store-abcdef", "x"); }, 0},
      {"atomic write of another file", [] { VXStore::write(nlohmann::json::array(), "remotes.json"); }, 0},
      {"write in place", [&] { writeText(store / "peers.json", "[2]"); }, 0},
      {"deletion", [&] { fs::remove(store / "peers.json"); }, 1},
      {"any change while missing", [&] { VXStore::write(nlohmann::json::array(), "remotes.json"); }, 1},
      {"an event while missing", [] {}, 1},
      {"re-creation", [&] { writeText(store / "peers.json", "[]"); }, 1},
      {"after re-creation", [] {}, 0},
      {"a symbolic link moved into its place", [&] {
         fs::create_symlink(store / "remotes.json", store / "link");
         fs::rename(store / "link", store / "peers.json");
       }, 1},
      {"the link's target replaced", [] { VXStore::write(nlohmann::json::array({3}), "remotes.json"); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(callsOfAnEvent(), step.calls);
  }
  watch->cancel();
  EXPECT_FALSE(watcher->onChange);
}

TEST_F(StoreObserveTest, NoWatchWhenTheFolderCannotBeWatched) {
  watcher->refuse = true;
  EXPECT_FALSE(VXStore::observeChanges("peers.json", [] {}));
  EXPECT_TRUE(log.empty());
}

// The same over the real folder watch: one replace of "peers.json" is one call, however the
// kernel groups its events, and a replace of "remotes.json" is none.
TEST_F(StoreTest, ObserveChangesOverTheFolderWatch) {
  ManualTime time;
  int calls = 0;
  ino_t seen = 0;
  ASSERT_TRUE(VXStore::write(nlohmann::json::array(), "peers.json"));
  auto watch = VXStore::observeChanges("peers.json", [&] {
    ++calls;
    seen = inodeOf(store / "peers.json");
  });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(VXStore::write(nlohmann::json::array({1}), "peers.json"));
  ASSERT_TRUE(time.runUntil([&] { return seen == inodeOf(store / "peers.json"); }));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(VXStore::write(nlohmann::json::array({1}), "remotes.json"));
  ASSERT_TRUE(VXStore::write(nlohmann::json::array({2}), "peers.json"));
  ASSERT_TRUE(time.runUntil([&] { return seen == inodeOf(store / "peers.json"); }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
