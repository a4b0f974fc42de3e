#include "VXShared/Store.hpp"

#include "Foundation/FileIO.hpp"
#include "Foundation/HomeFolder.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Foundation/VXLog.hpp"
#include "VXShared/Base64.hpp"
#include "VXShared/JSONFields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

namespace vx {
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

std::string describe(CryptoFailure failure) {
  switch (failure) {
    case CryptoFailure::invalidInput: return "The cryptography library refused its input";
    case CryptoFailure::keyAgreement: return "The key agreement failed";
    case CryptoFailure::authentication: return "An authentication tag did not verify";
    case CryptoFailure::library: return "The cryptography library failed";
  }
  return "The cryptography library failed";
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

// Mode 0700 on the folder itself, through a descriptor of it: a symbolic link in its place
// is refused (ENOTDIR), so that the mode of whatever it points at (a shared 1777 folder, say)
// is never touched.
int secureFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fchmod(fd, 0700) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

bool failedToSave(const std::string& name, const std::string& description) {
  vxLog("Could not save " + name + ": " + description);
  return false;
}

// The rename is only durable once the folder's entry is on disk too; the file is replaced
// either way, so a failure here changes nothing for the caller.
void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The whole of a regular file of at most maxFileSize bytes; absent for anything else. The
// name is not followed when it is a symbolic link and the open never waits (a FIFO), so
// that a file put in the folder by someone else can neither block the reader nor make it
// read without end (a link to /dev/zero) or read a huge file. The bytes may hold keys.
std::optional<SecretBytes> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > VXStore::maxFileSize) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the size, to see a file that grows while it is read: the store's
  // writers never do that, they replace the file.
  SecretBytes bytes(static_cast<size_t>(st.st_size) + 1);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done == bytes.size()) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

// The value a read gives when it fails: the store never raises, even when memory runs out.
template <class Decode>
auto readStored(const char* name, Decode decode) -> decltype(decode(ByteSpan{})) {
  try {
    auto bytes = readFile(VXStore::directory() / name);
    if (!bytes) return std::nullopt;
    return decode(bytes->span());
  } catch (const std::exception& e) {
    vxLog(std::string("Could not read ") + name + ": " + e.what());
    return std::nullopt;
  }
}

template <class T>
std::optional<std::vector<T>> decodeList(ByteSpan bytes) {
  auto value = parseJSON(bytes);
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
  return readStored(kSettingsFile, VXStore::decodeSettings).value_or(std::map<std::string, std::string>{});
}

bool saveSetting(const char* key, std::string value) {
  auto settings = storedSettings();
  settings[key] = std::move(value);
  return VXStore::write(json(settings), kSettingsFile);
}

// A random (version 4) UUID in canonical lower-case form.
std::string newUUID(Crypto& crypto) {
  std::array<uint8_t, 16> b{};
  crypto.randomBytes(b);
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

// A change that names the file, or one the watch could not attribute to a name.
bool namesFile(const FolderChanges& changes, const std::string& name) {
  return std::any_of(changes.begin(), changes.end(), [&](const FolderChange& change) {
    return change.kind == FolderChange::Kind::unknown || change.name == name;
  });
}

}  // namespace

std::shared_ptr<VXStore> VXStore::make(std::shared_ptr<FolderWatch> folderWatch, std::shared_ptr<Crypto> crypto) {
  return std::shared_ptr<VXStore>(new VXStore(std::move(folderWatch), std::move(crypto)));
}

std::shared_ptr<VXStore> VXStore::make(const PlatformServices& services) {
  return make(services.folderWatch, services.crypto);
}

fs::path VXStore::directory() {
  fs::path folder = dataFolder() / "Tidewater";
  int error = makeFolders(folder);
  if (error == 0) error = secureFolder(folder);
  if (error != 0) vxLog("Could not secure the pairing store: " + describe(error));
  return folder;
}

bool VXStore::write(const json& value, const std::string& name, const fs::path& folder) {
  try {
    std::string text;
    try {
      text = value.dump(2);
    } catch (const json::exception&) {
      return failedToSave(name, "The value cannot be encoded as JSON");
    }
    const fs::path target = folder / name;
    const fs::path parent = target.parent_path();
    std::string temporary = (parent / ".store-XXXXXX").string();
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
    syncFolder(parent);
    return true;
  } catch (const std::bad_alloc&) {
    // Nothing allocates from making the temporary to renaming it, so this came before the
    // temporary was made or after it was removed: the old file stands.
    return failedToSave(name, "Out of memory");
  }
}

std::vector<VXRemote> VXStore::remotes() {
  return readStored(kRemotesFile, decodeRemotes).value_or(std::vector<VXRemote>{});
}

std::vector<VXPeer> VXStore::peers() { return readStored(kPeersFile, decodePeers).value_or(std::vector<VXPeer>{}); }

bool VXStore::lockAtStartup() {
  auto settings = storedSettings();
  auto it = settings.find(kLockAtStartupKey);
  return it != settings.end() && it->second == "true";
}

bool VXStore::setLockAtStartup(bool flag) { return saveSetting(kLockAtStartupKey, flag ? "true" : "false"); }

std::string VXStore::desktopModifier() {
  auto settings = storedSettings();
  auto it = settings.find(kDesktopModifierKey);
  return it != settings.end() ? it->second : "control";
}

bool VXStore::saveDesktopModifier(const std::string& name) { return saveSetting(kDesktopModifierKey, name); }

std::set<std::string> VXStore::hiddenDesktops() {
  return readStored(kDesktopsFile, decodeHiddenDesktops).value_or(std::set<std::string>{});
}

bool VXStore::saveHiddenDesktops(const std::set<std::string>& keys) {
  // A set iterates in ascending byte order, which is the stored order.
  return write(json(std::vector<std::string>(keys.begin(), keys.end())), kDesktopsFile);
}

VXIdentity VXStore::identity() const {
  if (auto stored = readStored(kIdentityFile, decodeIdentity); stored && !stored->id.empty()) return *stored;
  try {
    VXIdentity made(newUUID(*crypto_));
    (void)write(made, kIdentityFile);
    return made;
  } catch (CryptoFailure failure) {
    vxLog("Could not make an identity: " + describe(failure));
  } catch (const std::exception& e) {
    vxLog(std::string("Could not make an identity: ") + e.what());
  }
  return VXIdentity();
}

std::optional<std::string> VXStore::lockOwner(ByteSpan key, std::string_view clientID) const {
  auto span = [](std::string_view text) {
    return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  try {
    Digest mac = crypto_->hmacSHA256(key, {span(kLockOwnerLabel), span(clientID)});
    return base64Encode(mac);
  } catch (CryptoFailure failure) {
    vxLog("Could not make a lock-owner token: " + describe(failure));
  } catch (const std::exception& e) {
    vxLog(std::string("Could not make a lock-owner token: ") + e.what());
  }
  return std::nullopt;
}

FolderWatchRef VXStore::observeChanges(const std::string& name, std::function<void()> action) const {
  fs::path folder = directory();
  fs::path target = folder / name;
  auto last = std::make_shared<Look>(look(target));
  // The folder, not the file, is watched: an atomic replace brings a new file into place,
  // which a watch on the old one would never see. A replace is a rename onto the name; the
  // inode alone cannot tell, since a file system may give a freed inode number to the next
  // file, and two replaces in one batch of events then leave the number as it was. The
  // temporary file of a write changes the folder under another name, so it makes no call.
  return folderWatch_->watch(folder.string(), DispatchQueue::main(),
                             [name, target, last, action = std::move(action)](const FolderChanges& changes) {
                               DispatchQueue::main()->assertCurrent();
                               Look now = look(target);
                               if (namesFile(changes, name) || now.missing || last->missing ||
                                   now.inode != last->inode) {
                                 *last = now;
                                 action();
                               }
                             });
}

std::optional<VXIdentity> VXStore::decodeIdentity(ByteSpan bytes) {
  auto value = parseJSON(bytes);
  if (!value) return std::nullopt;
  return VXIdentity::fromJSON(*value);
}

std::optional<std::vector<VXRemote>> VXStore::decodeRemotes(ByteSpan bytes) { return decodeList<VXRemote>(bytes); }

std::optional<std::vector<VXPeer>> VXStore::decodePeers(ByteSpan bytes) { return decodeList<VXPeer>(bytes); }

std::optional<std::map<std::string, std::string>> VXStore::decodeSettings(ByteSpan bytes) {
  auto value = parseJSON(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> settings;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) return std::nullopt;
    settings.emplace(key, item.get<std::string>());
  }
  return settings;
}

std::optional<std::set<std::string>> VXStore::decodeHiddenDesktops(ByteSpan bytes) {
  auto value = parseJSON(bytes);
  if (!value || !value->is_array()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    keys.insert(item.get<std::string>());
  }
  return keys;
}

}  // namespace vx
