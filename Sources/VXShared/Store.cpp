#include "VXShared/Store.hpp"

#include "Platform/Crypto.hpp"
#include "VXShared/Base64.hpp"
#include "Foundation/VXLog.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vx::VXStore {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kIdentityFile = "identity.json";
constexpr const char* kRemotesFile = "remotes.json";
constexpr const char* kPeersFile = "peers.json";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kDesktopsFile = "desktops.json";
constexpr const char* kLockAtStartupKey = "lockAtStartup";
constexpr const char* kDesktopModifierKey = "desktopModifier";

// Every process that makes or checks lock-owner tokens uses this same label.
constexpr std::string_view kLockOwnerLabel = "Tidewater lock owner token v01";
static_assert(kLockOwnerLabel.size() == 30);

std::string describe(int error) { return std::system_category().message(error ? error : EIO); }

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

fs::path dataFolder() {
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  return homeFolder() / ".local" / "share";
}

// mkdir -p with mode 0700 for every folder it makes; 0 or the errno of the failure.
int makeFolders(const fs::path& folder) {
  std::string path = folder.string();
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st {};
    if (error != EEXIST) return error;
    if (::stat(prefix.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

bool failedToSave(const std::string& name, const std::string& description) {
  vxLog("Could not save " + name + ": " + description);
  return false;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The rename is only durable once the folder's entry is on disk too; the file is replaced
// either way, so a failure here changes nothing for the caller.
void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::optional<Bytes> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  std::array<uint8_t, 16384> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return bytes;
}

std::optional<json> parse(ByteSpan bytes) {
  auto value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

template <class Decode>
auto readStored(const char* name, Decode decode) -> decltype(decode(ByteSpan{})) {
  auto bytes = readFile(directory() / name);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

template <class T>
std::optional<std::vector<T>> decodeList(ByteSpan bytes) {
  auto value = parse(bytes);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<T> records;
  records.reserve(value->size());
  for (const auto& item : *value) {
    auto record = T::fromJSON(item);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

std::map<std::string, std::string> storedSettings() {
  return readStored(kSettingsFile, decodeSettings).value_or(std::map<std::string, std::string>{});
}

bool saveSetting(const char* key, std::string value) {
  auto settings = storedSettings();
  settings[key] = std::move(value);
  return write(json(settings), kSettingsFile);
}

// A random (version 4) UUID in canonical lower-case form.
std::string newUUID() {
  std::array<uint8_t, 16> b{};
  PlatformService<Crypto>::get()->randomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text);
}

struct Look {
  ino_t inode = 0;
  bool missing = true;
};

Look look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, false};
}

}  // namespace

fs::path directory() {
  fs::path folder = dataFolder() / "Tidewater";
  int error = makeFolders(folder);
  if (error == 0 && ::chmod(folder.c_str(), 0700) != 0) error = errno;
  if (error != 0) vxLog("Could not secure the pairing store: " + describe(error));
  return folder;
}

bool write(const json& value, const std::string& name, const fs::path& folder) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const json::exception&) {
    return failedToSave(name, "The value cannot be encoded as JSON");
  }
  fs::path target = folder / name;
  std::string temporary = (target.parent_path() / ".store-XXXXXX").string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failedToSave(name, describe(errno));
  auto abandon = [&](int error) {
    ::unlink(temporary.c_str());
    return failedToSave(name, describe(error));
  };
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return abandon(error);
  }
  if (::close(fd) != 0) return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  syncFolder(target.parent_path());
  return true;
}

VXIdentity identity() {
  if (auto stored = readStored(kIdentityFile, decodeIdentity); stored && !stored->id.empty()) return *stored;
  VXIdentity made(newUUID());
  (void)write(made, kIdentityFile);
  return made;
}

std::vector<VXRemote> remotes() { return readStored(kRemotesFile, decodeRemotes).value_or(std::vector<VXRemote>{}); }

std::vector<VXPeer> peers() { return readStored(kPeersFile, decodePeers).value_or(std::vector<VXPeer>{}); }

bool lockAtStartup() {
  auto settings = storedSettings();
  auto it = settings.find(kLockAtStartupKey);
  return it != settings.end() && it->second == "true";
}

bool setLockAtStartup(bool flag) { return saveSetting(kLockAtStartupKey, flag ? "true" : "false"); }

std::string desktopModifier() {
  auto settings = storedSettings();
  auto it = settings.find(kDesktopModifierKey);
  return it != settings.end() ? it->second : "control";
}

bool saveDesktopModifier(const std::string& name) { return saveSetting(kDesktopModifierKey, name); }

std::set<std::string> hiddenDesktops() {
  return readStored(kDesktopsFile, decodeHiddenDesktops).value_or(std::set<std::string>{});
}

bool saveHiddenDesktops(const std::set<std::string>& keys) {
  // A set iterates in ascending byte order, which is the stored order.
  return write(json(std::vector<std::string>(keys.begin(), keys.end())), kDesktopsFile);
}

FolderWatchRef observeChanges(const std::string& name, std::function<void()> action) {
  fs::path folder = directory();
  fs::path target = folder / name;
  auto last = std::make_shared<Look>(look(target));
  // The folder, not the file, is watched: an atomic replace brings a new inode into place,
  // which a watch on the old file would never see. The temporary file of a write changes
  // the folder but not the target's inode, so it makes no call.
  return PlatformService<FolderWatch>::get()->watch(
      folder.string(), DispatchQueue::main(), [target, last, action = std::move(action)] {
        Look now = look(target);
        if (now.missing || last->missing || now.inode != last->inode) {
          *last = now;
          action();
        }
      });
}

std::string lockOwner(ByteSpan key, std::string_view clientID) {
  auto span = [](std::string_view text) {
    return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  Digest mac = PlatformService<Crypto>::get()->hmacSHA256(key, {span(kLockOwnerLabel), span(clientID)});
  return base64Encode(mac);
}

std::optional<VXIdentity> decodeIdentity(ByteSpan bytes) {
  auto value = parse(bytes);
  if (!value) return std::nullopt;
  return VXIdentity::fromJSON(*value);
}

std::optional<std::vector<VXRemote>> decodeRemotes(ByteSpan bytes) { return decodeList<VXRemote>(bytes); }

std::optional<std::vector<VXPeer>> decodePeers(ByteSpan bytes) { return decodeList<VXPeer>(bytes); }

std::optional<std::map<std::string, std::string>> decodeSettings(ByteSpan bytes) {
  auto value = parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> settings;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) return std::nullopt;
    settings.emplace(key, item.get<std::string>());
  }
  return settings;
}

std::optional<std::set<std::string>> decodeHiddenDesktops(ByteSpan bytes) {
  auto value = parse(bytes);
  if (!value || !value->is_array()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    keys.insert(item.get<std::string>());
  }
  return keys;
}

}  // namespace vx::VXStore
