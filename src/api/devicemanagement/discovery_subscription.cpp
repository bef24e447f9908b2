#include "api/devicemanagement/discovery_subscription.hpp"

#include <map>

#include "crypto/random.hpp"
#include "log/log.hpp"
#include "observable/select.hpp"

namespace nw::devicemanagement {

std::string randomID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id;
  id.reserve(16);
  while (id.size() < 16) {
    auto raw = crypto::RandomBytes(32);
    if (!raw) throw MustError(raw.error());
    for (unsigned char c : *raw) {
      // Rejection sampling keeps every character equally likely: 248 is the
      // largest multiple of 62 below 256.
      if (c >= 248) continue;
      id += kAlphabet[c % kAlphabet.size()];
      if (id.size() == 16) break;
    }
  }
  return id;
}

graphql::Value DeviceDiscoveryResult(bool scanning) {
  graphql::Value v = graphql::Value::MakeObject();
  v.Set("scanning", graphql::Value(scanning));
  return v;
}

DeviceDiscoverySubscribers::DeviceDiscoverySubscribers(std::shared_ptr<observable::Property<bool>> discoverDone)
    : discoverDone_(std::move(discoverDone)),
      unsubscribeProp_(std::make_shared<observable::Property<std::string>>("Device discovery unsubscriptions")),
      subscriptions_(subscriptionProp_.Observe()),
      unsubscribes_(unsubscribeProp_->Observe()) {
  if (discoverDone_) discoveries_.emplace(discoverDone_->Observe());
}

DeviceDiscoverySubscribers::~DeviceDiscoverySubscribers() { (void)Stop(); }

Result<void> DeviceDiscoverySubscribers::start(const Context& ctx) {
  return group_.Go(ctx, "device-discovery-subscription", [this](const Context& c) { routine(c); });
}

Result<void> DeviceDiscoverySubscribers::Stop(Nanos bound) { return group_.Stop(bound); }

std::unique_ptr<graphql::SourceStream> DeviceDiscoverySubscribers::resolveDeviceDiscovery() {
  std::string id = randomID();
  graphql::ChannelStream events([unsubscribe = unsubscribeProp_, id] { unsubscribe->Update(id); });
  subscriptionProp_.Update(Subscriber{id, events});
  return std::make_unique<graphql::ChannelStream>(std::move(events));
}

void DeviceDiscoverySubscribers::routine(const Context& ctx) {
  std::map<std::string, graphql::ChannelStream> subscribers;
  bool scanning = false;
  observable::Select sel;
  // Each wake takes what every source holds, hand-overs first: a
  // subscription that ends at once is then known when its ID comes back.
  (void)sel.Add(subscriptions_);
  (void)sel.Add(unsubscribes_);
  if (discoveries_) (void)sel.Add(*discoveries_);
  while (sel.Wait(ctx)) {
    while (subscriptions_.HasNext()) {
      Subscriber s = subscriptions_.Next();
      nw::log::Debugf("Client starts graphQL device discovery subscription");
      s.events.Push(DeviceDiscoveryResult(scanning));
      subscribers.insert_or_assign(s.id, std::move(s.events));
    }
    while (discoveries_ && discoveries_->HasNext()) {
      scanning = !discoveries_->Next();
      // Push never waits: a subscriber that has ended refuses, a slow one
      // queues.
      for (auto& [id, events] : subscribers) events.Push(DeviceDiscoveryResult(scanning));
    }
    while (unsubscribes_.HasNext()) {
      const std::string id = unsubscribes_.Next();
      nw::log::Debugf("Client unsubscribe from device discovery graphQL subscription");
      subscribers.erase(id);
    }
    count_.store(subscribers.size());
  }
  for (auto& [id, events] : subscribers) events.End();
  count_.store(0);
}

}  // namespace nw::devicemanagement
