// The simulated Mac's privacy settings: the permissions section (what the person granted,
// and how often the host asked) and the Permissions facet the host reads it through.
#pragma once

#include "Platform/Permissions.hpp"

#include <memory>

namespace vx {

class SimModel;

struct SimPermissionsState {
  // A Mac as it comes has granted nothing.
  bool screenCapture = false;
  bool accessibility = false;
};

class SimPermissions final : public Permissions {
 public:
  explicit SimPermissions(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  bool screenCaptureAllowed() override;
  // Logged; the person answers, or not, with SimPerson::grant.
  void requestScreenCapture() override;
  // A prompt is logged only while the program is not trusted, as the dialogue shows only then.
  bool accessibilityTrusted(bool prompt) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
