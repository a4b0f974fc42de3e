#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/UserDefaults.hpp"

#include "Foundation/FileIO.hpp"
#include "Foundation/HomeFolder.hpp"
#include "Foundation/VXLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace vx {
namespace {

// A domain names a file of its own in the folder, never a path elsewhere.
bool validDomainName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 200;
}

// What tells one version of a file from another without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// File times move in coarse steps (a clock tick, a whole second on some file systems), so a
// file changed just before it was read may change again within the same step and keep its
// stamp (and a replacement may even get the freed inode number back). A parsed file is only
// trusted once its last change lies this long before the parse; until then every read
// parses it again.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t nanosOf(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t wallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return nanosOf(now);
}

class UserDefaultsLinux final : public UserDefaults {
 public:
  UserDefaultsLinux(std::filesystem::path folder, std::string standardDomain)
      : folder_(std::move(folder)), standard_(std::move(standardDomain)) {}

  std::string standardDomain() override { return standard_; }

  nlohmann::json domain(const std::string& name) override {
    if (!validDomainName(name)) return nlohmann::json::object();
    std::lock_guard lock(mutex_);
    return current(name);
  }

  std::optional<nlohmann::json> value(const std::string& name, const std::string& key) override {
    if (!validDomainName(name)) return std::nullopt;
    std::lock_guard lock(mutex_);
    const nlohmann::json& all = current(name);
    auto it = all.find(key);
    if (it == all.end() || it->is_null()) return std::nullopt;
    return *it;
  }

  // Read, change and atomically replace the file; the lock keeps this process's own writers
  // from losing each other's changes.
  bool set(const std::string& name, const std::string& key, const nlohmann::json& value) override {
    if (!validDomainName(name)) return false;
    std::lock_guard lock(mutex_);
    auto all = current(name);
    if (value.is_null())
      all.erase(key);
    else
      all[key] = value;
    bool ok = write(name, all);
    domains_.erase(name);
    return ok;
  }

 private:
  struct Parsed {
    FileStamp stamp;
    bool settled = false;
    nlohmann::json tree;
  };
  struct Domain {
    std::string file;
    std::optional<Parsed> parsed;
  };

  std::filesystem::path path(const std::string& name) const { return folder_ / (name + ".json"); }

  // The domain as its file holds it now; parsed again only when the file changed. Under the
  // lock.
  const nlohmann::json& current(const std::string& name) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = domains_.find(name);
    if (it == domains_.end()) it = domains_.emplace(name, Domain{path(name).string(), std::nullopt}).first;
    Domain& d = it->second;
    struct stat st {};
    if (::stat(d.file.c_str(), &st) != 0) {
      d.parsed.reset();
      return empty;
    }
    if (!d.parsed || !d.parsed->settled || !(d.parsed->stamp == FileStamp::of(st))) d.parsed = parse(d.file);
    return d.parsed ? d.parsed->tree : empty;
  }

  // The stamp comes from the descriptor that was read, so that it belongs to these bytes.
  static std::optional<Parsed> parse(const std::string& file) {
    const int64_t startedNs = wallClockNs();
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    Parsed parsed{FileStamp::of(st), nanosOf(st.st_ctim) < startedNs - kSettledNs, nlohmann::json::object()};
    auto tree = nlohmann::json::parse(text, nullptr, false);
    if (!tree.is_discarded() && tree.is_object()) parsed.tree = std::move(tree);
    return parsed;
  }

  bool write(const std::string& name, const nlohmann::json& all) const {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
      vxLog("User defaults: cannot create " + folder_.string() + ": " + ec.message());
      return false;
    }
    std::string target = path(name).string();
    std::string temporary = target + ".XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      vxLog("User defaults: cannot write " + target + ": " + std::strerror(errno));
      return false;
    }
    std::string text = all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bool ok = writeAll(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(pattern.data(), target.c_str()) == 0;
    if (!ok) {
      vxLog("User defaults: cannot write " + target + ": " + std::strerror(errno));
      ::unlink(pattern.data());
    }
    return ok;
  }

  const std::filesystem::path folder_;
  const std::string standard_;
  std::mutex mutex_;
  std::map<std::string, Domain> domains_;
};

}  // namespace

std::shared_ptr<UserDefaults> userDefaultsInFolder(std::filesystem::path folder, std::string standardDomain) {
  return std::make_shared<UserDefaultsLinux>(std::move(folder), std::move(standardDomain));
}

// Like a program without a bundle on the Mac, a program's own settings are under its name.
std::shared_ptr<UserDefaults> makeLinuxUserDefaults() {
  return userDefaultsInFolder(homeFolder() / "Library" / "Preferences", program_invocation_short_name);
}

}  // namespace vx
