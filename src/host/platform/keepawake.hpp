#pragma once
// Keeping the computer awake while the nodeward runs.

#include "util/context.hpp"

namespace nw::platform {

// Tells the system that it is required. Linux servers have no idle-sleep
// timer to reset, so this only records the request (logged once at DEBUG).
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void SystemRequired() = 0;
};

KeepAwake& DefaultKeepAwake();

}  // namespace nw::platform
