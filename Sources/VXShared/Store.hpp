// The pairing store: the per-user folder of JSON files that the host, the menu app and the
// viewer share. No state in memory; every call reads or writes a file, from any thread.
// Writes replace a file atomically, so a reader sees the old or the new file, never a part.
// The store never raises: a missing or broken file reads as the empty value, and a failure
// is logged.
//
// Reading and writing the files needs no service, so those are static and any code may call
// them. Making an identity, a lock-owner token and watching the folder use the services the
// store's owner hands it.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/FolderWatch.hpp"
#include "Platform/Services.hpp"
#include "VXShared/PairingRecords.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// A record the store writes as JSON.
template <class T>
concept StoreRecord = requires(const T& record) {
  { record.toJSON() } -> std::convertible_to<nlohmann::json>;
};

class VXStore final {
 public:
  // A file larger than this reads as broken. No real store file comes near it: the menu app
  // hands over at most 512 peers, and their "peers.json" with every text at its limit takes
  // well under 1 MiB; the other files are smaller still.
  static constexpr size_t maxFileSize = size_t{4} << 20;

  static std::shared_ptr<VXStore> make(std::shared_ptr<FolderWatch> folderWatch, std::shared_ptr<Crypto> crypto);
  static std::shared_ptr<VXStore> make(const PlatformServices& services);

  VXStore(const VXStore&) = delete;
  VXStore& operator=(const VXStore&) = delete;

  // "$XDG_DATA_HOME/Tidewater" (default "~/.local/share/Tidewater"). Creates the folder and
  // sets its mode to 0700 on every call; a failure is logged and the location returned all
  // the same. Only the folder itself is ever given that mode: a symbolic link in its place
  // is refused (and logged), never followed to what it points at.
  static std::filesystem::path directory();

  // Replaces `folder`/`name` with the value as pretty-printed JSON with sorted keys, through
  // an exclusive temporary file of mode 0600 that is flushed to disk and renamed into place.
  // False (and logged) on any failure, which leaves the old file as it was and no temporary
  // behind.
  static bool write(const nlohmann::json& value, const std::string& name,
                    const std::filesystem::path& folder = directory());

  template <StoreRecord T>
  static bool write(const T& record, const std::string& name, const std::filesystem::path& folder = directory()) {
    return write(record.toJSON(), name, folder);
  }

  template <StoreRecord T>
  static bool write(const std::vector<T>& records, const std::string& name,
                    const std::filesystem::path& folder = directory()) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& record : records) array.push_back(record.toJSON());
    return write(array, name, folder);
  }

  // "remotes.json" and "peers.json"; empty when missing or when any record fails to decode.
  static std::vector<VXRemote> remotes();
  static std::vector<VXPeer> peers();

  // "settings.json" holds texts only. True only for the text "true".
  static bool lockAtStartup();
  static bool setLockAtStartup(bool flag);
  // "control" when not set.
  static std::string desktopModifier();
  static bool saveDesktopModifier(const std::string& name);

  // "desktops.json": the keys of the desktops hidden from viewers, stored sorted.
  static std::set<std::string> hiddenDesktops();
  static bool saveHiddenDesktops(const std::set<std::string>& keys);

  // How each file's bytes are read; absent when they do not decode.
  static std::optional<VXIdentity> decodeIdentity(ByteSpan bytes);
  static std::optional<std::vector<VXRemote>> decodeRemotes(ByteSpan bytes);
  static std::optional<std::vector<VXPeer>> decodePeers(ByteSpan bytes);
  static std::optional<std::map<std::string, std::string>> decodeSettings(ByteSpan bytes);
  static std::optional<std::set<std::string>> decodeHiddenDesktops(ByteSpan bytes);

  // This Mac's identity from "identity.json"; made, stored and returned when there is none.
  // When none can be made (no random numbers), the failure is logged and the identity's id
  // is empty, as a stored empty id reads.
  VXIdentity identity() const;

  // The lock-owner token: Base64 of HMAC-SHA256 under the pairing key over our fixed label
  // followed by the client ID, 44 characters. Absent (and logged) when it cannot be
  // computed, so that it never equals a token a viewer sends.
  std::optional<std::string> lockOwner(ByteSpan key, std::string_view clientID) const;

  // Calls `action` on the main queue when the file `name` of the store folder was replaced
  // (renamed onto, or a new inode), deleted or re-created, and on every change of the folder
  // while it is missing. A write into the file in place is not seen. Absent when the folder
  // cannot be watched. Keep the watch for as long as the calls are wanted.
  FolderWatchRef observeChanges(const std::string& name, std::function<void()> action) const;

 private:
  VXStore(std::shared_ptr<FolderWatch> folderWatch, std::shared_ptr<Crypto> crypto)
      : folderWatch_(std::move(folderWatch)), crypto_(std::move(crypto)) {}

  const std::shared_ptr<FolderWatch> folderWatch_;
  const std::shared_ptr<Crypto> crypto_;
};

}  // namespace vx
