#pragma once
// The uplink: messages the site itself sends to the remote-access service
// over the signaling link, today the second-tier device message (the site's
// devices, then each that joins or leaves). A message that cannot be
// written (no link set up yet, the link ended, a failed write) is kept, up
// to 50, and written when the next link is set up; nothing it accepted is
// lost. Only a full cache refuses a message.

#include <any>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/signaling/target.hpp"
#include "util/sync.hpp"

namespace nw::signaling {

inline constexpr size_t kUplinkCacheSize = 50;

struct SecondTierDeviceMsg {
  std::string Type;                  // "type": "secondtierdevices"
  std::string Operation;             // "operation": "existing", "add" or "remove"
  std::vector<std::string> Devices;  // "devices": serials, never empty

  // "invalid operation: %s", "no devices specified".
  Result<void> Validate() const;
  nlohmann::ordered_json ToJSON() const;
};

class Uplink : public Uplinker {
 public:
  Uplink();
  // "unsupported uplink message type" for anything but a
  // SecondTierDeviceMsg value; a message that does not validate is refused.
  // Success: written, or kept for the next link.
  Result<void> PublishMessage(const std::any& message) override;
  // Takes the link's writer and writes the kept messages, oldest first; at
  // the first failure ("Failed to sync second tier devices: %s", INFO) the
  // rest stay kept for the next link. "second tier device message pusher
  // is already in use" while a link is set up.
  Result<void> Setup(const Context& ctx, std::shared_ptr<SignalingServiceWriter> writer) override;
  void OnDisconnect() override;

  size_t Kept() const;

 private:
  Result<void> Send(const SecondTierDeviceMsg& m) NW_EXCLUDES(mu_);

  Mutex inUseLock_;
  bool inUse_ NW_GUARDED_BY(inUseLock_) = false;
  // The sender. No write runs under it: a replay takes the kept messages
  // out and marks itself, and sends wait for its end, so kept messages go
  // out before newer ones.
  mutable Mutex mu_;
  CondVar replayed_;
  bool replaying_ NW_GUARDED_BY(mu_) = false;
  Context ctx_ NW_GUARDED_BY(mu_);
  std::shared_ptr<SignalingServiceWriter> sswr_ NW_GUARDED_BY(mu_);
  std::deque<SecondTierDeviceMsg> cache_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::signaling
