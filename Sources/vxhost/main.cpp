// The host program: picks its implementations (the Linux services, with the simulated Mac
// behind the Mac-only ones, or with VX_PLATFORM=x11 the X11 desktop behind those it has)
// and runs the permission probe or the application.
#include "Foundation/FileIO.hpp"
#include "Platform/ImageCoding.hpp"
#include "Platform/PixelBuffer.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/X11/X11Services.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "Platform/Sim/SimState.hpp"
#include "VXShared/Desktops.hpp"
#include "VXShared/LocalIPC.hpp"
#include "vxhost/HostApp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vx;

bool writeFile(const std::string& path, ByteSpan bytes) {
  const std::string partial = path + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  ::close(fd);
  return written && ::rename(partial.c_str(), path.c_str()) == 0;
}

// What the simulated Mac shows, for a test that runs this program as a process: each online
// display's picture as it is now ("display-<id>.png", at its pixel size), then "sim.json"
// with the cursor, the frontmost application's text field, the lock state, the displays (the
// main one at its lock screen while locked), the desktops (their identifiers and the active
// one), the pasteboard's text and the shown cursor's name. Written into the folder that
// TW_SIM_SNAPSHOT names, each time SIGUSR1 arrives.
void writeSimSnapshot(SimMac& mac, ImageCoding& coding, const std::string& folder) {
  struct Shown {
    SimDisplay display;
    SimScene scene;
    std::pair<int32_t, int32_t> pixels;
  };
  const uint64_t now = Dispatch::nowNs();
  nlohmann::json state = nlohmann::json::object();
  std::vector<Shown> shown;
  mac.with([&](SimState& s) {
    state["cursor"] = {s.input.cursor.x, s.input.cursor.y};
    state["locked"] = s.lockScreen.locked;
    if (s.input.frontmost) state["frontmost"] = {{"name", s.input.frontmost->name}, {"textField", s.input.frontmost->textField}};
    for (const SimDisplay& d : s.displays.online)
      if (auto scene = simPicture(s, d.id, now)) shown.push_back({d, std::move(*scene), *simPixelSize(s, d.id)});
    std::string text;
    for (const auto& item : s.pasteboard.items)
      if (auto bytes = item.data(PasteboardType::string)) text.assign(bytes->begin(), bytes->end());
    state["pasteboard"] = text;
    state["cursorName"] = s.cursor.current ? s.cursor.current->name : "";
  });
  // The desktops as the host reads them, outside the model's lock.
  if (auto server = mac.services().windowServer) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& d : VXDesktops::list(*server)) ids.push_back(d.id);
    state["desktops"] = {{"ids", ids}, {"active", VXDesktops::activeID(*server)}};
  }
  state["displays"] = nlohmann::json::array();
  for (const Shown& one : shown) {
    auto picture = simDrawImage(one.scene, one.pixels.first, one.pixels.second);
    const RasterImage image = opaqueRGBA(*picture);
    const std::string file = "display-" + std::to_string(one.display.id) + ".png";
    if (auto png = coding.encodePNG(image)) writeFile(folder + "/" + file, *png);
    const Rect& b = one.display.bounds;
    state["displays"].push_back({{"id", one.display.id},
                                 {"virtual", one.display.isVirtual},
                                 {"bounds", {b.origin.x, b.origin.y, b.size.width, b.size.height}},
                                 {"pixels", {one.pixels.first, one.pixels.second}},
                                 {"picture", file}});
  }
  const std::string text = state.dump();
  writeFile(folder + "/sim.json", ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The person at the simulated Mac, for the same tests: each time SIGUSR2 arrives, the
// commands of the file that TW_SIM_PERSON names, one a line: "copy TEXT" copies the text in
// another application, "cursor arrow|ibeam|large" shows that cursor. Each done command is
// logged by the model as the person's. One command is the Mac's own doing: "cross captures"
// makes each running stream of the first two virtual displays show the other's picture, as
// a capture gone astray does.
void actAsPerson(SimMac& mac, const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("copy ", 0) == 0) {
      const std::string text = line.substr(5);
      mac.person().copy({SimPasteboard::item({{PasteboardType::string, Bytes(text.begin(), text.end())}})});
    } else if (line == "cursor arrow") {
      mac.person().showCursor(SimCursorKind::arrow);
    } else if (line == "cursor ibeam") {
      mac.person().showCursor(SimCursorKind::iBeam);
    } else if (line == "cursor large") {
      mac.person().showCursor(SimCursorKind::large);
    } else if (line == "cross captures") {
      mac.with([](SimState& s) {
        std::vector<DisplayID> virtuals;
        for (const SimDisplay& d : s.displays.online)
          if (d.isVirtual) virtuals.push_back(d.id);
        if (virtuals.size() >= 2) s.capture.crossStreams(virtuals[0], virtuals[1]);
      });
    }
  }
}

}  // namespace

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
  // For the same tests: TW_SIM_MOTION gives every display, the virtual ones to come too, a
  // moving square, so that each frame differs from the one before.
  if (const char* motion = std::getenv("TW_SIM_MOTION"); motion && *motion)
    mac->with([](SimState& s) {
      for (DisplayID id = 1; id <= 64; ++id) s.capture.pictures[id].motion = true;
    });
  // TW_SIM_LOCKED starts the simulated Mac at its lock screen.
  if (const char* locked = std::getenv("TW_SIM_LOCKED"); locked && *locked)
    mac->with([](SimState& s) { s.lockScreenNow(SimActor::person); });
  std::shared_ptr<SignalSource> snapshots;
  if (const char* folder = std::getenv("TW_SIM_SNAPSHOT"); folder && *folder)
    snapshots = SignalSource::make(SIGUSR1, DispatchQueue::main(), [coding = environment.services.imageCoding, folder = std::string(folder)] {
      writeSimSnapshot(*mac, *coding, folder);
    });
  std::shared_ptr<SignalSource> person;
  if (const char* file = std::getenv("TW_SIM_PERSON"); file && *file)
    person = SignalSource::make(SIGUSR2, DispatchQueue::main(), [file = std::string(file)] { actAsPerson(*mac, file); });
  return runHostApplication(std::move(environment));
}
