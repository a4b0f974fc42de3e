/*
 * Checks the UserDefaults stores: one in memory, one that keeps each domain as a JSON file in a
 * folder, and the Linux default that finds its folder through HOME. One set of typed reads runs
 * over the first two, so both must convert values alike. The remaining tests are about the files:
 * changes made behind the store's back, broken contents, domain names that would lead out of the
 * folder, and folders that cannot be created.
 */
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Sim/SimUserDefaults.hpp"
#include "Platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

using namespace vx;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory and deletes it with everything inside. The tests declare it before their
// store, so it is destroyed after the store.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp replaces the X characters in this buffer, which is why the pattern is a string of
    // its own and not a constant.
    std::string pattern = (fs::temp_directory_path() / "vx-defaults.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    // Taking an error code keeps remove_all from throwing out of the destructor when it fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites the existing file in place; the temporary stream closes at the end of the
// statement, so the text is there for the next read.
void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The typed reads, over both stores.
void checkTypedReads(UserDefaults& d) {
  const std::string dom = "tidewater.menu";
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  ASSERT_TRUE(d.set(dom, "yes", true));
  ASSERT_TRUE(d.set(dom, "no", false));
  ASSERT_TRUE(d.set(dom, "one", 1));
  ASSERT_TRUE(d.set(dom, "zero", 0));
  ASSERT_TRUE(d.set(dom, "half", 0.5));
  ASSERT_TRUE(d.set(dom, "big", 9223372036854775807LL));
  ASSERT_TRUE(d.set(dom, "huge", 18446744073709551615ULL));
  ASSERT_TRUE(d.set(dom, "word", "YES"));
  ASSERT_TRUE(d.set(dom, "other", "maybe"));
  ASSERT_TRUE(d.set(dom, "CableEndpoints", json::array({"10.0.0.2", "fe80::1%en5"})));
  ASSERT_TRUE(d.set(dom, "map", json{{"a", 1}}));

  EXPECT_EQ(d.boolValue(dom, "yes"), true);
  EXPECT_EQ(d.boolValue(dom, "no"), false);
  EXPECT_EQ(d.boolValue(dom, "one"), true);
  EXPECT_EQ(d.boolValue(dom, "zero"), false);
  // Any nonzero number is true: 0.5 is not cut down to 0 first.
  EXPECT_EQ(d.boolValue(dom, "half"), true);
  EXPECT_EQ(d.boolValue(dom, "word"), true);
  // Text that does not mean yes reads as false, while a value of an unsuitable kind, like the map
  // below, gives nothing.
  EXPECT_EQ(d.boolValue(dom, "other"), false);
  EXPECT_EQ(d.boolValue(dom, "map"), std::nullopt);
  EXPECT_EQ(d.boolValue(dom, "missing"), std::nullopt);

  EXPECT_EQ(d.number(dom, "half"), 0.5);
  EXPECT_EQ(d.number(dom, "one"), 1.0);
  EXPECT_EQ(d.number(dom, "word"), std::nullopt);
  EXPECT_EQ(d.integer(dom, "one"), 1);
  EXPECT_EQ(d.integer(dom, "big"), 9223372036854775807LL);
  // 18446744073709551615 does not fit a signed 64-bit integer, and must give nothing instead of
  // wrapping to -1.
  EXPECT_EQ(d.integer(dom, "huge"), std::nullopt);
  EXPECT_EQ(d.integer(dom, "half"), std::nullopt);
  // Conversion goes one way: the number 1 reads as true, but true does not read as 1.
  EXPECT_EQ(d.integer(dom, "yes"), std::nullopt);

  EXPECT_EQ(d.text(dom, "word"), "YES");
  EXPECT_EQ(d.text(dom, "one"), std::nullopt);
  EXPECT_EQ(d.array(dom, "CableEndpoints"), json::array({"10.0.0.2", "fe80::1%en5"}));
  EXPECT_EQ(d.array(dom, "map"), std::nullopt);
  EXPECT_EQ(d.dictionary(dom, "map"), (json{{"a", 1}}));
  EXPECT_EQ(d.dictionary(dom, "CableEndpoints"), std::nullopt);

  // Domains are apart; null and remove take a key away.
  EXPECT_EQ(d.value("tidewater.host", "yes"), std::nullopt);
  ASSERT_TRUE(d.set(dom, "yes", nullptr));
  EXPECT_EQ(d.value(dom, "yes"), std::nullopt);
  ASSERT_TRUE(d.remove(dom, "no"));
  ASSERT_TRUE(d.remove(dom, "never there"));
  EXPECT_EQ(d.domain(dom).count("no"), 0u);
  // Eleven keys were set, and "yes" and "no" are gone. Removing the key that was never there
  // succeeded without changing the count.
  EXPECT_EQ(d.domain(dom).size(), 9u);
  EXPECT_EQ(d.domain("nothing.here"), json::object());
}

TEST(UserDefaults, TypedReadsInMemory) {
  auto d = userDefaultsInMemory("vxhost");
  EXPECT_EQ(d->standardDomain(), "vxhost");
  checkTypedReads(*d);
}

TEST(UserDefaults, TypedReadsFromFiles) {
  TemporaryFolder folder;
  // Preferences does not exist yet, so the first set has to create it.
  auto d = userDefaultsInFolder(folder.path() / "Preferences", "vxhost");
  EXPECT_EQ(d->standardDomain(), "vxhost");
  checkTypedReads(*d);
  // Kept on disk: a fresh store over the same folder sees the same values.
  auto again = userDefaultsInFolder(folder.path() / "Preferences", "vxhost");
  EXPECT_EQ(again->array("tidewater.menu", "CableEndpoints"), json::array({"10.0.0.2", "fe80::1%en5"}));
  EXPECT_EQ(json::parse(contents(folder.path() / "Preferences" / "tidewater.menu.json")),
            again->domain("tidewater.menu"));
  // Nothing but the domain's file is left in the folder.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path() / "Preferences")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(UserDefaults, FileReadsSeeOtherWritersAndSurviveBrokenFiles) {
  TemporaryFolder folder;
  auto d = userDefaultsInFolder(folder.path(), "vxhost");
  fs::path file = folder.path() / "vxhost.json";
  // This read finds no file, and the store must not go on believing that once one appears.
  EXPECT_EQ(d->boolValue("vxhost", "traceInput"), std::nullopt);
  writeFile(file, R"({"traceInput": true})");
  EXPECT_EQ(d->boolValue("vxhost", "traceInput"), true);
  writeFile(file, R"({"traceInput": false})");
  EXPECT_EQ(d->boolValue("vxhost", "traceInput"), false);
  // Empty and cut-off text, valid JSON that is not an object, and a byte that is not valid UTF-8
  // all read as an empty domain.
  for (const char* broken : {"", "{", "[true]", "\"traceInput\"", "{\"a\":\"\xFF\"}"}) {
    SCOPED_TRACE(broken);
    writeFile(file, broken);
    EXPECT_EQ(d->domain("vxhost"), json::object());
  }
  // A write over a broken file starts afresh.
  EXPECT_TRUE(d->set("vxhost", "traceInput", true));
  EXPECT_EQ(json::parse(contents(file)), (json{{"traceInput", true}}));
}

// Parsed domains are kept, so every way a file can change right after a read must still be
// seen by the next one: in place with the same size and the old modification time put back,
// replaced, deleted, or turned into something that is no file.
TEST(UserDefaults, KeptDomainsSeeEveryChangeOfTheirFile) {
  TemporaryFolder folder;
  auto d = userDefaultsInFolder(folder.path(), "vxhost");
  const fs::path file = folder.path() / "vxhost.json";
  auto sameSizeInPlace = [&](const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    writeFile(file, text);
    // Size, inode and modification time now match the earlier state. The file's change time is set
    // by the kernel and cannot be put back this way, but it moves in coarse ticks, so two quick
    // edits may share one.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<int64_t> value;
  };
  // The order matters, as each step starts from what the last one left: mkfifo, for instance,
  // needs the name freed by the deletion before it.
  const Step steps[] = {
      {"written", [&] { writeFile(file, R"({"k": 1})"); }, 1},
      {"in place, same size and time", [&] { sameSizeInPlace(R"({"k": 2})"); }, 2},
      {"again at once", [&] { sameSizeInPlace(R"({"k": 3})"); }, 3},
      {"replaced", [&] {
         // Writing beside the file and renaming over it gives the name a new inode, unlike the
         // edits in place.
         writeFile(folder.path() / "new", R"({"k": 4})");
         fs::rename(folder.path() / "new", file);
       }, 4},
      {"set by us", [&] { ASSERT_TRUE(d->set("vxhost", "k", 5)); }, 5},
      {"deleted", [&] { fs::remove(file); }, std::nullopt},
      {"a FIFO, which must not block", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt},
      {"a file again", [&] {
         // The FIFO has to go first: opening it for writing with no reader would block.
         fs::remove(file);
         writeFile(file, R"({"k": 6})");
       }, 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(d->integer("vxhost", "k"), step.value);
    // The first read has to notice the change; the second must give the same answer when the file
    // has not changed since.
    EXPECT_EQ(d->integer("vxhost", "k"), step.value) << "read twice";
  }
}

TEST(UserDefaults, DomainNamesStayInsideTheFolder) {
  TemporaryFolder folder;
  // The store sits one level down, so "../outside" names a real file that the test can inspect. If
  // the name were followed, domain would return its k of 1 and set would turn it into 2.
  fs::create_directories(folder.path() / "inner");
  auto d = userDefaultsInFolder(folder.path() / "inner", "vxhost");
  writeFile(folder.path() / "outside.json", R"({"k": 1})");
  // An absolute name is a case of its own, because joining it to a path with the / operator
  // discards the folder in front.
  for (const char* name : {"", "../outside", "a/b", ".hidden", "..", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(d->set(name, "k", 2));
    EXPECT_EQ(d->domain(name), json::object());
  }
  EXPECT_EQ(contents(folder.path() / "outside.json"), R"({"k": 1})");
  // A dot inside a name is fine; only the names above are refused.
  EXPECT_TRUE(d->set("tidewater.menu", "k", 2));
}

TEST(UserDefaults, WriteFailsWhereTheFolderCannotBeMade) {
  TemporaryFolder folder;
  // A plain file stands where a parent directory is needed, so creation fails whatever rights the
  // test runs with.
  writeFile(folder.path() / "file", "x");
  auto d = userDefaultsInFolder(folder.path() / "file" / "Preferences", "vxhost");
  EXPECT_FALSE(d->set("vxhost", "k", 1));
  EXPECT_EQ(d->domain("vxhost"), json::object());
}

TEST(UserDefaults, DefaultIsThePreferencesFolderOfHome) {
  TemporaryFolder folder;
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate what getenv returned; afterwards old only tells whether
  // HOME was set at all.
  std::string saved = old ? old : "";
  ::setenv("HOME", folder.path().c_str(), 1);
  auto d = makeLinuxUserDefaults();
  EXPECT_EQ(d->standardDomain(), program_invocation_short_name);
  // An empty array is a value and gets stored, unlike null, which takes the key away.
  EXPECT_TRUE(d->set("tidewater.menu", "CableEndpoints", json::array()));
  EXPECT_TRUE(fs::exists(folder.path() / "Library" / "Preferences" / "tidewater.menu.json"));
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
