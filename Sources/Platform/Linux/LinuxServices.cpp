#include "Platform/Linux/LinuxServices.hpp"

namespace vx {

PlatformServices linuxServices() {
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
  return s;
}

}  // namespace vx
