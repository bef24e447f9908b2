#pragma once
// The heartbeat connection: tells the cloud every 140 s that the site is
// alive, and tells the rest of the nodeward whether the cloud can be
// reached, as one observable boolean ("connected", false at start). At
// start one heartbeat also goes to the version-3 heartbeat service.
//
//   auto hb = cloud::HeartbeatConnection::New(publisher->TLSPublisher(), proxies);
//   hb->Start(ctx);                       // the heartbeat thread
//   hb->StartV3(ctx);                     // one version-3 heartbeat, on a thread
//   site->RegisterSiteConnection(ctx, hb->StatusStream());
//
// The connection counts as lost at the third failed heartbeat since it was
// last established (three failures, not three in a row); any success while
// disconnected establishes it again. A proxy change sends a heartbeat at
// once, over the new proxy. A 404 answer that names this site is a failure
// and only logged: the nodeward never resets itself on it.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "cloudlink/cloud/publisher.hpp"
#include "host/httpproxy/handler.hpp"
#include "observable/observable.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::cloud {

// The heartbeat request of a service: POST, "application/json", empty
// body, no digest, no compression.
PublishData HeartbeatData(const Publisher& p, std::string_view service, const Context& ctx);

struct HeartbeatOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Period{std::chrono::seconds(140)};
  // Between the attempts of the version-3 heartbeat (three in all).
  std::chrono::nanoseconds V3RetryPause{std::chrono::seconds(2)};
};

// The JSON body of a 404 answer: {"siteId": "..."}.
struct resetSiteBody {
  std::string SiteID;
};

class HeartbeatConnection {
 public:
  using Options = HeartbeatOptions;

  // `proxy` may be null: no proxy changes to follow.
  static std::shared_ptr<HeartbeatConnection> New(TLSPublisher publisher, std::shared_ptr<httpproxy::Handler> proxy,
                                                  Options opts = {});
  ~HeartbeatConnection();
  HeartbeatConnection(const HeartbeatConnection&) = delete;
  HeartbeatConnection& operator=(const HeartbeatConnection&) = delete;

  // StartHeartbeatPublishing: the heartbeat thread, until ctx ends or Stop.
  Result<void> Start(const Context& ctx);
  // PublishHeartbeatV3 on a thread of the connection's group.
  Result<void> StartV3(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // One version-3 heartbeat, up to three attempts; returns when done.
  void PublishHeartbeatV3(const Context& ctx);

  bool Connected() const { return connectedProperty_.Value().value_or(false); }
  // A stream of the connected value: Value() is the value at subscription,
  // every later change a pending value.
  observable::Stream<bool> StatusStream() const { return connectedProperty_.Observe(); }

  // One heartbeat to a service (the status rules of both heartbeats).
  Result<void> publishHeartbeat(const Context& ctx, std::string_view service);

 private:
  HeartbeatConnection() = default;
  void publishHeartbeatsRoutine(const Context& ctx);

  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<httpproxy::Handler> proxy_;
  // Subscribed at construction; only the heartbeat thread reads it.
  std::optional<observable::Stream<httpproxy::ProxyEvent>> proxyEventStream_;
  Options opts_;
  observable::Property<bool> connectedProperty_{"the cloud connection"};
  Group group_;
};

}  // namespace nw::cloud
