#include "remote/signaling/uplink.hpp"

#include <optional>

#include "remote/signaling/log.hpp"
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
  MutexLock l(mu_);
  replayed_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !replaying_; });
  Context ctx = ctx_;
  std::shared_ptr<SignalingServiceWriter> w = sswr_;
  l.Unlock();
  Result<void> sent;
  if (ctx.Done()) {
    sent = Err("uplinker is cancelled");
  } else if (!w) {
    sent = Err("uplinker is not set up");
  } else {
    sent = w->WriteJSON(m.ToJSON());
  }
  if (sent) return {};
  l.Lock();
  if (cache_.size() >= kUplinkCacheSize) return sent;
  cache_.push_back(m);
  return {};
}

Result<void> Uplink::Setup(const Context& ctx, std::shared_ptr<SignalingServiceWriter> writer) {
  MutexLock u(inUseLock_);
  if (inUse_) return Err("second tier device message pusher is already in use");
  std::deque<SecondTierDeviceMsg> kept;
  {
    MutexLock l(mu_);
    ctx_ = ctx;
    sswr_ = writer;
    kept.swap(cache_);
    replaying_ = true;
  }
  std::optional<Error> failed;
  while (writer && !kept.empty()) {
    if (auto r = writer->WriteJSON(kept.front().ToJSON()); !r) {
      failed = r.error();
      break;
    }
    kept.pop_front();
  }
  {
    // What was not written stays kept, before anything that failed since.
    MutexLock l(mu_);
    while (!kept.empty()) {
      cache_.push_front(std::move(kept.back()));
      kept.pop_back();
    }
    replaying_ = false;
    replayed_.NotifyAll();
  }
  inUse_ = true;
  u.Unlock();
  if (failed) log::Infof("Failed to sync second tier devices: %s", *failed);
  return {};
}

void Uplink::OnDisconnect() {
  MutexLock u(inUseLock_);
  inUse_ = false;
}

size_t Uplink::Kept() const {
  MutexLock l(mu_);
  return cache_.size();
}

}  // namespace nw::signaling
