/*
 * Checks how the store finds and secures its folder, how it reads, replaces and watches its JSON
 * files, and what it answers when something fails. The fixture points XDG_DATA_HOME into a scratch
 * folder and collects log lines, so a test can compare the files on disk, the returned values and
 * the log together. Files planted with `put` bypass the store and show how it reads foreign or
 * broken contents. The watch tests put a scripted folder watch or the real one under the store and
 * run its callbacks through ManualTime, which has to exist before the first event.
 */
#include "VXShared/Store.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace vx;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be read gives an empty string, so a comparison with expected
// contents fails instead of throwing.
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

// The mask keeps the set-ID and sticky bits beside the permissions, so a shared folder reads as
// 01777 and not 0777. stat follows links, which gives the target's mode; a failed stat gives 0.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// lstat gives the number of the name's own entry, so a symbolic link counts as itself and not as
// its target. A missing file gives 0.
ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  // With an error code the iterator of a missing folder is simply at its end, so the "nowhere" row
  // below finds no temporaries instead of throwing.
  std::error_code ignored;
  for (auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.path().filename().string().starts_with(".store-")) found.push_back(entry.path().filename());
  return found;
}

// The data folder is not created here: a test starts without it and either lets the store make it
// or plants its own entries.
class StoreTest : public ::testing::Test {
 protected:
  // Declared first because `data` and `store` are built from it in declaration order.
  test::ScratchFolder scratch;
  fs::path data = scratch / "data";
  fs::path store = data / "Tidewater";
  std::vector<std::string> log;
  std::shared_ptr<VXStore> vxStore = VXStore::make(makeLinuxFolderWatch(), makeLinuxCrypto());

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The sink captures the fixture, so TearDown has to remove it before `log` is destroyed.
    VXLog::setSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { VXLog::setSink(nullptr); }

  // Plants a file without the store, so neither the folder's mode nor the file's is the one the
  // store would set.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(store);
    writeText(store / name, text);
  }
};

TEST_F(StoreTest, FolderIsCreatedPrivateAndSecuredAgainOnEveryAccess) {
  EXPECT_EQ(VXStore::directory(), store);
  // SetUp made no data folder, so this mode comes from the store's own creation of the whole path.
  EXPECT_EQ(modeOf(data), 0700u) << "missing intermediate folders are private too";
  EXPECT_EQ(modeOf(store), 0700u);
  // Loosened on purpose: the read that follows finds no file, yet has to bring the folder back to
  // 0700.
  fs::permissions(store, fs::perms(0755));
  EXPECT_TRUE(VXStore::remotes().empty());
  EXPECT_EQ(modeOf(store), 0700u);
  EXPECT_TRUE(log.empty());
}

TEST_F(StoreTest, FolderLocation) {
  struct Row {
    const char* what;
    // nullopt removes the variable, while "" leaves it set but empty; both have to lead to the
    // folder under HOME.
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
    // Asking for the location also creates it, so the path has to exist after the call in each
    // row.
    EXPECT_TRUE(fs::is_directory(row.expected));
  }
}

TEST_F(StoreTest, AFolderThatCannotBeMadeIsLoggedAndUsedAnyway) {
  fs::create_directories(data);
  writeText(store, "a file where the folder belongs");
  EXPECT_EQ(VXStore::directory(), store);
  EXPECT_EQ(log, std::vector<std::string>{"Could not secure the pairing store: Not a directory"});
  log.clear();
  // One log line comes from this read. The setter adds one for its own read, one for its write and
  // one for the failed save, which makes the four expected below.
  EXPECT_TRUE(VXStore::peers().empty());
  EXPECT_FALSE(VXStore::setLockAtStartup(true));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Could not secure the pairing store: Not a directory",
                     "Could not secure the pairing store: Not a directory",  // the setter's read
                     "Could not secure the pairing store: Not a directory",  // and its write
                     "Could not save settings.json: Not a directory",
                 }));
  // Without a real folder there is nothing to watch, so the caller gets an empty result and has to
  // check for it.
  EXPECT_FALSE(vxStore->observeChanges("peers.json", [] {}));
}

// A symbolic link where the folder belongs is not the store's folder: what it points at (here
// a shared folder with the sticky bit) keeps its mode, and the refusal is logged.
TEST_F(StoreTest, AFolderThatIsASymbolicLinkKeepsItsTargetsMode) {
  fs::path shared = scratch / "shared";
  fs::create_directories(shared);
  // chmod sets the mode exactly, whereas the mode of a newly created folder is cut by the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directories(data);
  fs::create_symlink(shared, store);
  EXPECT_EQ(VXStore::directory(), store);
  EXPECT_EQ(modeOf(shared), 01777u);
  EXPECT_EQ(log, std::vector<std::string>{"Could not secure the pairing store: Not a directory"});
}

TEST_F(StoreTest, WriteIsPrettySortedPrivateAndReplacesTheFile) {
  put("x.json", "old");
  // The new file is written while the old one still exists, so the two cannot share an inode
  // number and the comparison below is reliable.
  ino_t before = inodeOf(store / "x.json");
  // The library makes a list an object when each element is a pair that starts with a string. The
  // outer list is therefore an object, while {true, "/"} stays an array. The keys are given out of
  // order to show the sorting.
  nlohmann::json value = {{"b", 1}, {"a", {true, "/"}}, {"c", nlohmann::json::object()}};
  ASSERT_TRUE(VXStore::write(value, "x.json"));
  EXPECT_EQ(readText(store / "x.json"), "{\n  \"a\": [\n    true,\n    \"/\"\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(modeOf(store / "x.json"), 0600u);
  EXPECT_NE(inodeOf(store / "x.json"), before) << "a new file is moved into place";
  EXPECT_TRUE(temporaries(store).empty());

  // Records and lists of records, into another folder.
  std::vector<VXPeer> peers{VXPeer("p", "n", std::nullopt, "d")};
  // With a folder given, the write goes there and not into the store's own folder.
  ASSERT_TRUE(VXStore::write(peers, "peers.json", scratch.path()));
  EXPECT_EQ(readText(scratch / "peers.json"), "[\n  {\n    \"added\": \"d\",\n    \"id\": \"p\",\n    \"name\": \"n\"\n  }\n]");
  ASSERT_TRUE(VXStore::write(VXIdentity("i"), "identity.json", scratch.path()));
  EXPECT_EQ(VXStore::decodeIdentity(bytesOf(readText(scratch / "identity.json"))), VXIdentity("i"));
  EXPECT_TRUE(log.empty());
}

TEST_F(StoreTest, FailedWritesLeaveTheOldFileAndNoTemporary) {
  fs::path folder = scratch / "folder";
  // A directory takes the target's name: the temporary can be written, but a file cannot be
  // renamed over a directory.
  fs::create_directories(folder / "dir.json");
  writeText(folder / "x.json", "old contents");
  struct Row {
    const char* what;
    nlohmann::json value;
    std::string name;
    fs::path folder;
    std::string line;
  };
  // The rows fail at different stages: encoding the value (the byte 0xFF occurs nowhere in UTF-8),
  // creating a file in a missing folder, and moving the finished file into place.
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
    // "x.json" is checked in each row, also where another name or folder was the target, so a
    // failed write may not touch its neighbours either.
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
  // Mode 0500 still allows listing and reading but no new entries. The old file itself stays
  // writable, so the refusal also shows that the store does not fall back to writing in place.
  fs::permissions(folder, fs::perms(0500));
  EXPECT_FALSE(VXStore::write(nlohmann::json::array({1}), "peers.json", folder));
  EXPECT_EQ(log, std::vector<std::string>{"Could not save peers.json: Permission denied"});
  EXPECT_EQ(readText(folder / "peers.json"), "[]");
  EXPECT_TRUE(temporaries(folder).empty());
}

TEST_F(StoreTest, Identity) {
  // A random (version 4) UUID in lower case: the third group starts with 4, and the fourth with 8,
  // 9, a or b, which carry the variant bits.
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
    // Each row starts without the identity the previous one stored; otherwise the "missing" case
    // would hold only for the first row.
    fs::remove_all(store);
    if (row.file) put("identity.json", *row.file);
    VXIdentity made = vxStore->identity();
    EXPECT_TRUE(std::regex_match(made.id, canonical)) << made.id;
    EXPECT_EQ(VXStore::decodeIdentity(bytesOf(readText(store / "identity.json"))), made);
    // The second call has to read back what the first one saved; a fresh random ID would differ.
    EXPECT_EQ(vxStore->identity(), made) << "stored, so made once";
  }
  // A stored ID is not held to the UUID form: a non-empty string is taken as it stands, capitals
  // included. An identity that changed here would no longer be the one others know.
  put("identity.json", R"({"id":"Kept-As-Is","other":1})");
  EXPECT_EQ(vxStore->identity().id, "Kept-As-Is");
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

  // `file` names the list that `text` breaks; the other list is missing during that row.
  struct Row {
    const char* what;
    const char* file;
    std::string text;
  };
  using namespace std::string_literals;
  // One bad record empties the whole list: in the first row "a" is good, but the string in "b"
  // loses both. The rows with a NUL need the `s` suffix: "[]\0"s holds three bytes, while a plain
  // literal would end at the NUL and leave a valid empty list.
  const Row broken[] = {
      {"one remote with a mistyped field", "remotes.json", R"([{"name":"a"},{"name":"b","lockIfLost":"no"}])"},
      {"an object, not a list", "remotes.json", R"({"name":"a"})"},
      {"truncated", "remotes.json", R"([{"name":"a"})"},
      {"trailing text", "remotes.json", R"([{"name":"a"}] x)"},
      {"trailing text after a NUL", "remotes.json", "[{\"name\":\"a\"}]\0 x"s},
      {"a NUL alone after the list", "peers.json", "[]\0"s},
      {"a peer without added", "peers.json", R"([{"id":"p","name":"n"}])"},
      {"a list holding null", "peers.json", R"([null])"},
      {"a fraction for an integer", "peers.json", R"([{"id":"p","name":"n","added":"d","pairingVersion":2.5}])"},
      {"empty file", "peers.json", ""},
  };
  // The good files written above have to go, or the untouched one would still give records in the
  // check of both lists.
  fs::remove(store / "remotes.json");
  fs::remove(store / "peers.json");
  for (const auto& row : broken) {
    SCOPED_TRACE(row.what);
    put(row.file, row.text);
    EXPECT_TRUE(VXStore::remotes().empty() && VXStore::peers().empty());
    fs::remove(store / row.file);
  }
  EXPECT_TRUE(log.empty()) << "broken files are read silently";

  // An integer written with a point or an exponent is that integer, not a broken file.
  put("peers.json", R"([{"id":"p","name":"n","added":"d","pairingVersion":2.0},
                        {"id":"q","name":"n","added":"d","pairingVersion":1e2}])");
  auto read = VXStore::peers();
  ASSERT_EQ(read.size(), 2u);
  // The JSON library parses 2.0 and 1e2 as floating-point numbers, so the decoder has to accept
  // those with a whole value, while 2.5 above breaks its list.
  EXPECT_EQ(read[0].pairingVersion, 2);
  EXPECT_EQ(read[1].pairingVersion, 100);
}

// Whatever the file's name points at, a read ends at once and reads only a regular file of
// a size a store file can have; anything else is a broken file.
TEST_F(StoreTest, ReadsOnlyRegularFilesOfAStoreFilesSize) {
  fs::create_directories(store);
  const fs::path file = store / "peers.json";
  const std::string one = R"([{"id":"p","name":"n","added":"d"}])";
  // The target of the link row is a valid list outside the store, so only the link itself can be
  // the reason for reading nothing.
  writeText(scratch / "elsewhere.json", one);
  struct Row {
    const char* what;
    // An ASSERT in one of these functions returns from that function only; the row then goes on
    // and its peer count is still checked.
    std::function<void()> make;
    size_t peers;
  };
  // The padded rows differ by one byte. The text plus (maxFileSize - its length) spaces is exactly
  // maxFileSize and reads as one peer; one space more gives none. Trailing spaces are valid JSON,
  // so size alone decides. For the FIFO, an ordinary blocking open would wait for a writer and
  // hang the test.
  const Row rows[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, 0},
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 0},
      {"a sparse file of 4 GiB", [&] {
         int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // Extending by ftruncate gives 4 * 2^30 = 4294967296 bytes without writing them. The
         // off_t has to come before the shift, which would overflow an int.
         ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
         ::close(fd);
       }, 0},
      {"one byte over the largest", [&] { writeText(file, one + std::string(VXStore::maxFileSize + 1 - one.size(), ' ')); }, 0},
      {"the largest", [&] { writeText(file, one + std::string(VXStore::maxFileSize - one.size(), ' ')); }, 1},
      {"a folder", [&] { fs::create_directory(file); }, 0},
      {"a link to a good file", [&] { fs::create_symlink(scratch / "elsewhere.json", file); }, 0},
      {"a good file", [&] { writeText(file, one); }, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // remove_all removes a link and not what it points at, so "elsewhere.json" survives, and it
    // also clears the row that made a folder.
    fs::remove_all(file);
    row.make();
    EXPECT_EQ(VXStore::peers().size(), row.peers);
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(StoreTest, Settings) {
  // No settings file exists yet, so these are the defaults: not locked, and "control".
  EXPECT_FALSE(VXStore::lockAtStartup());
  EXPECT_EQ(VXStore::desktopModifier(), "control");
  struct Row {
    const char* text;
    bool lock;
    const char* modifier;
  };
  // Settings are strings throughout. Only the exact text "true" locks, so "TRUE" does not, and an
  // empty modifier is kept instead of giving way to the default. A value of another type makes the
  // whole file undecodable: with the boolean true, even the valid "option" beside it is lost.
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
  // The boolean makes this file undecodable, so the setter starts from nothing: its own key is
  // written and "option" is gone.
  put("settings.json", R"({"lockAtStartup":true,"desktopModifier":"option"})");
  ASSERT_TRUE(VXStore::setLockAtStartup(true));
  EXPECT_EQ(readText(store / "settings.json"), "{\n  \"lockAtStartup\": \"true\"\n}");
  EXPECT_TRUE(VXStore::lockAtStartup());

  // Here the values are all strings, so the file decodes and the setters change only their own
  // keys. "other" has to survive both of them.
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
  // The order is by bytes, not by number or alphabet: "10" comes before "9" because '1' is less
  // than '9', and "A" comes before "a".
  EXPECT_EQ(readText(store / "desktops.json"), "[\n  \"10\",\n  \"9\",\n  \"A\",\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(VXStore::hiddenDesktops(), (std::set<std::string>{"10", "9", "A", "a", "b"}));
  // An empty set is written as an empty list; the file is not removed.
  ASSERT_TRUE(VXStore::saveHiddenDesktops({}));
  EXPECT_EQ(readText(store / "desktops.json"), "[]");
  // As with records, one entry that is not a string drops the whole list, even though "a" is
  // valid.
  for (const char* text : {R"({"a":"b"})", R"(["a",1])", R"(["a",null])"}) {
    SCOPED_TRACE(text);
    put("desktops.json", text);
    EXPECT_TRUE(VXStore::hiddenDesktops().empty());
  }
  // Duplicates are no error: they collapse in the set, and the three entries read as two.
  put("desktops.json", R"(["x","x","y"])");
  EXPECT_EQ(VXStore::hiddenDesktops(), (std::set<std::string>{"x", "y"}));
}

TEST(StoreLockOwner, Token) {
  auto vxStore = VXStore::make(makeLinuxFolderWatch(), makeLinuxCrypto());
  // A fixed key of the bytes 0 to 31, so the tokens can be compared with constants. A change in
  // how the token is made shows here, even if the store still agrees with itself.
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // Computed apart from this code, over the label followed directly by the client ID.
  EXPECT_EQ(vxStore->lockOwner(key, "viewer-1"), "d7nh281byiEQ+rJT23KfunS4QJHthvVREMgDTwoae0o=");
  EXPECT_EQ(vxStore->lockOwner(key, ""), "09jqtQOM8pdWkYIYHMGyFPAvRhyTehIukrn14UR6j70=");
  EXPECT_EQ(vxStore->lockOwner(key, "\xC3\xA9"), "6QkN5lza2mvFL9MpzKR7iuN44TyPjp7xoc8Yt2DDMow=");
  // An empty key is not refused: it gives a token like any other key.
  EXPECT_EQ(vxStore->lockOwner({}, "viewer-1"), "SRLjfFctipGHI4x6ExW7EBT+dddAg5Rg4I67nNB6sB8=");
  Bytes other = key;
  // One bit of the last byte changes, 31 to 30, so the key has to count to its end.
  other[31] ^= 1;
  EXPECT_NE(vxStore->lockOwner(other, "viewer-1"), vxStore->lockOwner(key, "viewer-1"));
  EXPECT_NE(vxStore->lockOwner(key, "viewer-2"), vxStore->lockOwner(key, "viewer-1"));
  EXPECT_EQ(VXStore::make(linuxServices())->lockOwner(key, "viewer-1"), vxStore->lockOwner(key, "viewer-1"))
      << "the same from an environment of services";
}

// The real cryptography, except that random numbers and message authentication fail.
class FailingCrypto final : public Crypto {
 public:
  // `fail` is expected to throw; the overrides below rely on it to leave the call.
  explicit FailingCrypto(std::function<void()> fail) : fail_(std::move(fail)) {}
  std::unique_ptr<X25519PrivateKey> newX25519Key() override { return real_->newX25519Key(); }
  std::unique_ptr<X25519PrivateKey> x25519Key(ByteSpan raw) override { return real_->x25519Key(raw); }
  Digest sha256(std::span<const ByteSpan> parts) override { return real_->sha256(parts); }
  // The comma runs fail_ first, and its exception leaves before the digest is built. Digest{} is
  // there only to give the return statement its type.
  Digest hmacSHA256(ByteSpan, std::span<const ByteSpan>) override { return fail_(), Digest{}; }
  bool verifyHMACSHA256(ByteSpan k, std::span<const ByteSpan> p, ByteSpan t) override {
    return real_->verifyHMACSHA256(k, p, t);
  }
  bool constantTimeEqual(ByteSpan a, ByteSpan b) override { return real_->constantTimeEqual(a, b); }
  SecretBytes hkdfSHA256(ByteSpan k, ByteSpan s, ByteSpan i, size_t n) override { return real_->hkdfSHA256(k, s, i, n); }
  std::unique_ptr<AESGCMKey> aes256GCM(ByteSpan key) override { return real_->aes256GCM(key); }
  // Making an identity draws random bytes, so this is where it fails, while a lock-owner token
  // fails in hmacSHA256.
  void randomBytes(std::span<uint8_t>) override { fail_(); }

 private:
  std::shared_ptr<Crypto> real_ = makeLinuxCrypto();
  std::function<void()> fail_;
};

// The store never raises: where its cryptography fails, it logs and answers as a failed read.
TEST_F(StoreTest, IdentityAndLockOwnerNeverThrow) {
  struct Row {
    const char* what;
    std::function<void()> fail;
    std::string description;
  };
  // One row throws the library's own failure type and the other a standard exception, so the store
  // has to catch both. The text of bad_alloc differs between standard libraries and is therefore
  // asked for, not spelled out.
  const Row rows[] = {
      {"a library failure", [] { throw CryptoFailure::library; }, "The cryptography library failed"},
      {"memory exhausted", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    log.clear();
    auto failing = VXStore::make(makeLinuxFolderWatch(), std::make_shared<FailingCrypto>(row.fail));
    std::optional<VXIdentity> made;
    // The outer optional tells whether the call returned at all, the inner one is its answer. With
    // a single level, a call that threw would look the same as one that answered nullopt.
    std::optional<std::optional<std::string>> token;
    EXPECT_NO_THROW(made = failing->identity());
    EXPECT_NO_THROW(token = failing->lockOwner(Bytes(32), "viewer-1"));
    EXPECT_EQ(made, VXIdentity()) << "an empty id, as a stored empty id reads";
    // The failed identity is not saved. A stored file with an empty ID would only have to be
    // replaced later.
    EXPECT_FALSE(fs::exists(store / "identity.json"));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, std::nullopt);
    EXPECT_FALSE(*token == std::string()) << "equal to no token a viewer could send";
    EXPECT_EQ(log, (std::vector<std::string>{"Could not make an identity: " + row.description,
                                             "Could not make a lock-owner token: " + row.description}));
  }
}

// The store's rule on each folder event, driven event by event.
class ScriptedFolderWatch final : public FolderWatch {
 public:
  std::string folder;
  QueueRef queue;
  std::function<void(const FolderChanges&)> onChange;
  // Makes `watch` answer null, as for a folder that cannot be watched.
  bool refuse = false;

  FolderWatchRef watch(const std::string& path, QueueRef q, std::function<void(const FolderChanges&)> fn) override {
    if (refuse) return nullptr;
    folder = path;
    queue = std::move(q);
    onChange = std::move(fn);
    // Cancelling the returned source clears onChange, so a later `event` does nothing. The source
    // holds a plain pointer to this object, which therefore has to outlive it.
    return std::make_shared<FolderWatchSource>([this] { onChange = nullptr; });
  }
  void event(FolderChanges changes) {
    // The handler runs on the queue and not inside `event`, so nothing is called until that queue
    // is run. The task holds its own copy of the handler, which stays valid if onChange is cleared
    // in between.
    if (onChange) queue->async([fn = onChange, changes = std::move(changes)] { fn(changes); });
  }
};

using Kind = FolderChange::Kind;

// `watched` is the store over the scripted watch. The inherited `vxStore` still uses the real one
// and is not observed in these tests.
class StoreObserveTest : public StoreTest {
 protected:
  ManualTime time;
  std::shared_ptr<ScriptedFolderWatch> watcher = std::make_shared<ScriptedFolderWatch>();
  std::shared_ptr<VXStore> watched = VXStore::make(watcher, makeLinuxCrypto());
  int calls = 0;

  // Calls made by one folder event.
  int callsOfAnEvent(FolderChanges changes) {
    // Only the difference is returned, so a step's expected count does not depend on the steps
    // before it.
    int before = calls;
    watcher->event(std::move(changes));
    // Runs the queued handler and whatever it queues in turn, so the count is final when it is
    // read.
    time.runUntilIdle();
    return calls - before;
  }
};

// What a write through the store looks like to the watch.
FolderChanges replaceOf(const std::string& name) {
  // A rename within one folder shows as two changes, the temporary's name going out and the final
  // name coming in. Only the last one names the file a caller observes.
  return {{Kind::created, ".store-abcdef"}, {Kind::movedOut, ".store-abcdef"}, {Kind::movedIn, name}};
}

TEST_F(StoreObserveTest, NamesAndInodes) {
  // The file has to exist when the watch starts, since a missing file makes any event count as a
  // change.
  ASSERT_TRUE(VXStore::write(nlohmann::json::array(), "peers.json"));
  auto watch = watched->observeChanges("peers.json", [&] {
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    ++calls;
  });
  ASSERT_TRUE(watch);
  EXPECT_EQ(watcher->folder, store.string());
  struct Step {
    const char* what;
    std::function<void()> change;
    FolderChanges changes;  // as the watch reports them
    int calls;
  };
  // The steps run in order, and each starts from the files the previous one left. A call is due
  // when a change names "peers.json" or has no known name, and also on any event while the file is
  // missing, even an empty one. Deletion thus leaves the file missing for the two steps after it,
  // and once it is made again an empty event gives 0.
  const Step steps[] = {
      {"an event of another entry", [] {}, {{Kind::created, "other"}}, 0},
      {"atomic write of the file", [] { VXStore::write(nlohmann::json::array({1}), "peers.json"); },
       replaceOf("peers.json"), 1},
      {"the temporary of another write", [&] { writeText(store / ".store-abcdef", "x"); },
       {{Kind::created, ".store-abcdef"}}, 0},
      {"atomic write of another file", [] { VXStore::write(nlohmann::json::array(), "remotes.json"); },
       replaceOf("remotes.json"), 0},
      {"write in place, with no event of its own", [&] { writeText(store / "peers.json", "[2]"); }, {}, 0},
      // The file system gave the new file the old one's inode number: only the name tells.
      {"a rename onto the name that kept the inode number", [] {}, replaceOf("peers.json"), 1},
      {"deleted and made again under the same inode number", [] {},
       {{Kind::deleted, "peers.json"}, {Kind::created, "peers.json"}}, 1},
      {"changes the watch could not name", [] {}, {{Kind::unknown, ""}}, 1},
      {"deletion", [&] { fs::remove(store / "peers.json"); }, {{Kind::deleted, "peers.json"}}, 1},
      {"any change while missing", [] { VXStore::write(nlohmann::json::array(), "remotes.json"); },
       replaceOf("remotes.json"), 1},
      {"an event while missing", [] {}, {}, 1},
      {"re-creation", [&] { writeText(store / "peers.json", "[]"); }, {{Kind::created, "peers.json"}}, 1},
      {"after re-creation", [] {}, {}, 0},
      {"a symbolic link moved into its place",
       [&] {
         // A link cannot be created over an existing name, so it is made beside the file and
         // renamed onto it. From then on the observed entry is the link, and replacing its target
         // makes no call.
         fs::create_symlink(store / "remotes.json", store / "link");
         fs::rename(store / "link", store / "peers.json");
       },
       {{Kind::created, "link"}, {Kind::movedOut, "link"}, {Kind::movedIn, "peers.json"}}, 1},
      {"the link's target replaced", [] { VXStore::write(nlohmann::json::array({3}), "remotes.json"); },
       replaceOf("remotes.json"), 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(callsOfAnEvent(step.changes), step.calls);
  }
  // Cancelling has to reach the folder watch itself and drop its handler, not just silence the
  // store's callback.
  watch->cancel();
  EXPECT_FALSE(watcher->onChange);
}

TEST_F(StoreObserveTest, NoWatchWhenTheFolderCannotBeWatched) {
  watcher->refuse = true;
  // A refused watch is reported only by the empty result; the log stays empty.
  EXPECT_FALSE(watched->observeChanges("peers.json", [] {}));
  EXPECT_TRUE(log.empty());
}

// The same over the real folder watch: one replace of "peers.json" is one call, however the
// kernel groups its events, and a replace of "remotes.json" is none.
TEST_F(StoreTest, ObserveChangesOverTheFolderWatch) {
  ManualTime time;
  int calls = 0;
  // Holds the inode number the callback last saw. Comparing it with the file's current number
  // waits for the call that belongs to the latest replace, and not merely for some call.
  ino_t seen = 0;
  ASSERT_TRUE(VXStore::write(nlohmann::json::array(), "peers.json"));
  auto watch = vxStore->observeChanges("peers.json", [&] {
    ++calls;
    seen = inodeOf(store / "peers.json");
  });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(VXStore::write(nlohmann::json::array({1}), "peers.json"));
  ASSERT_TRUE(time.runUntil([&] { return seen == inodeOf(store / "peers.json"); }));
  EXPECT_EQ(calls, 1);
  // This replace goes first, so its events come ahead of the ones that end the wait below. A
  // separate call for it would raise the count to 3.
  ASSERT_TRUE(VXStore::write(nlohmann::json::array({1}), "remotes.json"));
  ASSERT_TRUE(VXStore::write(nlohmann::json::array({2}), "peers.json"));
  ASSERT_TRUE(time.runUntil([&] { return seen == inodeOf(store / "peers.json"); }));
  EXPECT_EQ(calls, 2);
}

std::string fileSystemOf(const fs::path& path) {
  struct statfs fsInfo {};
  // A failed statfs gives "unknown", which folderOnDisk rejects as it does tmpfs.
  if (::statfs(path.c_str(), &fsInfo) != 0) return "unknown";
  switch (static_cast<unsigned long>(fsInfo.f_type)) {
    // These three file systems share one magic number and cannot be told apart here.
    case EXT4_SUPER_MAGIC: return "ext2/3/4";
    case TMPFS_MAGIC: return "tmpfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case XFS_SUPER_MAGIC: return "xfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    default: return "type 0x" + (std::stringstream() << std::hex << fsInfo.f_type).str();
  }
}

// A folder on a file system kept on disk: tmpfs never hands a freed inode number to the
// next file, so it cannot show a watch that trusts the number alone.
std::optional<fs::path> folderOnDisk() {
  // The first candidate that exists, is writable and is not on tmpfs wins, with the build folder
  // ahead of the temporary ones. The error code turns a missing candidate into a skipped one
  // instead of an exception.
  for (const fs::path& candidate : {fs::path(VX_BINARY_DIR), fs::path("/var/tmp"), fs::temp_directory_path()}) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec) || ::access(candidate.c_str(), W_OK) != 0) continue;
    const std::string kind = fileSystemOf(candidate);
    if (kind != "tmpfs" && kind != "unknown") return candidate;
  }
  return std::nullopt;
}

// Two replaces of "peers.json" before the main queue looks, on a file system on disk. ext4
// gives the second file the first one's freed number, so the inode looks unchanged; every
// round must still call.
TEST(StoreObserveOnDisk, TwoReplacesInOneBatchCall) {
  const auto parent = folderOnDisk();
  if (!parent) GTEST_SKIP() << "every writable folder is on tmpfs, which cannot show the fault";
  // Made inside the chosen folder, since the default place for scratch files may itself be on
  // tmpfs.
  test::ScratchFolder scratch{*parent};
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ManualTime time;
  auto vxStore = VXStore::make(makeLinuxFolderWatch(), makeLinuxCrypto());
  // directory() also creates the folder, which has to exist before it can be watched.
  const fs::path file = VXStore::directory() / "peers.json";
  ASSERT_TRUE(VXStore::write(nlohmann::json::array(), "peers.json"));
  int calls = 0;
  auto watch = vxStore->observeChanges("peers.json", [&] { ++calls; });
  ASSERT_TRUE(watch);
  constexpr int kRounds = 40;
  int reused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const ino_t before = inodeOf(file);
    // Nothing runs on the main queue between the two writes, so their events are one batch.
    ASSERT_TRUE(VXStore::write(nlohmann::json::array({round}), "peers.json"));
    // Say the file has number A at the start. The first replace brings in B and frees A, so this
    // second one may get A again, and a comparison with `before` then sees no change.
    ASSERT_TRUE(VXStore::write(nlohmann::json::array({round, round}), "peers.json"));
    reused += inodeOf(file) == before;
    const int expected = round + 1;
    // Waits for at least the expected count, then lets the queue run dry and compares exactly. The
    // first step catches a missed batch, the second a batch that calls twice. In round 0 the count
    // has to reach 1 and stay there.
    ASSERT_TRUE(time.runUntil([&] { return calls >= expected; }, 5s)) << "the two replaces made no call";
    time.runUntilIdle();
    EXPECT_EQ(calls, expected);
  }
  // Whether a number is reused is up to the file system, so it is reported and not asserted. A
  // count of 0 means the run did not meet the case of an unchanged number.
  std::printf("on %s, the second file got the first one's inode number back in %d of %d rounds\n",
              fileSystemOf(file).c_str(), reused, kRounds);
}

}  // namespace
