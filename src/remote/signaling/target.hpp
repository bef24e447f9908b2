#pragma once
// The signaling link: one websocket from this program (the target) to the
// cloud's signaling service, authenticated by a signed token in its URL.
// Received messages are offered to the message handlers in their order;
// "ping", "hello" and "error" are the link's own. The link never redials:
// its caller runs TargetConnect in a retry loop.
//
//   signaling::Config c{.TargetID = site, .OrgID = org, .SignalingAddr = base + "/target", .Signer = signer};
//   auto err = signaling::TargetConnect([] { /* up */ }, uplinker, {httpTunnel, wsTunnel, webrtc}, c);
//   ...                                   // from another thread:
//   signaling::TargetDisconnect();
//
// Handler contract: Setup once per link, in list order, before any message
// is read; HandleMessage for each message whose type the link does not
// handle itself, from up to 256 threads at once (messages may finish in any
// order); OnDisconnect once after the link ended, in list order (also for
// the handlers already set up when a later Setup failed). The uplinker is
// set up after the handlers and told of the end after them.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/signaling/connection.hpp"
#include "remote/signaling/signer.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::signaling {

struct Config {
  std::string TargetID;          // "targetId"
  std::string OrgID;             // "orgId"
  std::string SignalingAddr;     // "signalingAddr": wss URL without query
  std::string NetworkProxy;      // "networkProxy": "" for none
  std::string CloudfrontHeader;  // "cloudfrontHeader": "" for none
  std::shared_ptr<nw::signaling::Signer> Signer;
  nlohmann::ordered_json ToJSON() const;  // the texts, without the signer
};

// What a handler made of one message: whether it took it, and the failure
// of handling it.
struct Handling {
  bool Handled = false;
  std::optional<Error> Err;
  static Handling Declined() { return {}; }
  static Handling Done() { return {true, std::nullopt}; }
  static Handling Failed(Error e) { return {true, std::move(e)}; }
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The raw bytes of one message.
  virtual Handling HandleMessage(std::string_view message) = 0;
  virtual void OnDisconnect() = 0;
  // `ctx` ends with the link; `writer` sends on it. Note the order of the
  // IDs: organisation first.
  virtual Result<void> Setup(const Context& ctx, std::shared_ptr<SignalingServiceWriter> writer,
                             const std::string& orgID, const std::string& targetID) = 0;
};

class Uplinker {
 public:
  virtual ~Uplinker() = default;
  virtual void OnDisconnect() = 0;
  // `message` holds one of the message records the uplinker sends.
  virtual Result<void> PublishMessage(const std::any& message) = 0;
  virtual Result<void> Setup(const Context& ctx, std::shared_ptr<SignalingServiceWriter> writer) = 0;
};

// The signaling URL: "<addr>?targetId=..&orgId=..&token=..", the values
// percent-encoded. "failed to generate JWT token: %w" when no token.
Result<std::string> SignalingURL(const Config& c);

struct LinkOptions {
  TimeSourcePtr Clock;            // the system's when unset
  std::string ExtraRootsPEM;      // trusted beside the system's and built-in roots
  Nanos DialTimeout = kDialTimeout;
  Nanos ReadTimeout = kReadTimeout;
  Nanos PingInterval = kPingInterval;
  size_t DispatchWorkers = 256;   // messages handled at once
  size_t DispatchQueue = 1024;    // waiting; then the read routine waits
};

// The library's state: at most one current target. The free functions
// below use one process-wide instance.
class Targets {
 public:
  explicit Targets(LinkOptions o = {});
  ~Targets();
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  // Blocks for the life of the link; see the file comment.
  Result<void> Connect(std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                       std::vector<std::shared_ptr<MessageHandler>> handlers, const Config& config);
  // The same, bounded by `ctx`: an ended context makes no link (its error
  // is returned at once), stops a dial under way and ends the link, so a
  // caller that retries can never leave a link behind once it is told to
  // stop.
  Result<void> Connect(const Context& ctx, std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                       std::vector<std::shared_ptr<MessageHandler>> handlers, const Config& config);
  // Ends the current link, if any, without waiting for Connect to return.
  void Disconnect();
  // Whether a link is current.
  bool Connected() const;

  struct Target;

 private:
  void RecordEnd(const std::shared_ptr<Target>& t, const Error& err) NW_EXCLUDES(mu_);
  void ReadRoutine(const std::shared_ptr<Target>& t);
  void PingRoutine(const std::shared_ptr<Target>& t);
  void Dispatch(const std::shared_ptr<Target>& t, const std::string& message);
  Result<void> EnsurePool() NW_EXCLUDES(pool_mu_);

  LinkOptions o_;
  TimeSourcePtr clock_;
  mutable Mutex mu_;  // the target lock
  CondVar cv_;        // a connecting phase ended
  // A connect is dialling or setting up (without the lock).
  bool connecting_ NW_GUARDED_BY(mu_) = false;
  std::shared_ptr<Target> current_ NW_GUARDED_BY(mu_);
  Mutex pool_mu_;
  std::unique_ptr<WorkerPool> pool_ NW_GUARDED_BY(pool_mu_);
};

// Settings of the process-wide instance; before its first use.
void Configure(LinkOptions o);
Targets& DefaultTargets();

Result<void> TargetConnect(std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                           std::vector<std::shared_ptr<MessageHandler>> messageHandlers, const Config& config);
Result<void> TargetConnect(const Context& ctx, std::function<void()> onConnected, std::shared_ptr<Uplinker> uplinker,
                           std::vector<std::shared_ptr<MessageHandler>> messageHandlers, const Config& config);
void TargetDisconnect();

}  // namespace nw::signaling
