// One environment of platform services. A program builds it once at start-up (the Linux
// services, with the simulated Mac's or the X11 desktop's over them) and hands it down; the
// objects of the logic take what they use from their owner. Free functions of the library
// that have no owner to carry a service reach it through its process-wide slot
// (Platform/Service.hpp), which `installSlots` fills from the same environment.
#pragma once

#include "Platform/Application.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Displays.hpp"
#include "Platform/DistributedNotifications.hpp"
#include "Platform/EventPosting.hpp"
#include "Platform/ExecutableIdentity.hpp"
#include "Platform/FolderWatch.hpp"
#include "Platform/HIDState.hpp"
#include "Platform/ImageCoding.hpp"
#include "Platform/KeyMonitor.hpp"
#include "Platform/KeyboardLayout.hpp"
#include "Platform/LocalSockets.hpp"
#include "Platform/Net.hpp"
#include "Platform/NetworkConfiguration.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Permissions.hpp"
#include "Platform/Power.hpp"
#include "Platform/Process.hpp"
#include "Platform/ScreenCapture.hpp"
#include "Platform/Service.hpp"
#include "Platform/SessionLock.hpp"
#include "Platform/SystemCursor.hpp"
#include "Platform/SystemInfo.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/VideoCompression.hpp"
#include "Platform/WindowList.hpp"
#include "Platform/WindowServer.hpp"
#include "Platform/Workspace.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace vx {

struct PlatformServices {
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<ExecutableIdentity> executableIdentity;
  std::shared_ptr<FolderWatch> folderWatch;
  std::shared_ptr<ImageCoding> imageCoding;
  std::shared_ptr<LocalSockets> localSockets;
  std::shared_ptr<NetTransport> net;
  std::shared_ptr<NetworkConfiguration> networkConfiguration;
  std::shared_ptr<ProcessLauncher> processLauncher;
  std::shared_ptr<SystemInfo> systemInfo;
  std::shared_ptr<UserDefaults> userDefaults;
  std::shared_ptr<VideoCompression> videoCompression;
  // Mac-only: the simulated Mac's, or a real desktop's where one stands behind them.
  std::shared_ptr<HIDState> hid;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<WindowServer> windowServer;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Application> application;
  std::shared_ptr<GlobalKeyMonitor> keyMonitor;
  std::shared_ptr<Displays> displays;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<WindowList> windowList;
  std::shared_ptr<DistributedNotifications> distributedNotifications;
  std::shared_ptr<EventPosting> eventPosting;
  std::shared_ptr<KeyboardLayout> keyboardLayout;
  std::shared_ptr<SessionLock> sessionLock;
  std::shared_ptr<Power> power;
  std::shared_ptr<ScreenCaptureService> screenCapture;
  std::shared_ptr<DisplayPictures> displayPictures;
  std::shared_ptr<SystemCursor> systemCursor;
};

// Holds services in their process-wide slots; when it goes, what was there before comes
// back. Move-only.
class ServiceSlots final {
 public:
  ServiceSlots() = default;
  ServiceSlots(ServiceSlots&&) noexcept = default;
  ServiceSlots& operator=(ServiceSlots&& other) noexcept;
  ~ServiceSlots();
  ServiceSlots(const ServiceSlots&) = delete;
  ServiceSlots& operator=(const ServiceSlots&) = delete;

  // Installs one service (nothing when it is empty).
  template <class S>
  void put(std::shared_ptr<S> service) {
    if (!service) return;
    restore_.push_back([previous = PlatformService<S>::install(std::move(service))]() mutable {
      PlatformService<S>::install(std::move(previous));
    });
  }

 private:
  void restore();
  std::vector<std::function<void()>> restore_;
};

// Puts every service that is set into its slot.
[[nodiscard]] ServiceSlots installSlots(const PlatformServices& services);

}  // namespace vx
