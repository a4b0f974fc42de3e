// The host program: picks its implementations (the Linux services, with the simulated Mac
// behind the Mac-only ones) and runs the permission probe or the application.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/LocalIPC.hpp"
#include "vxhost/HostApp.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace vx;
  // The simulated Mac of a person who has set the host up: both permissions granted.
  static const auto mac = SimMac::make();
  mac->person().grant(SimPerson::Permission::screenRecording);
  mac->person().grant(SimPerson::Permission::accessibility);

  HostEnvironment environment;
  environment.services = mac->services(linuxServices());
  // Never taken down: nothing may find an empty slot while the process exits.
  static const auto* slots = new ServiceSlots(installSlots(environment.services));
  (void)slots;
  environment.ipc = LocalIPC::make(environment.services);
  environment.arguments.assign(argv, argv + argc);
  // Worker threads may still run: leave without running destructors under them.
  environment.exitProcess = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };

  if (wantsAccessCheck(environment.arguments)) return runAccessProbe(environment);
  return runHostApplication(std::move(environment));
}
