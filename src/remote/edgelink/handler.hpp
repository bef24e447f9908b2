#pragma once
// The HTTP tunnel of the signaling link: "downlinkRequest" messages from
// the cloud are performed against local endpoints (routes.hpp) and
// answered with "downlinkResponse" messages (linker.hpp).
//
//   auto h = edgelink::NewMessageHandler("https://127.0.0.1:37443", "http://127.0.0.1:4144", schedules, {},
//                                        {edgelink::WithQuiraHTTPClient(deviceAccessClient)});
//   signaling::TargetConnect(onUp, uplinker, {h, wsTunnel, webrtc}, config);
//
// One handler per process; each link's Setup gives it a fresh engine. At
// most 64 requests of a link run at once (each may hold a 10,240,000-byte
// answer); the others wait in arrival order.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/edgelink/linker.hpp"
#include "remote/edgelink/routes.hpp"
#include "remote/signaling/target.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::edgelink {

inline constexpr Nanos kDefaultDisconnectedLimit = std::chrono::seconds(15);
inline constexpr size_t kMaxRequests = 64;

// Attaches the trace context that a request's headers carry.
using OtelParentFunc = std::function<RequestContext(RequestContext, const HeaderList&)>;

struct HandlerSettings {
  std::optional<httpclient::Client> NodewardGQL;  // the local GraphQL API
  std::optional<httpclient::Client> Quira;        // the device-access address
  std::optional<httpclient::Client> VMS;          // the video management server
  OtelParentFunc GetOtelParentCtx;
  TimeSourcePtr Clock;                            // the system's when unset
  std::shared_ptr<IntValueGetter> Registry;       // the platform's when unset
  size_t MaxRequests = kMaxRequests;
};

using Option = std::function<void(HandlerSettings&)>;

// Each client gets the overall time-out of 88 s.
Option WithNodewardGQLHTTPClient(const httpclient::Client& c);
Option WithQuiraHTTPClient(const httpclient::Client& c);
Option WithVMSHTTPClient(const httpclient::Client& c);
Option WithGetOtelParentCtxFunc(OtelParentFunc f);
Option WithClock(TimeSourcePtr clock);
Option WithRegistry(std::shared_ptr<IntValueGetter> reg);
Option WithMaxRequests(size_t n);

class MessageHandler : public signaling::MessageHandler {
 public:
  MessageHandler(std::string downlinkAddr, std::optional<std::string> kelAddr, std::shared_ptr<SchedulesUpdater> mes,
                 Nanos disconnectedLimit, HandlerSettings settings);
  // Ends the requests still running and joins them.
  ~MessageHandler() override;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  signaling::Handling HandleMessage(std::string_view message) override;
  void OnDisconnect() override;
  Result<void> Setup(const Context& ctx, std::shared_ptr<signaling::SignalingServiceWriter> writer,
                     const std::string& orgID, const std::string& targetID) override;

  // The current link's engine (tests); null before the first Setup.
  std::shared_ptr<EdgeLinker> Linker() NW_EXCLUDES(mu_);

 private:
  signaling::Handling HandleRequest(const std::shared_ptr<EdgeLinker>& linker, const nlohmann::ordered_json& message);

  const std::string downlinkAddr_;
  const std::optional<std::string> kelAddr_;
  const std::shared_ptr<SchedulesUpdater> mes_;
  const Nanos disconnectedLimit_;
  HandlerSettings s_;
  std::atomic<bool> inUse_{false};
  Context root_ = Context::Background();
  CancelFunc cancelRoot_;
  WorkerPool pool_;
  Mutex mu_;
  std::shared_ptr<EdgeLinker> linker_ NW_GUARDED_BY(mu_);
  Context linkCtx_ NW_GUARDED_BY(mu_) = Context::Background();
};

std::shared_ptr<MessageHandler> NewMessageHandler(std::string downlinkAddr, std::optional<std::string> kelAddr,
                                                  std::shared_ptr<SchedulesUpdater> mes, Nanos disconnectedLimit,
                                                  std::vector<Option> options = {});

// The process's last disconnect time goes back to the start (tests).
void ResetLastDisconnectTime();

}  // namespace nw::edgelink
