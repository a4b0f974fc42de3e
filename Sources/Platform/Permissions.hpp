// The privacy permissions the host needs: Screen Recording (to capture) and Accessibility
// (to inject input and drive Mission Control). The person at the Mac grants or revokes
// them in the system's settings at any time; every call asks anew. Any thread.
#pragma once

#include "Platform/Service.hpp"

namespace vx {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Whether capture is allowed now; never shows anything to the person.
  virtual bool screenCaptureAllowed() = 0;
  // Shows the system's request for Screen Recording; the answer comes later, if at all.
  virtual void requestScreenCapture() = 0;
  // Whether this program is trusted for Accessibility. With `prompt`, the system shows its
  // dialogue when it is not yet trusted; the answer is still the current one.
  virtual bool accessibilityTrusted(bool prompt) = 0;
};

}  // namespace vx
