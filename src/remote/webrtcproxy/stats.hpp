#pragma once
// What a WebRTC session reports of itself: the candidate pair it runs on,
// its connection type ("p2p" or "relay"), its set-up time and the bytes its
// joined data channels carried, as "icestats" messages on the signaling
// link and as "ICESTAT" lines in the log.
//
//   auto logger = NewPeerConnectionLogger([pc] { return pc->GetStats(); }, NewCollector(),
//                                         {cloud->ItemLogger(), LocalItemLogger()});
//   auto type = logger->GetConnType();          // at "connected"
//   logger->LogRoutine(linkCtx, sessionCtx, 1h);  // reports when the session ends

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/signaling/connection.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"
#include "webrtc/peerconnection.hpp"

namespace nw::webrtcproxy {

// Where a joined data channel hands its byte count when it ends.
class StatsCollector {
 public:
  virtual ~StatsCollector() = default;
  virtual void CollectBytes(int64_t n) = 0;
  // A joined pair began; its CollectBytes follows once it ends.
  virtual void JoinStarted() {}
};

// A session's byte counter, and the joined pairs that have not handed over
// their count yet.
class Collector {
 public:
  void CollectBytes(int64_t n) NW_EXCLUDES(mu_);
  int64_t SwapBytes() { return bytes_.exchange(0); }
  void JoinStarted() NW_EXCLUDES(mu_);
  // Waits until every pair begun has handed over its count, at most `bound`
  // on `clock`. True when none is left.
  bool WaitJoined(TimeSource& clock, Nanos bound) NW_EXCLUDES(mu_);

 private:
  std::atomic<int64_t> bytes_{0};
  Mutex mu_;
  CondVar cv_;
  int64_t open_ NW_GUARDED_BY(mu_) = 0;
};
std::shared_ptr<Collector> NewCollector();

struct LogItem {
  std::string ConnType;
  std::string LocalConnType;
  std::string LocalInterface;
  std::string RemoteConnType;
  std::string RemoteInterface;
  std::string LocalIP;
  std::string RemoteIP;
  double Bytes = 0;  // megabytes
  std::string ID;
  bool First = false;
};

struct NominatedICECandidates {
  webrtc::CandidateStats local, remote;
};

using GetStatsFunc = std::function<Result<webrtc::StatsReport>()>;

// The nominated, succeeded pairs of the report; none when the function is
// absent, fails, or no such pair exists.
std::optional<std::vector<NominatedICECandidates>> Collect(const GetStatsFunc& getStats);
// One item per pair; the first of two with one ID stays.
std::map<std::string, LogItem> GetItems(const std::vector<NominatedICECandidates>& pairs);

using ItemLogger = std::function<void(const LogItem&)>;

struct LoggerOptions {
  TimeSourcePtr Clock;                               // the system's when unset
  Nanos FirstCollection = std::chrono::seconds(10);  // from "connected"
  // The final report waits this long at most for the session's joined
  // pairs to hand over their byte counts.
  Nanos JoinedWait = std::chrono::seconds(2);
  // Runs the final report off the thread that ended the session; inline
  // when unset.
  std::function<bool(std::function<void()>)> Run;
};

class PeerConnectionLogger : public StatsCollector, public std::enable_shared_from_this<PeerConnectionLogger> {
 public:
  PeerConnectionLogger(GetStatsFunc getStats, std::shared_ptr<Collector> c, std::vector<ItemLogger> loggers,
                       LoggerOptions o);
  ~PeerConnectionLogger() override;

  // "relay" when the local candidate of the first pair is a relay
  // candidate, else "p2p"; "failed to getConnType" without a pair. The pairs
  // read are kept as the last known ones.
  Result<std::string> GetConnType() NW_EXCLUDES(mu_);
  void CollectIceStats() NW_EXCLUDES(mu_);
  // CollectIceStats, then the report with the session's megabytes.
  void Log() NW_EXCLUDES(mu_);
  void CollectBytes(int64_t n) override;
  void JoinStarted() override;

  // From "connected": collects after 10 s and then every `interval`; when
  // `session` ends while `link` stands, reports the session once. Returns
  // at once: the routine runs on timers.
  void LogRoutine(const Context& link, const Context& session, Nanos interval) NW_EXCLUDES(mu_);

  // Items of the last collection that found any (tests).
  std::map<std::string, LogItem> Items() NW_EXCLUDES(mu_);

 private:
  void Tick(Nanos interval) NW_EXCLUDES(mu_);
  void SessionEnded(const Context& link) NW_EXCLUDES(mu_);
  double CollectBytesMB();
  void LogAll(double mb) NW_EXCLUDES(mu_);

  GetStatsFunc getStats_;
  std::shared_ptr<Collector> collector_;
  const std::vector<ItemLogger> loggers_;
  LoggerOptions o_;
  Mutex mu_;  // itemsLock
  std::map<std::string, LogItem> items_ NW_GUARDED_BY(mu_);
  bool first_ NW_GUARDED_BY(mu_) = true;
  Mutex routineMu_;
  bool routine_ NW_GUARDED_BY(routineMu_) = false;
  bool ended_ NW_GUARDED_BY(routineMu_) = false;
  TimerHandle timer_ NW_GUARDED_BY(routineMu_);
  DoneRegistration sessionDone_ NW_GUARDED_BY(routineMu_);
};

std::shared_ptr<PeerConnectionLogger> NewPeerConnectionLogger(GetStatsFunc getStats, std::shared_ptr<Collector> c,
                                                              std::vector<ItemLogger> loggers, LoggerOptions o = {});

// The "icestats" message, keys in their wire order.
nlohmann::ordered_json ConnectionMetricMsg(const std::string& targetID, const std::string& orgID,
                                           const std::string& metricName, const LogItem& item,
                                           int64_t setupDurationMs);

class CloudLogger {
 public:
  CloudLogger(std::shared_ptr<signaling::SignalingServiceWriter> wr, std::string orgID, std::string targetID);
  // One "Connection" message.
  void Log(const LogItem& item);
  // One "ConnectionSetupDuration" message.
  void LogConnectionSetupDuration(int64_t ms, const std::string& connType);

 private:
  std::shared_ptr<signaling::SignalingServiceWriter> wr_;
  std::string orgID_, targetID_;
};
std::shared_ptr<CloudLogger> NewCloudLogger(std::shared_ptr<signaling::SignalingServiceWriter> wr,
                                            std::string orgID, std::string targetID);

// The two "ICESTAT" lines of an item.
void LocalLog(const LogItem& item);

}  // namespace nw::webrtcproxy
