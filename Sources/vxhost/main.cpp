// The host program: picks its implementations (the Linux services, with the simulated Mac
// behind the Mac-only ones, or with VX_PLATFORM=x11 the X11 desktop behind those it has)
// and runs the permission probe or the application.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/X11/X11Services.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/LocalIPC.hpp"
#include "vxhost/HostApp.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  using namespace vx;
  // The simulated Mac of a person who has set the host up: both permissions granted.
  static const auto mac = SimMac::make();
  mac->person().grant(SimPerson::Permission::screenRecording);
  mac->person().grant(SimPerson::Permission::accessibility);

  const char* platform = std::getenv("VX_PLATFORM");
  const std::string_view chosen = platform ? platform : "";
  if (!chosen.empty() && chosen != "sim" && chosen != "x11") {
    std::fprintf(stderr, "vxhost: VX_PLATFORM must be sim or x11\n");
    return 2;
  }
  static std::shared_ptr<X11Desktop> desktop;
  if (chosen == "x11") desktop = X11Desktop::make();

  HostEnvironment environment;
  environment.services = mac->services(linuxServices());
  if (desktop) environment.services = desktop->services(std::move(environment.services));
  // Never taken down: nothing may find an empty slot while the process exits.
  static const auto* slots = new ServiceSlots(installSlots(environment.services));
  (void)slots;
  environment.ipc = LocalIPC::make(environment.services);
  environment.arguments.assign(argv, argv + argc);
  // Worker threads may still run: leave without running destructors under them.
  environment.exitProcess = [](int status) {
    // The X servers go first, with their authority files.
    if (desktop) desktop->stopAll();
    std::fflush(nullptr);
    std::_Exit(status);
  };

  if (wantsAccessCheck(environment.arguments)) return runAccessProbe(environment);
  return runHostApplication(std::move(environment));
}
