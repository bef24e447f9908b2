#include "remote/webrtcproxy/stats.hpp"

#include <cmath>
#include <set>
#include <unordered_map>

#include "remote/signaling/log.hpp"

namespace nw::webrtcproxy {

namespace log = signaling::log;

void Collector::CollectBytes(int64_t n) {
  bytes_.fetch_add(n);
  MutexLock l(mu_);
  if (open_ > 0) --open_;
  cv_.NotifyAll();
}

void Collector::JoinStarted() {
  MutexLock l(mu_);
  ++open_;
}

bool Collector::WaitJoined(TimeSource& clock, Nanos bound) {
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock.AfterFunc(bound, [this, late] {
    late->store(true);
    MutexLock l(mu_);
    cv_.NotifyAll();
  });
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return open_ <= 0 || late->load(); });
  bool none = open_ <= 0;
  timer.Stop();
  return none;
}

std::shared_ptr<Collector> NewCollector() { return std::make_shared<Collector>(); }

namespace {

std::string TypeName(webrtc::CandidateType t) {
  switch (t) {
    case webrtc::CandidateType::Host:
    case webrtc::CandidateType::Srflx:
    case webrtc::CandidateType::Prflx:
    case webrtc::CandidateType::Relay:
      return std::string(webrtc::EnumName(t));
  }
  return "unknown";
}

std::string NetworkName(const std::string& n) {
  static const std::set<std::string> known = {"udp4", "udp6", "tcp4", "tcp6"};
  return known.contains(n) ? n : "unknown";
}

}  // namespace

std::optional<std::vector<NominatedICECandidates>> Collect(const GetStatsFunc& getStats) {
  if (!getStats) return std::nullopt;
  auto report = getStats();
  if (!report) return std::nullopt;
  std::vector<webrtc::CandidatePairStats> pairs;
  for (const auto& p : report->CandidatePairs)
    if (p.State == "succeeded" && p.Nominated) pairs.push_back(p);
  if (pairs.empty()) return std::nullopt;
  std::unordered_map<std::string, webrtc::CandidateStats> byID;
  for (const auto& c : report->Candidates) byID.emplace(c.ID, c);
  std::vector<NominatedICECandidates> out;
  for (const auto& p : pairs) {
    NominatedICECandidates n;
    if (auto it = byID.find(p.LocalCandidateID); it != byID.end()) n.local = it->second;
    if (auto it = byID.find(p.RemoteCandidateID); it != byID.end()) n.remote = it->second;
    // An ID without an entry gives empty values, the ID included.
    out.push_back(std::move(n));
  }
  return out;
}

std::map<std::string, LogItem> GetItems(const std::vector<NominatedICECandidates>& pairs) {
  std::map<std::string, LogItem> items;
  for (const auto& p : pairs) {
    LogItem it;
    it.ConnType = p.local.Type == webrtc::CandidateType::Relay && !p.local.ID.empty() ? "relay" : "p2p";
    it.LocalConnType = p.local.ID.empty() ? "unknown" : TypeName(p.local.Type);
    it.LocalInterface = NetworkName(p.local.NetworkType);
    it.RemoteConnType = p.remote.ID.empty() ? "unknown" : TypeName(p.remote.Type);
    it.RemoteInterface = NetworkName(p.remote.NetworkType);
    it.LocalIP = p.local.IP;
    it.RemoteIP = p.remote.IP;
    it.ID = Sprintf("%s_%s", p.local.ID, p.remote.ID);
    items.emplace(it.ID, std::move(it));  // the first of one ID stays
  }
  return items;
}

PeerConnectionLogger::PeerConnectionLogger(GetStatsFunc getStats, std::shared_ptr<Collector> c,
                                           std::vector<ItemLogger> loggers, LoggerOptions o)
    : getStats_(std::move(getStats)), collector_(std::move(c)), loggers_(std::move(loggers)), o_(std::move(o)) {
  if (!o_.Clock) o_.Clock = SystemTime();
  if (!collector_) collector_ = NewCollector();
}

PeerConnectionLogger::~PeerConnectionLogger() {
  TimerHandle t;
  {
    MutexLock l(routineMu_);
    t = timer_;
  }
  t.Stop();
}

std::shared_ptr<PeerConnectionLogger> NewPeerConnectionLogger(GetStatsFunc getStats, std::shared_ptr<Collector> c,
                                                              std::vector<ItemLogger> loggers, LoggerOptions o) {
  return std::make_shared<PeerConnectionLogger>(std::move(getStats), std::move(c), std::move(loggers), std::move(o));
}

void PeerConnectionLogger::CollectIceStats() {
  auto pairs = Collect(getStats_);
  if (!pairs) return;  // the last known pairs stay
  auto items = GetItems(*pairs);
  MutexLock l(mu_);
  items_ = std::move(items);
}

Result<std::string> PeerConnectionLogger::GetConnType() {
  auto pairs = Collect(getStats_);
  if (!pairs) return Err("failed to getConnType");
  const auto& local = pairs->front().local;
  std::string type = local.Type == webrtc::CandidateType::Relay && !local.ID.empty() ? "relay" : "p2p";
  auto items = GetItems(*pairs);
  MutexLock l(mu_);
  items_ = std::move(items);
  return type;
}

std::map<std::string, LogItem> PeerConnectionLogger::Items() {
  MutexLock l(mu_);
  return items_;
}

void PeerConnectionLogger::CollectBytes(int64_t n) { collector_->CollectBytes(n); }
void PeerConnectionLogger::JoinStarted() { collector_->JoinStarted(); }

double PeerConnectionLogger::CollectBytesMB() {
  int64_t n = collector_->SwapBytes();
  if (n <= 0) {
    log::Debugf("No bytes to report");
    return 0;
  }
  double mb = static_cast<double>(n) / (1024.0 * 1024.0);
  log::Debugf("Collected %d MB", static_cast<int64_t>(mb));
  return mb;
}

void PeerConnectionLogger::LogAll(double mb) {
  // The consumers run under the items lock, so two reports never mix; they
  // only format and queue a message.
  MutexLock l(mu_);
  for (const auto& consume : loggers_) {
    bool first = first_;
    for (const auto& [id, item] : items_) {
      LogItem copy = item;
      copy.First = first;
      copy.Bytes = mb;
      first = false;
      if (consume) consume(copy);
    }
    first_ = false;
  }
}

void PeerConnectionLogger::Log() {
  CollectIceStats();
  LogAll(CollectBytesMB());
}

void PeerConnectionLogger::LogRoutine(const Context& link, const Context& session, Nanos interval) {
  {
    MutexLock l(routineMu_);
    if (routine_) return;  // one routine per session
    routine_ = true;
  }
  std::weak_ptr<PeerConnectionLogger> weak = weak_from_this();
  auto timer = o_.Clock->AfterFunc(o_.FirstCollection, [weak, interval] {
    if (auto self = weak.lock()) self->Tick(interval);
  });
  {
    MutexLock l(routineMu_);
    timer_ = timer;
  }
  // Registered without the lock: on an ended session it runs at once.
  auto reg = session.OnDone([weak, link] {
    if (auto self = weak.lock()) self->SessionEnded(link);
  });
  MutexLock l(routineMu_);
  sessionDone_ = std::move(reg);
}

void PeerConnectionLogger::Tick(Nanos interval) {
  {
    MutexLock l(routineMu_);
    if (ended_) return;
  }
  CollectIceStats();
  std::weak_ptr<PeerConnectionLogger> weak = weak_from_this();
  auto next = o_.Clock->AfterFunc(interval, [weak, interval] {
    if (auto self = weak.lock()) self->Tick(interval);
  });
  MutexLock l(routineMu_);
  if (ended_) {
    next.Stop();
    return;
  }
  timer_ = next;
}

void PeerConnectionLogger::SessionEnded(const Context& link) {
  TimerHandle t;
  {
    MutexLock l(routineMu_);
    if (ended_) return;
    ended_ = true;
    t = timer_;
  }
  t.Stop();
  if (link.Done()) {
    log::Debugf("Websocket context canceled");
    log::Debugf("Leaving log routine");
    return;
  }
  log::Debugf("Peer context canceled");
  auto self = shared_from_this();
  auto report = [self] {
    // The channels that end with the session hand over their counts on
    // their own threads: wait for them, so that the bytes are complete.
    self->collector_->WaitJoined(*self->o_.Clock, self->o_.JoinedWait);
    self->Log();
    log::Debugf("Leaving log routine");
  };
  if (!o_.Run || !o_.Run(report)) report();
}

nlohmann::ordered_json ConnectionMetricMsg(const std::string& targetID, const std::string& orgID,
                                           const std::string& metricName, const LogItem& item,
                                           int64_t setupDurationMs) {
  nlohmann::ordered_json m;
  m["type"] = "icestats";
  m["targetId"] = targetID;
  m["orgId"] = orgID;
  m["metricName"] = metricName;
  m["connType"] = item.ConnType;
  m["localConnType"] = item.LocalConnType;
  m["localInterface"] = item.LocalInterface;
  m["remoteConnType"] = item.RemoteConnType;
  m["remoteInterface"] = item.RemoteInterface;
  // A whole number goes out as one ("3", not "3.0").
  if (std::isfinite(item.Bytes) && item.Bytes == std::floor(item.Bytes) && std::fabs(item.Bytes) < 9e15)
    m["bytes"] = static_cast<int64_t>(item.Bytes);
  else
    m["bytes"] = std::isfinite(item.Bytes) ? item.Bytes : 0.0;
  m["first"] = item.First;
  m["connectionSetupDuration"] = setupDurationMs;
  return m;
}

CloudLogger::CloudLogger(std::shared_ptr<signaling::SignalingServiceWriter> wr, std::string orgID,
                         std::string targetID)
    : wr_(std::move(wr)), orgID_(std::move(orgID)), targetID_(std::move(targetID)) {}

std::shared_ptr<CloudLogger> NewCloudLogger(std::shared_ptr<signaling::SignalingServiceWriter> wr,
                                            std::string orgID, std::string targetID) {
  return std::make_shared<CloudLogger>(std::move(wr), std::move(orgID), std::move(targetID));
}

void CloudLogger::Log(const LogItem& item) {
  auto r = wr_ ? wr_->WriteJSON(ConnectionMetricMsg(targetID_, orgID_, "Connection", item, 0))
               : Result<void>(Unexpected(Error("no writer")));
  if (!r) log::Warnf("Failed to log cloud stats: %s", r.error());
}

void CloudLogger::LogConnectionSetupDuration(int64_t ms, const std::string& connType) {
  LogItem item;
  item.ConnType = connType;
  auto r = wr_ ? wr_->WriteJSON(ConnectionMetricMsg(targetID_, orgID_, "ConnectionSetupDuration", item, ms))
               : Result<void>(Unexpected(Error("no writer")));
  if (!r) log::Warnf("Failed to log connectionSetupDuration: %s", r.error());
}

void LocalLog(const LogItem& item) {
  log::Infof("ICESTAT: Local candidate type: %s, interface: %s, ip: %s, Remote candidate %s, interface: %s, ip: %s",
             item.LocalConnType, item.LocalInterface, item.LocalIP, item.RemoteConnType, item.RemoteInterface,
             item.RemoteIP);
  log::Infof("ICESTAT: Summary conn type: %s total bytes: %f", item.ConnType, item.Bytes);
}

}  // namespace nw::webrtcproxy
