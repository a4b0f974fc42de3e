// The services Linux has for real. Only programs and tests include this: the logic is handed
// services, it never makes them.
#pragma once

#include "Platform/Linux/NetworkConfigurationLinux.hpp"
#include "Platform/Services.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vx {

std::shared_ptr<Crypto> makeLinuxCrypto();
// The crypto library's global state lives until the process ends: its own clean-up at exit
// would free locks and tables under worker threads still at work. Done before main wherever
// the Linux services are linked; later calls change nothing.
void keepCryptoLibraryUntilExit();
std::shared_ptr<ExecutableIdentity> makeLinuxExecutableIdentity();
std::shared_ptr<FolderWatch> makeLinuxFolderWatch();
std::shared_ptr<ImageCoding> makeLinuxImageCoding();
std::shared_ptr<LocalSockets> makeLinuxLocalSockets();
std::shared_ptr<NetTransport> makeLinuxNetTransport();
std::shared_ptr<ProcessLauncher> makeLinuxProcessLauncher();
std::shared_ptr<SystemInfo> makeLinuxSystemInfo();
// One JSON file per domain, "<domain>.json" in `folder`.
std::shared_ptr<UserDefaults> userDefaultsInFolder(std::filesystem::path folder, std::string standardDomain);
// $HOME/Library/Preferences, with the program's name as its standard domain.
std::shared_ptr<UserDefaults> makeLinuxUserDefaults();

// Every service above; the Mac-only ones stay empty.
PlatformServices linuxServices();

}  // namespace vx
