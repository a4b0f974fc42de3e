#include "Platform/Sim/SimLogin.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {

std::optional<std::function<void()>> SimLoginFramework::lockScreenImmediate() {
  if (model_->with([](SimState& s) { return s.login.frameworkMissing; })) return std::nullopt;
  return [weak = std::weak_ptr<SimModel>(model_)] {
    auto model = weak.lock();
    if (!model) return;
    model->with([](SimState& s) { s.lockScreen(SimActor::host); });
  };
}

}  // namespace vx
