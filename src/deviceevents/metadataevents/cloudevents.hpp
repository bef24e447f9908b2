#pragma once
// Device events as the cloud's metadata event service takes them: the event
// record made from a metadata document, the topic's nice names, the
// CloudEvents envelope, and the sender that posts scheduled events.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deviceevents/metadataevents/doer.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::metadataevents {

// --- the metadata document, as read from one RTP payload ---

struct simpleItem {
  std::string Name{};
  std::string Value{};
};

struct message {
  std::string PropertyOperation{};
  std::string UtcTime;
  std::vector<simpleItem> Source, Key, Data;
};

using Namespaces = std::vector<std::pair<std::string, std::string>>;  // prefix -> URI, in document order

struct notificationMessage {
  Namespaces Namespaces_;
  std::string Topic{};
  message Message;
};

struct event {
  Namespaces Namespaces_;
  notificationMessage NotificationMessage;
};

struct metadataXML {
  Namespaces Namespaces_;
  event Event;
};

// --- the event record ---

struct SimpleItemJSON {
  std::string Name{};
  std::string Value{};
};

struct EventJSON {
  std::string LocalAddress{};
  std::string PropertyOperation{};  // left out when empty
  std::string UtcTimeStamp{};
  std::string Topic{};
  std::vector<SimpleItemJSON> Source{};  // always written
  std::vector<SimpleItemJSON> Key{};     // left out when empty
  std::vector<SimpleItemJSON> Data{};

  nlohmann::ordered_json ToJSON() const;
};

// The ONVIF topic namespace (version 1.0 topics).
inline constexpr std::string_view kOnvifTopicNamespace = "http://www.onvif.org/ver10/topics";
// The namespace the site's devices declare for their own topics, when no
// setting gives another.
inline constexpr std::string_view kDefaultVendorTopicNamespace = "http://www.vexo.com/vexo-topics";

// Writes every declared prefix of the topic out as "[" URI "]".
std::string replaceNamespaces(std::string topic, const Namespaces& declarations);
std::string getTopicWithNamespaces(const metadataXML& doc);

Result<EventJSON> createMetadataEventJSON(std::string_view host, const metadataXML& doc);

struct NiceName {
  std::string Base;
  std::string Full;
};

class NiceNames {
 public:
  explicit NiceNames(std::string vendorNamespace = std::string(kDefaultVendorTopicNamespace));
  // The names of the event's topic (the record as JSON); empty names for a
  // topic outside the table.
  Result<NiceName> GetTopicNiceName(std::string_view eventJSON) const;
  bool IsNiceName(std::string_view name) const;
  std::string GetTopicBaseNiceName(std::string_view text) const;

  enum class Rule { ActiveInactive, CallState, None };
  struct Row {
    std::string prefix;
    std::string name;
    Rule rule;
  };
  const std::vector<Row>& prefixMap() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

// The CloudEvents envelope of one event.
nlohmann::ordered_json createMetadataEvent(std::string_view id, TimePoint now, std::string_view orgID,
                                           std::string_view deviceKey, std::string_view fullNiceName,
                                           const EventJSON& event);

// --- the sender ---

struct EventSenderOptions {
  Config config{};
  DoerPtr doer{};
  TimeSourcePtr Time = SystemTime();
  // Deliveries at once, over all devices.
  size_t Senders = 4;
  // Bytes of events waiting for a slow cloud, for one device and for all:
  // past the device's bound its oldest event goes; past the whole bound
  // the oldest of the device that holds the most. An event larger than
  // either bound is not queued. Each is counted in Dropped().
  size_t QueueBytesPerDevice = size_t{1} << 20;
  size_t QueueBytes = size_t{32} << 20;
};

// Posts events to the cloud. Deliveries belong to the sender: each
// attempt's deadline derives from the context given to Start (the
// collector's), so a stream that reconnects or pauses does not cancel the
// events it has already read.
class eventSender {
 public:
  static constexpr auto defaultReqTimeout = std::chrono::seconds(10);
  explicit eventSender(EventSenderOptions options);
  ~eventSender();

  Result<void> Start(const Context& ctx);
  void Stop();

  // Queues the event for delivery and returns.
  Result<void> sendMetadataEvent(const Context& ctx, const std::string& deviceKey, const std::string& fullNiceName,
                                 const EventJSON& event) NW_EXCLUDES(mu_);
  // Up to `attempts` deliveries of one body, 1 s apart while the service
  // answers 500 or more.
  Result<void> retrySendMetadataEvent(const Context& ctx, const std::string& deviceKey, const std::string& body,
                                      int attempts) const;

  uint64_t Dropped() const NW_EXCLUDES(mu_);
  size_t Waiting() const NW_EXCLUDES(mu_);
  size_t WaitingBytes() const NW_EXCLUDES(mu_);

 private:
  struct Job {
    std::string key;
    std::string topic;
    std::string body;
    size_t Bytes() const { return topic.size() + body.size(); }
  };
  struct DeviceQueue {
    std::deque<Job> jobs;
    size_t bytes = 0;
    bool dropping = false;
  };
  // Takes the device's oldest event out of its queue and the counts.
  Job takeOldestLocked(DeviceQueue& q) NW_REQUIRES(mu_);
  // Drops the device's oldest event; whether its streak of drops begins
  // (warned once per streak).
  bool dropOldestLocked(DeviceQueue& q) NW_REQUIRES(mu_);
  void drain(const Context& ctx) NW_EXCLUDES(mu_);

  EventSenderOptions options_;
  WorkerPool pool_;
  Context ctx_ = Context::Background();
  mutable Mutex mu_;
  bool started_ NW_GUARDED_BY(mu_) = false;
  std::map<std::string, DeviceQueue> queues_ NW_GUARDED_BY(mu_);
  std::deque<std::string> ready_ NW_GUARDED_BY(mu_);  // devices with jobs, in turn
  size_t waiting_ NW_GUARDED_BY(mu_) = 0;
  size_t waitingBytes_ NW_GUARDED_BY(mu_) = 0;
  size_t active_ NW_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ NW_GUARDED_BY(mu_) = 0;
};

}  // namespace nw::metadataevents
