#include "Platform/Sim/SimPermissions.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {

bool SimPermissions::screenCaptureAllowed() {
  return model_->with([](SimState& s) { return s.permissions.screenCapture; });
}

void SimPermissions::requestScreenCapture() {
  model_->with([](SimState& s) {
    s.log.add(SimActor::host, SimLogKind::screenCaptureRequested, "asked for Screen Recording");
  });
}

bool SimPermissions::accessibilityTrusted(bool prompt) {
  return model_->with([&](SimState& s) {
    if (prompt && !s.permissions.accessibility)
      s.log.add(SimActor::host, SimLogKind::accessibilityPrompted, "asked for Accessibility");
    return s.permissions.accessibility;
  });
}

}  // namespace vx
