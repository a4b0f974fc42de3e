// The simulated Mac's workspace and application object: the section with the computer's
// name, the display preferences, the system version, the observers of the active desktop
// and the program's activation policy, and the Workspace and Application facets over it.
#pragma once

#include "Platform/Application.hpp"
#include "Platform/Workspace.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vx {

class SimModel;

struct SimWorkspaceState {
  std::optional<std::string> computerName = std::string("Simulated Mac");
  bool reduceMotion = false;
  std::string versionString = "Version 14.5 (Build 23F79)";
  bool accessoryPolicy = false;
  // Deliveries hold a handler weakly, so that one removed meanwhile is not called.
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> desktopObservers;
  uint64_t nextObserver = 1;
};

class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<std::string> localizedComputerName() override;
  bool reduceMotion() override;
  std::string operatingSystemVersionString() override;
  ObservationRef observeActiveDesktopChanges(std::function<void()> handler) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

// The main loop is the dispatch layer's own.
class SimApplicationObject final : public Application {
 public:
  explicit SimApplicationObject(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  void setAccessoryPolicy() override;
  void run(std::function<void()> didFinishLaunching) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
