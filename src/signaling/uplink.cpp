#include "signaling/uplink.hpp"

#include "signaling/log.hpp"
#include "util/format.hpp"

namespace nw::signaling {

Result<void> SecondTierDeviceMsg::Validate() const {
  if (Operation != "add" && Operation != "remove" && Operation != "existing")
    return Err("invalid operation: %s", Operation);
  if (Devices.empty()) return Err("no devices specified");
  return {};
}

nlohmann::ordered_json SecondTierDeviceMsg::ToJSON() const {
  return {{"type", Type}, {"operation", Operation}, {"devices", Devices}};
}

Uplink::Uplink() : ctx_(Context::Background()) {}

Result<void> Uplink::PublishMessage(const std::any& message) {
  const auto* m = std::any_cast<SecondTierDeviceMsg>(&message);
  if (m == nullptr) return Err("unsupported uplink message type");
  if (auto r = m->Validate(); !r) return r;
  return Send(*m);
}

Result<void> Uplink::Send(const SecondTierDeviceMsg& m) {
  std::shared_lock l(rwLock_);
  Result<void> sent;
  if (ctx_.Done()) {
    sent = Err("uplinker is cancelled");
  } else if (!sswr_) {
    sent = Err("uplinker is not set up");
  } else {
    sent = sswr_->WriteJSON(m.ToJSON());
  }
  if (sent) return {};
  std::lock_guard c(cacheLock_);
  if (cache_.size() >= kUplinkCacheSize) return sent;
  cache_.push_back(m);
  return {};
}

Result<void> Uplink::Setup(const Context& ctx, std::shared_ptr<SignalingServiceWriter> writer) {
  std::lock_guard u(inUseLock_);
  if (inUse_) return Err("second tier device message pusher is already in use");
  {
    std::unique_lock l(rwLock_);
    ctx_ = ctx;
    sswr_ = std::move(writer);
    std::lock_guard c(cacheLock_);
    while (sswr_ && !cache_.empty()) {
      if (auto r = sswr_->WriteJSON(cache_.front().ToJSON()); !r) {
        // Kept, this one and the later ones, for the next link.
        log::Infof("Failed to sync second tier devices: %s", r.error());
        break;
      }
      cache_.pop_front();
    }
  }
  inUse_ = true;
  return {};
}

void Uplink::OnDisconnect() {
  std::lock_guard u(inUseLock_);
  inUse_ = false;
}

size_t Uplink::Kept() const {
  std::lock_guard c(cacheLock_);
  return cache_.size();
}

}  // namespace nw::signaling
