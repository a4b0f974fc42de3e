// The pairing store: the per-user folder of JSON files that the host, the menu app and the
// viewer share. No state in memory; every call reads or writes a file, from any thread.
// Writes replace a file atomically, so a reader sees the old or the new file, never a part.
// Reads never fail towards the caller: a missing or broken file gives the empty value.
#pragma once

#include "Platform/FolderWatch.hpp"
#include "Foundation/Bytes.hpp"
#include "VXShared/PairingRecords.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

namespace VXStore {

// "$XDG_DATA_HOME/Tidewater" (default "~/.local/share/Tidewater"). Creates the folder and sets
// its mode to 0700 on every call; a failure is logged and the location returned all the same.
std::filesystem::path directory();

// Replaces `folder`/`name` with the value as pretty-printed JSON with sorted keys, through an
// exclusive temporary file of mode 0600 that is flushed to disk and renamed into place. False
// (and logged) on any failure, which leaves the old file as it was and no temporary behind.
bool write(const nlohmann::json& value, const std::string& name, const std::filesystem::path& folder = directory());

template <class T>
concept JSONRecord = requires(const T& record) {
  { record.toJSON() } -> std::convertible_to<nlohmann::json>;
};

template <JSONRecord T>
bool write(const T& record, const std::string& name, const std::filesystem::path& folder = directory()) {
  return write(record.toJSON(), name, folder);
}

template <JSONRecord T>
bool write(const std::vector<T>& records, const std::string& name,
           const std::filesystem::path& folder = directory()) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& record : records) array.push_back(record.toJSON());
  return write(array, name, folder);
}

// This Mac's identity from "identity.json"; made, stored and returned when there is none.
VXIdentity identity();
// "remotes.json" and "peers.json"; empty when missing or when any record fails to decode.
std::vector<VXRemote> remotes();
std::vector<VXPeer> peers();

// "settings.json" holds texts only. True only for the text "true".
bool lockAtStartup();
bool setLockAtStartup(bool flag);
// "control" when not set.
std::string desktopModifier();
bool saveDesktopModifier(const std::string& name);

// "desktops.json": the keys of the desktops hidden from viewers, stored sorted.
std::set<std::string> hiddenDesktops();
bool saveHiddenDesktops(const std::set<std::string>& keys);

// Calls `action` on the main queue when the file `name` of the store folder was replaced (a
// new inode), deleted or re-created, and on every change of the folder while it is missing.
// A write into the file in place is not seen. Absent when the folder cannot be watched. Keep
// the watch for as long as the calls are wanted.
FolderWatchRef observeChanges(const std::string& name, std::function<void()> action);

// The lock-owner token: Base64 of HMAC-SHA256 under the pairing key over our fixed label
// followed by the client ID. 44 characters.
std::string lockOwner(ByteSpan key, std::string_view clientID);

// How each file's bytes are read; absent when they do not decode.
std::optional<VXIdentity> decodeIdentity(ByteSpan bytes);
std::optional<std::vector<VXRemote>> decodeRemotes(ByteSpan bytes);
std::optional<std::vector<VXPeer>> decodePeers(ByteSpan bytes);
std::optional<std::map<std::string, std::string>> decodeSettings(ByteSpan bytes);
std::optional<std::set<std::string>> decodeHiddenDesktops(ByteSpan bytes);

}  // namespace VXStore

}  // namespace vx
