#pragma once
// The websocket tunnel of the signaling link: a remote client of the cloud
// holds a websocket with one device's API through this program. The cloud
// opens a session ("downlinkWSInitRequest"), hands it frames for the device
// ("downlinkWSDefaultRequest") and ends it ("downlinkWSEndRequest"); every
// text frame of the device goes back as a "downlinkWSResponse", and one
// with "closed" true says the session is over.
//
//   auto ws = edgelinkws::NewMessageHandler(edgelinkws::NewQuiraConnector({edgelinkws::WithKel(kelAddr)}));
//   signaling::TargetConnect(onUp, uplinker, {httpTunnel, ws, webrtc}, config);
//
// Sessions are keyed by the cloud's client ID and live at most an hour. A
// session that ends (on request, a failed device connection, its hour, the
// end of the link) leaves the table at once and its device connection is
// closed (close frame 1000, then the socket); a sweep every 20 minutes
// catches any that did not, and the end of the link ends them all. No
// thread per session: device connections share the connector's event
// loops, and reading the device and writing to the cloud runs on a bounded
// pool, one step per session at a time.

#include <memory>
#include <string>
#include <vector>

#include "remote/edgelinkws/connector.hpp"
#include "remote/edgelinkws/messages.hpp"
#include "remote/signaling/target.hpp"
#include "util/clock.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::edgelinkws {

inline constexpr Nanos kSessionLifetime = std::chrono::seconds(3600);
inline constexpr Nanos kConnectWindow = std::chrono::seconds(5);
inline constexpr Nanos kPingInterval = std::chrono::seconds(15);
inline constexpr Nanos kReadDeadline = std::chrono::seconds(30);
inline constexpr Nanos kPingWriteDeadline = std::chrono::seconds(30);
inline constexpr Nanos kCleanUpPeriod = std::chrono::seconds(1200);
// Responses kept while the cloud takes none; one more failure ends the
// session.
inline constexpr size_t kMaxCachedResponses = 31;

struct HandlerSettings {
  TimeSourcePtr Clock;  // the system's when unset
  size_t Workers = 16;  // sessions served at once
  size_t MaxFrameBytes = kMaxFrameBytes;
};

class MessageHandler : public signaling::MessageHandler {
 public:
  MessageHandler(std::shared_ptr<Connector> connector, HandlerSettings s = {});
  // Ends every session and waits for its routines.
  ~MessageHandler() override;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  signaling::Handling HandleMessage(std::string_view message) override;
  void OnDisconnect() override;
  Result<void> Setup(const Context& ctx, std::shared_ptr<signaling::SignalingServiceWriter> writer,
                     const std::string& orgID, const std::string& targetID) override;

  // The client IDs in the table (tests).
  std::vector<std::string> SessionIDs() const;
  // The responses a session holds for the cloud (tests); 0 when none.
  size_t CachedResponses(const std::string& clientID) const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
  Mutex inUseLock_;
  bool inUse_ NW_GUARDED_BY(inUseLock_) = false;
  bool made_ NW_GUARDED_BY(inUseLock_) = false;
  Group cleanUps_;
};

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<Connector> connector, HandlerSettings s = {});

}  // namespace nw::edgelinkws
