#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/UserDefaults.hpp"

#include "Foundation/VXLog.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

class UserDefaultsLinux final : public UserDefaults {
 public:
  UserDefaultsLinux(std::filesystem::path folder, std::string standardDomain)
      : folder_(std::move(folder)), standard_(std::move(standardDomain)) {}

  std::string standardDomain() override { return standard_; }

  nlohmann::json domain(const std::string& name) override {
    if (!validDomainName(name)) return nlohmann::json::object();
    return read(name);
  }

  // Read, change and atomically replace the file; the lock keeps this process's own writers
  // from losing each other's changes.
  bool set(const std::string& name, const std::string& key, const nlohmann::json& value) override {
    if (!validDomainName(name)) return false;
    std::lock_guard lock(writeMutex_);
    auto all = read(name);
    if (value.is_null())
      all.erase(key);
    else
      all[key] = value;
    return write(name, all);
  }

 private:
  std::filesystem::path path(const std::string& name) const { return folder_ / (name + ".json"); }

  nlohmann::json read(const std::string& name) const {
    int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nlohmann::json::object();
    std::string text;
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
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
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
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
  std::mutex writeMutex_;
};

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

}  // namespace

std::shared_ptr<UserDefaults> userDefaultsInFolder(std::filesystem::path folder, std::string standardDomain) {
  return std::make_shared<UserDefaultsLinux>(std::move(folder), std::move(standardDomain));
}

// Like a program without a bundle on the Mac, a program's own settings are under its name.
std::shared_ptr<UserDefaults> makeLinuxUserDefaults() {
  return userDefaultsInFolder(homeFolder() / "Library" / "Preferences", program_invocation_short_name);
}

}  // namespace vx
