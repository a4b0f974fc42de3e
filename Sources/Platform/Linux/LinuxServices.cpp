#include "Platform/Linux/LinuxServices.hpp"

namespace vx {

PlatformServices linuxServices() {
  // The first initialisation of the crypto library decides its clean-up at exit; making the
  // services may be that first call, even before other static initialisers have run.
  keepCryptoLibraryUntilExit();
  PlatformServices s;
  s.crypto = makeLinuxCrypto();
  s.executableIdentity = makeLinuxExecutableIdentity();
  s.folderWatch = makeLinuxFolderWatch();
  s.imageCoding = makeLinuxImageCoding();
  s.localSockets = makeLinuxLocalSockets();
  s.net = makeLinuxNetTransport();
  s.networkConfiguration = makeLinuxNetworkConfiguration();
  s.processLauncher = makeLinuxProcessLauncher();
  s.systemInfo = makeLinuxSystemInfo();
  s.userDefaults = makeLinuxUserDefaults();
  s.videoCompression = VideoCompression::makeDefault();
  return s;
}

}  // namespace vx
