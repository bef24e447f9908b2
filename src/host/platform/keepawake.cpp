#include "host/platform/keepawake.hpp"

#include <atomic>

#include "log/log.hpp"

namespace nw::platform {

namespace {
class LinuxKeepAwake : public KeepAwake {
 public:
  void SystemRequired() override {
    if (!logged_.exchange(true))
      nw::log::Debugf("keep-awake: this system has no idle sleep to hold off; the system-required request is recorded only");
  }

 private:
  std::atomic<bool> logged_{false};
};
}  // namespace

KeepAwake& DefaultKeepAwake() {
  static LinuxKeepAwake k;
  return k;
}

}  // namespace nw::platform
