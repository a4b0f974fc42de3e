// A registration with a platform service that delivers callbacks (a notification observer,
// an event monitor). Removing it, or releasing its last reference, stops the callbacks;
// removing twice is harmless. Any thread.
#pragma once

#include <memory>

namespace vx {

class Observation {
 public:
  virtual ~Observation() = default;
  virtual void remove() = 0;
};
using ObservationRef = std::shared_ptr<Observation>;

}  // namespace vx
