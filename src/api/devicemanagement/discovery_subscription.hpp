#pragma once
// The device-discovery subscription: one background thread takes the
// registry's discovery signals (false when a round starts, true when it
// ends) and forwards each as {"scanning": ...} to every open subscription.
// New and ended subscriptions reach that thread through two observable
// values, so the list of subscribers belongs to the thread alone.
//
//   DeviceDiscoverySubscribers fanout(registry.DiscoverDoneChan);
//   fanout.start(root);
//   auto stream = fanout.resolveDeviceDiscovery();   // the subscription's source
//
// Every subscriber has its own queue: a delivery never waits for a client,
// so the thread is back at the registry's signals at once, a slow
// subscriber delays no other, and an ended one is skipped.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "graphql/execution.hpp"
#include "observable/observable.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::devicemanagement {

// A new subscriber ID: 16 characters drawn with a cryptographically secure
// random number from "a".."z", "A".."Z", "0".."9".
std::string randomID();

// One result of the subscription, as the runtime sends it.
graphql::Value DeviceDiscoveryResult(bool scanning);

class DeviceDiscoverySubscribers {
 public:
  // `discoverDone` is the registry's discovery-done value; null: no round
  // is ever reported (the subscription still answers its first result).
  explicit DeviceDiscoverySubscribers(std::shared_ptr<observable::Property<bool>> discoverDone);
  ~DeviceDiscoverySubscribers();
  DeviceDiscoverySubscribers(const DeviceDiscoverySubscribers&) = delete;
  DeviceDiscoverySubscribers& operator=(const DeviceDiscoverySubscribers&) = delete;

  // Starts the fan-out thread; it runs until `ctx` ends or Stop. Once only.
  Result<void> start(const Context& ctx);
  // Ends every open subscription and joins the thread.
  Result<void> Stop(Nanos bound = Nanos::max());

  // A new subscription: its source stream, handed to the fan-out thread,
  // which sends it the current scanning state at once. Closing the stream
  // (the client stops, the websocket closes) unsubscribes it.
  std::unique_ptr<graphql::SourceStream> resolveDeviceDiscovery();

  // The subscribers the thread holds (tests, diagnostics).
  size_t Subscribers() const { return count_.load(); }

  struct Subscriber {
    std::string id;
    graphql::ChannelStream events;
  };

 private:
  void routine(const Context& ctx);

  const std::shared_ptr<observable::Property<bool>> discoverDone_;
  observable::Property<Subscriber> subscriptionProp_{"Device discovery subscriptions"};
  // Shared with the subscribers' close callbacks, which may outlive this.
  const std::shared_ptr<observable::Property<std::string>> unsubscribeProp_;
  // Taken at construction so that nothing published before start is lost.
  observable::Stream<Subscriber> subscriptions_;
  observable::Stream<std::string> unsubscribes_;
  std::optional<observable::Stream<bool>> discoveries_;
  std::atomic<size_t> count_{0};
  Group group_;
};

}  // namespace nw::devicemanagement
