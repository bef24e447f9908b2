#include "webrtc/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"
#include "webrtc/crc32c.hpp"
#include "webrtc/dcep.hpp"

namespace nw::webrtc {

std::string_view EnumName(DataChannelState s) {
  switch (s) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "connecting";
}

namespace {

// Messages read from SCTP and not yet handled by the caller, per
// connection; beyond it reading stops and SCTP's receive window closes.
constexpr size_t kDeliveryWindow = 1 << 20;
// What one queued message costs against the window beyond its bytes.
constexpr size_t kMessageOverhead = 64;
// Buffers of each association, either way.
constexpr int kSocketBuffer = 1 << 20;
// Below this a path MTU is taken for a mistake.
constexpr uint32_t kMinMTU = 512;
// The common header of every SCTP packet.
constexpr uint32_t kCommonHeader = 12;
// The peer's limit when its description gives none (RFC 8841).
constexpr uint64_t kDefaultRemoteMaxMessage = 65536;
// Packets and wake-ups the outbox holds between two timer runs; beyond it
// they go (SCTP retransmits).
constexpr size_t kOutboxLimit = 4096;

// usrsctp reaches a transport only by its number: a packet or an upcall
// for a transport that has gone finds nothing.
struct Registry {
  std::mutex mu;
  std::map<uintptr_t, std::weak_ptr<SCTPTransport>> live;
  uintptr_t next = 1;
};
Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: usrsctp outlives statics
  return *r;
}

std::shared_ptr<SCTPTransport> Lookup(void* addr) {
  auto& r = Reg();
  std::lock_guard l(r.mu);
  auto it = r.live.find(reinterpret_cast<uintptr_t>(addr));
  if (it == r.live.end()) return nullptr;
  return it->second.lock();
}

using OutputFn = int (*)(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

// What usrsctp hands us while no strand of ours called it (its timers):
// kept here, and delivered once usrsctp has returned, so that none of our
// code runs, and no last reference drops, while usrsctp holds its locks.
struct Outbox {
  std::mutex mu;
  std::vector<std::pair<uintptr_t, std::string>> packets;
  std::vector<uintptr_t> wakes;
};
Outbox& Out() {
  static Outbox* o = new Outbox;  // never destroyed, as the registry
  return *o;
}

// Set once usrsctp is initialised: the engines' timer ticks start before
// the first transport and must not reach usrsctp until then.
std::atomic<bool> initialised{false};

void InitOnce(OutputFn output) {
  static std::once_flag once;
  std::call_once(once, [output] {
    // No threads of usrsctp's own: they would open raw SCTP sockets on the
    // host's interfaces. Its timers run from the engines' loops.
    usrsctp_init_nothreads(0, output, nullptr);
    // The checksums are ours (OnOutput, HandlePacket): the processor's
    // CRC32 instruction instead of the stack's tables.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_blackhole(2);  // no ABORT for packets of nobody
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    usrsctp_sysctl_set_sctp_sendspace(kSocketBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kSocketBuffer);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_max_burst_default(10);
    // The standard congestion control (RFC 4960 section 7). H-TCP's growth
    // counts in the stack's millisecond ticks and all but stops at the
    // sub-millisecond round trips of a LAN: after one loss the window
    // stayed where the loss left it for the rest of a transfer.
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_RFC2581);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(8);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(10);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(10);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_nr_incoming_streams_default(kMaxStreams);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kMaxStreams);
    initialised.store(true, std::memory_order_release);
  });
}

struct Outgoing {
  std::string data;
  uint32_t ppid = kPPIDBinary;
  bool counted = true;  // part of the buffered amount (control messages are not)
};

}  // namespace

// ---------------------------------------------------------------------------

struct DataChannel::State {
  mutable Mutex mu;
  DataChannelState state NW_GUARDED_BY(mu) = DataChannelState::Connecting;
  std::optional<uint16_t> sid NW_GUARDED_BY(mu);
  bool unordered NW_GUARDED_BY(mu) = false;
  ChannelType type NW_GUARDED_BY(mu) = ChannelType::Reliable;
  uint32_t reliability NW_GUARDED_BY(mu) = 0;
  bool openDelivered NW_GUARDED_BY(mu) = false;
  bool resetRequested NW_GUARDED_BY(mu) = false;
  std::deque<Outgoing> queue NW_GUARDED_BY(mu);
  uint64_t buffered NW_GUARDED_BY(mu) = 0;
  uint64_t threshold NW_GUARDED_BY(mu) = 0;
  std::function<void()> onOpen NW_GUARDED_BY(mu);
  std::function<void(std::string, bool)> onMessage NW_GUARDED_BY(mu);
  bool held NW_GUARDED_BY(mu) = false;  // onMessage keeps its messages (OnMessageHeld)
  std::function<void()> onClose NW_GUARDED_BY(mu);
  std::function<void()> onLow NW_GUARDED_BY(mu);
};

namespace {
// The transport whose network strand is inside a usrsctp call on this
// thread: what usrsctp emits for it then goes out at once.
thread_local SCTPTransport::Impl* tlsCalling = nullptr;
}  // namespace

struct SCTPTransport::Impl {
  // Marks a call into usrsctp from the network strand (or the destructor).
  struct Calling {
    explicit Calling(Impl* i) : prev(tlsCalling) { tlsCalling = i; }
    ~Calling() { tlsCalling = prev; }
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;
    Impl* prev;
  };

  SCTPOptions options;
  uintptr_t id = 0;
  std::weak_ptr<SCTPTransport> self;

  // The network strand's own.
  struct socket* sock = nullptr;
  bool client = false;
  bool readPaused = false;
  struct Partial {
    std::string data;
    uint32_t ppid = 0;
    bool discard = false;
  };
  std::map<uint16_t, Partial> partial;
  std::vector<char> readBuffer = std::vector<char>(65536);

  std::atomic<bool> serviceQueued{false};
  std::atomic<size_t> delivering{0};
  std::atomic<uint64_t> maxSend{kDefaultRemoteMaxMessage};

  mutable Mutex mu;
  bool started NW_GUARDED_BY(mu) = false;
  bool up NW_GUARDED_BY(mu) = false;
  bool closed NW_GUARDED_BY(mu) = false;
  std::map<uint16_t, std::shared_ptr<DataChannel>> streams NW_GUARDED_BY(mu);
  std::vector<std::shared_ptr<DataChannel>> waiting NW_GUARDED_BY(mu);  // ours, before the association is up
  uint16_t nextStream NW_GUARDED_BY(mu) = 0;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel NW_GUARDED_BY(mu);

  // ---- any thread ----------------------------------------------------------

  // Wakes the network strand to read and to send; many wakes, one task.
  void RequestService() {
    if (serviceQueued.exchange(true)) return;
    auto s = self.lock();
    if (!s) return;
    if (!options.Net->Post([s](const Context&) { s->impl_->Service(); })) serviceQueued = false;
  }

  void PostEvent(std::function<void()> f) { (void)options.Events->Post([f = std::move(f)](const Context&) { f(); }); }

  // A packet usrsctp emitted outside the network strand's own calls: posted
  // there. Never inside usrsctp.
  void Post(std::string copy) {
    auto s = self.lock();
    if (!s) return;
    (void)options.Net->TryPost([s, copy = std::move(copy)](const Context&) {
      bool closedNow;
      {
        MutexLock l(s->impl_->mu);
        closedNow = s->impl_->closed && !s->impl_->sock;
      }
      if (!closedNow && s->impl_->options.Output) s->impl_->options.Output(copy);
    });
  }

  // Allocates the next free stream of our parity; none when all are taken.
  std::optional<uint16_t> AllocateStream() NW_REQUIRES(mu) {
    for (uint16_t tries = 0; tries < kMaxStreams / 2; tries++) {
      uint16_t sid = nextStream;
      nextStream = static_cast<uint16_t>(nextStream + 2);
      if (nextStream >= kMaxStreams) nextStream = client ? 0 : 1;
      if (!streams.contains(sid)) return sid;
    }
    return std::nullopt;
  }

  // Gives a channel of ours its stream and queues its open request. False
  // when no stream is free.
  bool Assign(const std::shared_ptr<DataChannel>& ch) NW_REQUIRES(mu) {
    auto sid = AllocateStream();
    if (!sid) return false;
    streams[*sid] = ch;
    DataChannelOpen open;
    open.Label = ch->label_;
    open.Protocol = ch->protocol_;
    MutexLock cl(ch->s_->mu);
    ch->s_->sid = *sid;
    ch->s_->queue.push_front({FormatControlMessage(open), kPPIDControl, false});
    return true;
  }

  // ---- network strand ----------------------------------------------------------

  void Service() {
    serviceQueued = false;
    if (!sock) return;
    Calling c(this);
    Read();
    Flush();
  }

  void Read() {
    readPaused = false;
    while (sock) {
      if (delivering.load() > kDeliveryWindow) {
        readPaused = true;
        return;
      }
      sctp_rcvinfo info{};
      socklen_t infoLen = sizeof info;
      unsigned int infoType = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = usrsctp_recvv(sock, readBuffer.data(), readBuffer.size(), reinterpret_cast<sockaddr*>(&from),
                                &fromLen, &info, &infoLen, &infoType, &flags);
      if (n < 0) {
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR)
          nw::log::Debugf("SCTP read ended: %s", std::strerror(errno));
        return;
      }
      if (n == 0) return;  // the association has ended; its notification said why
      std::string_view data(readBuffer.data(), static_cast<size_t>(n));
      if (flags & MSG_NOTIFICATION) {
        // Notifications are small; one that does not fit is of no use here.
        if (flags & MSG_EOR) HandleNotification(data);
        continue;
      }
      if (infoType != SCTP_RECVV_RCVINFO) continue;
      uint16_t sid = info.rcv_sid;
      uint32_t ppid = ntohl(info.rcv_ppid);
      auto& p = partial[sid];
      if (!p.discard) {
        if (p.data.size() + data.size() > kMaxReceiveMessageSize) {
          nw::log::Warnf("data channel message on stream %d is larger than %d bytes; dropped", sid,
                         kMaxReceiveMessageSize);
          p.discard = true;
          p.data.clear();
          p.data.shrink_to_fit();
        } else {
          p.data.append(data);
          p.ppid = ppid;
        }
      }
      if (!(flags & MSG_EOR)) continue;
      Partial whole = std::move(p);
      partial.erase(sid);
      if (!whole.discard) HandleMessage(sid, whole.ppid, std::move(whole.data));
    }
  }

  void HandleMessage(uint16_t sid, uint32_t ppid, std::string data) {
    std::shared_ptr<DataChannel> ch;
    {
      MutexLock l(mu);
      auto it = streams.find(sid);
      if (it != streams.end()) ch = it->second;
    }
    switch (ppid) {
      case kPPIDControl: HandleControl(sid, ch, data); return;
      case kPPIDText:
      case kPPIDBinary:
      case kPPIDTextEmpty:
      case kPPIDBinaryEmpty: break;
      default:
        nw::log::Warnf("data channel message on stream %d with unknown payload protocol %d; dropped", sid, ppid);
        return;
    }
    if (!ch) {
      nw::log::Warnf("data channel message on stream %d, which has no channel; dropped", sid);
      return;
    }
    {
      MutexLock cl(ch->s_->mu);
      if (ch->s_->state != DataChannelState::Open) return;  // closing: what comes late goes
    }
    bool text = ppid == kPPIDText || ppid == kPPIDTextEmpty;
    if (ppid == kPPIDTextEmpty || ppid == kPPIDBinaryEmpty) data.clear();
    size_t cost = data.size() + kMessageOverhead;
    delivering += cost;
    auto s = self.lock();
    PostEvent([s, ch, data = std::move(data), text, cost]() mutable {
      std::function<void(std::string, bool)> f;
      bool held = false;
      {
        MutexLock cl(ch->s_->mu);
        if (ch->s_->state == DataChannelState::Open) {
          f = ch->s_->onMessage;
          held = ch->s_->held;
        }
      }
      size_t size = data.size();
      if (f) f(std::move(data), text);
      // A held message's bytes come back with the consumer's Release.
      if (s) s->impl_->GiveBack(f && held ? cost - size : cost);
    });
  }

  // Returns `cost` to the receive window; reading resumes once it is below
  // its bound again.
  void GiveBack(size_t cost) {
    if (cost == 0) return;
    auto before = delivering.fetch_sub(cost);
    if (before > kDeliveryWindow && before - cost <= kDeliveryWindow) RequestService();
  }

  void HandleControl(uint16_t sid, const std::shared_ptr<DataChannel>& existing, std::string_view data) {
    auto msg = ParseControlMessage(data);
    if (!msg) {
      nw::log::Warnf("malformed data channel control message on stream %d: %s; dropped", sid, msg.error().Message());
      return;
    }
    if (std::holds_alternative<DataChannelAck>(*msg)) {
      if (!existing) {
        nw::log::Warnf("data channel acknowledgement on stream %d, which has no channel; dropped", sid);
        return;
      }
      {
        MutexLock cl(existing->s_->mu);
        if (existing->s_->state != DataChannelState::Connecting) return;
        existing->s_->state = DataChannelState::Open;
      }
      DeliverOpen(existing);
      return;
    }
    const auto& open = std::get<DataChannelOpen>(*msg);
    if (existing) {
      nw::log::Warnf("data channel open request for stream %d, which is in use; refused", sid);
      return;
    }
    if (sid >= kMaxStreams) {
      nw::log::Warnf("data channel open request for stream %d, beyond the %d streams; refused", sid, kMaxStreams);
      return;
    }
    auto s = self.lock();
    auto ch = std::shared_ptr<DataChannel>(new DataChannel(s, open.Label, open.Protocol));
    {
      MutexLock cl(ch->s_->mu);
      ch->s_->sid = sid;
      ch->s_->state = DataChannelState::Open;
      ch->s_->unordered = open.Unordered;
      ch->s_->type = open.Type;
      ch->s_->reliability = open.ReliabilityParameter;
      ch->s_->queue.push_back({FormatControlMessage(DataChannelAck{}), kPPIDControl, false});
    }
    {
      MutexLock l(mu);
      if (closed) return;
      streams[sid] = ch;
    }
    nw::log::Debugf("the peer opened data channel %q on stream %d", open.Label, sid);
    PostEvent([s, ch] {
      std::function<void(std::shared_ptr<DataChannel>)> f;
      if (s) {
        MutexLock l(s->impl_->mu);
        f = s->impl_->onDataChannel;
      }
      if (f) f(ch);
    });
    DeliverOpen(ch);
  }

  void DeliverOpen(const std::shared_ptr<DataChannel>& ch) {
    PostEvent([ch] {
      std::function<void()> f;
      {
        MutexLock cl(ch->s_->mu);
        if (ch->s_->state != DataChannelState::Open || ch->s_->openDelivered || !ch->s_->onOpen) return;
        ch->s_->openDelivered = true;
        f = ch->s_->onOpen;
      }
      f();
    });
  }

  void DeliverClose(const std::shared_ptr<DataChannel>& ch) {
    PostEvent([ch] {
      std::function<void()> f;
      {
        MutexLock cl(ch->s_->mu);
        f = ch->s_->onClose;
      }
      if (f) f();
      // The handlers may hold the channel: letting them go breaks the cycle.
      std::function<void()> a, b, c;
      std::function<void(std::string, bool)> m;
      {
        MutexLock cl(ch->s_->mu);
        a.swap(ch->s_->onOpen);
        b.swap(ch->s_->onClose);
        c.swap(ch->s_->onLow);
        m.swap(ch->s_->onMessage);
      }
    });
  }

  // Ends a channel at once: nothing more goes out or comes in.
  void Finish(const std::shared_ptr<DataChannel>& ch) {
    std::optional<uint16_t> sid;
    {
      MutexLock cl(ch->s_->mu);
      if (ch->s_->state == DataChannelState::Closed) return;
      ch->s_->state = DataChannelState::Closed;
      ch->s_->queue.clear();
      ch->s_->buffered = 0;
      sid = ch->s_->sid;
    }
    if (sid) {
      MutexLock l(mu);
      auto it = streams.find(*sid);
      if (it != streams.end() && it->second == ch) streams.erase(it);
    }
    if (sid) partial.erase(*sid);
    DeliverClose(ch);
  }

  void HandleNotification(std::string_view data) {
    if (data.size() < 8) return;  // type, flags, length
    sctp_notification n{};
    std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
    switch (n.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        if (data.size() < sizeof(sctp_assoc_change)) return;
        HandleAssocChange(n.sn_assoc_change.sac_state);
        return;
      case SCTP_STREAM_RESET_EVENT: {
        if (data.size() < sizeof(sctp_stream_reset_event)) return;
        const auto& e = n.sn_strreset_event;
        size_t len = std::min<size_t>(e.strreset_length, data.size());
        size_t count = (len - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
        std::vector<uint16_t> sids(count);
        std::memcpy(sids.data(), data.data() + sizeof(sctp_stream_reset_event), count * sizeof(uint16_t));
        HandleStreamReset(e.strreset_flags, sids);
        return;
      }
      default:
        return;
    }
  }

  void HandleAssocChange(uint16_t state) {
    switch (state) {
      case SCTP_COMM_UP: {
        nw::log::Debugf("SCTP association up");
        std::vector<std::shared_ptr<DataChannel>> failed;
        {
          MutexLock l(mu);
          up = true;
          for (auto& ch : waiting) {
            bool closing;
            {
              MutexLock cl(ch->s_->mu);
              closing = ch->s_->state != DataChannelState::Connecting;
            }
            if (closing || !Assign(ch)) failed.push_back(ch);
          }
          waiting.clear();
        }
        for (auto& ch : failed) Finish(ch);
        return;
      }
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        nw::log::Debugf("SCTP association ended (%d)", state);
        FinishAll();
        return;
      default:
        return;
    }
  }

  void HandleStreamReset(uint16_t flags, const std::vector<uint16_t>& sids) {
    std::vector<std::shared_ptr<DataChannel>> touched;
    {
      MutexLock l(mu);
      if (sids.empty()) {
        for (auto& [_, ch] : streams) touched.push_back(ch);
      } else {
        for (auto sid : sids) {
          auto it = streams.find(sid);
          if (it != streams.end()) touched.push_back(it->second);
        }
      }
    }
    bool failed = flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
    for (auto& ch : touched) {
      if (failed || (flags & SCTP_STREAM_RESET_OUTGOING_SSN)) {
        // Ours is reset (or cannot be): the channel has ended on this side.
        bool ours;
        {
          MutexLock cl(ch->s_->mu);
          ours = ch->s_->resetRequested;
        }
        if (ours || failed) Finish(ch);
        continue;
      }
      if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        // The peer closed: reset ours as well; what we had queued goes.
        MutexLock cl(ch->s_->mu);
        if (ch->s_->state == DataChannelState::Closed) continue;
        ch->s_->state = DataChannelState::Closing;
        std::erase_if(ch->s_->queue, [](const Outgoing& o) { return o.counted; });
        ch->s_->buffered = 0;
      }
    }
    Flush();
  }

  void FinishAll() {
    std::vector<std::shared_ptr<DataChannel>> all;
    {
      MutexLock l(mu);
      for (auto& [_, ch] : streams) all.push_back(ch);
      for (auto& ch : waiting) all.push_back(ch);
      waiting.clear();
      up = false;
    }
    for (auto& ch : all) Finish(ch);
  }

  // Pushes the channels' queues into SCTP until it takes no more, and
  // resets the streams of channels that are closing once their queue is out.
  void Flush() {
    if (!sock) return;
    std::vector<std::shared_ptr<DataChannel>> chans;
    {
      MutexLock l(mu);
      if (!up) return;
      for (auto& [_, ch] : streams) chans.push_back(ch);
    }
    bool full = false;
    // Rounds of a few messages per channel, so that one busy channel does
    // not hold back the others.
    for (bool more = true; more && !full;) {
      more = false;
      for (auto& ch : chans) {
        for (int i = 0; i < 4 && !full; i++) {
          auto r = SendOne(ch);
          if (r == Sent::Full) full = true;
          if (r != Sent::Yes) break;
          more = true;
        }
      }
    }
    for (auto& ch : chans) MaybeReset(ch);
  }

  enum class Sent { Yes, Empty, Full };

  Sent SendOne(const std::shared_ptr<DataChannel>& ch) {
    Outgoing o;
    uint16_t sid;
    bool unordered;
    ChannelType type;
    uint32_t reliability;
    {
      MutexLock cl(ch->s_->mu);
      if (ch->s_->queue.empty() || !ch->s_->sid || ch->s_->state == DataChannelState::Closed) return Sent::Empty;
      o = std::move(ch->s_->queue.front());
      ch->s_->queue.pop_front();
      sid = *ch->s_->sid;
      unordered = ch->s_->unordered;
      type = ch->s_->type;
      reliability = ch->s_->reliability;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    spa.sendv_sndinfo.snd_ppid = htonl(o.ppid);
    if (unordered && o.ppid != kPPIDControl) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (type != ChannelType::Reliable && o.ppid != kPPIDControl) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = type == ChannelType::PartialReliableRexmit ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = reliability;
    }
    // An empty message goes as one zero byte with the "empty" identifier.
    static const char kZero = 0;
    const void* p = o.data.empty() ? &kZero : o.data.data();
    size_t n = o.data.empty() ? 1 : o.data.size();
    ssize_t r = usrsctp_sendv(sock, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (r < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) {
        MutexLock cl(ch->s_->mu);
        if (ch->s_->state != DataChannelState::Closed) ch->s_->queue.push_front(std::move(o));
        return Sent::Full;
      }
      nw::log::Warnf("data channel message on stream %d not sent: %s", sid, std::strerror(errno));
    }
    std::function<void()> low;
    {
      MutexLock cl(ch->s_->mu);
      if (o.counted && ch->s_->state != DataChannelState::Closed) {
        uint64_t before = ch->s_->buffered;
        ch->s_->buffered -= std::min<uint64_t>(before, o.data.size());
        if (before > ch->s_->threshold && ch->s_->buffered <= ch->s_->threshold) low = ch->s_->onLow;
      }
    }
    if (low) low();
    return Sent::Yes;
  }

  void MaybeReset(const std::shared_ptr<DataChannel>& ch) {
    uint16_t sid;
    {
      MutexLock cl(ch->s_->mu);
      if (ch->s_->state != DataChannelState::Closing || ch->s_->resetRequested || !ch->s_->queue.empty() ||
          !ch->s_->sid)
        return;
      sid = *ch->s_->sid;
    }
    std::vector<char> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    std::memcpy(buf.data() + sizeof(sctp_reset_streams), &sid, sizeof sid);
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size())) !=
        0) {
      if (errno == EALREADY || errno == EBUSY || errno == EAGAIN) return;  // one at a time: again after the next event
      nw::log::Debugf("stream %d not reset: %s", sid, std::strerror(errno));
      Finish(ch);
      return;
    }
    MutexLock cl(ch->s_->mu);
    ch->s_->resetRequested = true;
  }

  // usrsctp's callbacks run under its locks: on the strand that called it
  // the packet goes out (that call holds the transport), anything else only
  // waits in the outbox, with no lookup and no reference taken.
  static int OnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    auto id = reinterpret_cast<uintptr_t>(addr);
    SetSCTPChecksum(static_cast<char*>(buffer), length);
    std::string_view packet(static_cast<const char*>(buffer), length);
    if (tlsCalling && tlsCalling->id == id) {
      if (tlsCalling->options.Output) tlsCalling->options.Output(packet);
      return 0;
    }
    auto& o = Out();
    std::lock_guard l(o.mu);
    if (o.packets.size() < kOutboxLimit) o.packets.emplace_back(id, std::string(packet));
    return 0;
  }

  static void OnUpcall(struct socket*, void* arg, int) {
    auto id = reinterpret_cast<uintptr_t>(arg);
    if (tlsCalling && tlsCalling->id == id) {
      tlsCalling->RequestService();  // that call holds the transport: not its last reference
      return;
    }
    auto& o = Out();
    std::lock_guard l(o.mu);
    if (o.wakes.size() < kOutboxLimit) o.wakes.push_back(id);
  }

  // Hands what waits in the outbox to the transports' strands; outside
  // usrsctp.
  static void DeliverOutbox() {
    decltype(Outbox::packets) packets;
    decltype(Outbox::wakes) wakes;
    {
      auto& o = Out();
      std::lock_guard l(o.mu);
      packets.swap(o.packets);
      wakes.swap(o.wakes);
    }
    for (auto& [id, packet] : packets)
      if (auto t = Lookup(reinterpret_cast<void*>(id))) t->impl_->Post(std::move(packet));
    for (auto id : wakes)
      if (auto t = Lookup(reinterpret_cast<void*>(id))) t->impl_->RequestService();
  }

  void CloseSocket() {
    if (!sock) return;
    linger lg{1, 0};  // close aborts the association
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    usrsctp_set_upcall(sock, nullptr, nullptr);
    usrsctp_close(sock);
    sock = nullptr;
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
  }
};

// ---------------------------------------------------------------------------

SCTPTransport::SCTPTransport(SCTPOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

std::shared_ptr<SCTPTransport> SCTPTransport::New(SCTPOptions options) {
  InitOnce(&Impl::OnOutput);
  auto t = std::shared_ptr<SCTPTransport>(new SCTPTransport(std::move(options)));
  t->impl_->self = t;
  auto& r = Reg();
  std::lock_guard l(r.mu);
  t->impl_->id = r.next++;
  r.live[t->impl_->id] = t;
  return t;
}

SCTPTransport::~SCTPTransport() {
  {
    Impl::Calling c(impl_.get());
    impl_->CloseSocket();
  }
  auto& r = Reg();
  std::lock_guard l(r.mu);
  r.live.erase(impl_->id);
}

Result<std::shared_ptr<DataChannel>> SCTPTransport::CreateDataChannel(const std::string& label,
                                                                     const std::string& protocol) {
  if (label.size() > 0xffff || protocol.size() > 0xffff) return Err("data channel label or protocol is too long");
  auto ch = std::shared_ptr<DataChannel>(new DataChannel(impl_->self, label, protocol));
  bool wake = false;
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Err("peer connection is closed");
    if (impl_->up) {
      if (!impl_->Assign(ch)) return Err("no free stream for data channel %q", label);
      wake = true;
    } else {
      impl_->waiting.push_back(ch);
    }
  }
  if (wake) impl_->RequestService();
  return ch;
}

void SCTPTransport::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) {
  MutexLock l(impl_->mu);
  if (!impl_->closed) impl_->onDataChannel.swap(f);
}

Result<void> SCTPTransport::Start(const SCTPStartOptions& o) {
  auto& i = *impl_;
  {
    MutexLock l(i.mu);
    if (i.closed) return Err("SCTP transport is closed");
    if (i.started) return Err("SCTP transport is started already");
    i.started = true;
    i.client = o.DTLSClient;
    i.nextStream = o.DTLSClient ? 0 : 1;
  }
  uint64_t max = o.RemoteMaxMessageSize.value_or(kDefaultRemoteMaxMessage);
  if (max == 0 || max > kMaxSendMessageSize) max = kMaxSendMessageSize;
  i.maxSend = max;

  void* addr = reinterpret_cast<void*>(i.id);
  Impl::Calling calling(&i);
  usrsctp_register_address(addr);
  i.sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!i.sock) {
    usrsctp_deregister_address(addr);
    return Err("failed to create SCTP socket: %s", std::strerror(errno));
  }
  auto fail = [&](const char* what) -> Result<void> {
    std::string why = std::strerror(errno);
    i.CloseSocket();
    return Err("failed to set up SCTP (%s): %s", what, why);
  };
  usrsctp_set_upcall(i.sock, &Impl::OnUpcall, addr);
  if (usrsctp_set_non_blocking(i.sock, 1) != 0) return fail("non-blocking");
  int on = 1;
  if (usrsctp_setsockopt(i.sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) != 0) return fail("rcvinfo");
  if (usrsctp_setsockopt(i.sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) != 0) return fail("nodelay");
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  if (usrsctp_setsockopt(i.sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) != 0)
    return fail("stream reset");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (usrsctp_setsockopt(i.sock, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) != 0) return fail("events");
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  if (usrsctp_setsockopt(i.sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) != 0) return fail("streams");
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  // The stack leaves the packet's common header out of the path MTU of a
  // connection address.
  pp.spp_pathmtu = (std::clamp<uint32_t>(o.MTU, kMinMTU, 0xffff) - kCommonHeader) & ~3u;
  if (usrsctp_setsockopt(i.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) != 0) return fail("mtu");

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(o.LocalPort);
  local.sconn_addr = addr;
  if (usrsctp_bind(i.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  sockaddr_conn remote = local;
  remote.sconn_port = htons(o.RemotePort);
  if (usrsctp_connect(i.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return fail("connect");
  return {};
}

void SCTPTransport::HandlePacket(std::string_view packet) {
  if (!impl_->sock || packet.empty()) return;
  // The stack takes the checksum as checked (it is ours, see InitOnce): a
  // packet whose checksum is wrong goes, as the stack would drop it.
  if (!SCTPChecksumValid(packet)) return;
  {
    Impl::Calling c(impl_.get());
    usrsctp_conninput(reinterpret_cast<void*>(impl_->id), packet.data(), packet.size(), 0);
  }
  // Reading and refilling once for all the packets the strand has at hand
  // (a batch of acknowledgements), not once per packet.
  impl_->RequestService();
}

void SCTPTransport::Close() {
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->FinishAll();
  {
    Impl::Calling c(impl_.get());
    impl_->CloseSocket();
  }
  std::function<void(std::shared_ptr<DataChannel>)> f;
  {
    MutexLock l(impl_->mu);
    f.swap(impl_->onDataChannel);
  }
  // The event strand ends after the closing events it holds.
  auto events = impl_->options.Events;
  (void)events->Post([events](const Context&) { events->Close(); });
}

bool SCTPTransport::Up() const {
  MutexLock l(impl_->mu);
  return impl_->up;
}

uint64_t SCTPTransport::MaxMessageSize() const { return impl_->maxSend.load(); }

void SCTPTransport::HandleTimers() {
  // One caller at a time runs usrsctp's timers (they are the process's);
  // another engine's tick that finds them running skips, and its time is
  // counted by the next. Nobody waits here.
  if (!initialised.load(std::memory_order_acquire)) return;
  static std::mutex mu;
  static auto last = std::chrono::steady_clock::now();
  {
    std::unique_lock l(mu, std::try_to_lock);
    if (!l) return;
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms > 0) {
      last += std::chrono::milliseconds(ms);
      usrsctp_handle_timers(static_cast<uint32_t>(ms));
    }
  }
  Impl::DeliverOutbox();
}

// ---------------------------------------------------------------------------

DataChannel::DataChannel(std::weak_ptr<SCTPTransport> t, std::string label, std::string protocol)
    : transport_(std::move(t)), label_(std::move(label)), protocol_(std::move(protocol)),
      s_(std::make_unique<State>()) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::ID() const {
  MutexLock l(s_->mu);
  return s_->sid;
}

DataChannelState DataChannel::ReadyState() const {
  MutexLock l(s_->mu);
  return s_->state;
}

void DataChannel::OnOpen(std::function<void()> f) {
  bool late;
  {
    MutexLock l(s_->mu);
    s_->onOpen.swap(f);
    late = s_->state == DataChannelState::Open && !s_->openDelivered && s_->onOpen;
  }
  // Installed after the channel opened: the open event still comes, in order.
  if (late)
    if (auto t = transport_.lock()) t->impl_->DeliverOpen(shared_from_this());
}

void DataChannel::OnMessage(std::function<void(std::string, bool)> f) {
  MutexLock l(s_->mu);
  s_->onMessage.swap(f);
  s_->held = false;
}

void DataChannel::OnMessageHeld(std::function<void(std::string, bool)> f) {
  MutexLock l(s_->mu);
  s_->onMessage.swap(f);
  s_->held = true;
}

void DataChannel::Release(size_t bytes) {
  if (auto t = transport_.lock()) t->impl_->GiveBack(bytes);
}

void DataChannel::OnClose(std::function<void()> f) {
  MutexLock l(s_->mu);
  s_->onClose.swap(f);
}

void DataChannel::OnBufferedAmountLow(std::function<void()> f) {
  MutexLock l(s_->mu);
  s_->onLow.swap(f);
}

Result<void> DataChannel::Send(std::string_view data) { return Queue(data, false); }
Result<void> DataChannel::SendText(std::string_view text) { return Queue(text, true); }

Result<void> DataChannel::Queue(std::string_view data, bool text) {
  auto t = transport_.lock();
  if (!t) return Err("data channel %q is not open", label_);
  uint64_t max = t->impl_->maxSend.load();
  if (data.size() > max)
    return Err("data channel message of %d bytes is larger than the peer takes (%d)", data.size(), max);
  {
    MutexLock l(s_->mu);
    if (s_->state != DataChannelState::Open)
      return Err("data channel %q is not open (%s)", label_, EnumName(s_->state));
    uint32_t ppid = text ? (data.empty() ? kPPIDTextEmpty : kPPIDText) : (data.empty() ? kPPIDBinaryEmpty : kPPIDBinary);
    s_->queue.push_back({std::string(data), ppid, true});
    s_->buffered += data.size();
  }
  t->impl_->RequestService();
  return {};
}

uint64_t DataChannel::BufferedAmount() const {
  MutexLock l(s_->mu);
  return s_->buffered;
}

uint64_t DataChannel::BufferedAmountLowThreshold() const {
  MutexLock l(s_->mu);
  return s_->threshold;
}

void DataChannel::SetBufferedAmountLowThreshold(uint64_t bytes) {
  MutexLock l(s_->mu);
  s_->threshold = bytes;
}

void DataChannel::Close() {
  auto t = transport_.lock();
  bool finishNow = false;
  {
    MutexLock l(s_->mu);
    switch (s_->state) {
      case DataChannelState::Closing:
      case DataChannelState::Closed: return;
      case DataChannelState::Connecting:
        // Before the association: no stream to reset.
        if (!s_->sid) {
          finishNow = true;
          break;
        }
        s_->state = DataChannelState::Closing;
        break;
      case DataChannelState::Open: s_->state = DataChannelState::Closing; break;
    }
  }
  if (!t) return;
  if (finishNow) {
    auto self = shared_from_this();
    {
      MutexLock l(t->impl_->mu);
      std::erase(t->impl_->waiting, self);
    }
    // The strand's bookkeeping (streams, partial messages) is its own.
    auto weak = t->impl_->self;
    (void)t->impl_->options.Net->Post([weak, self](const Context&) {
      if (auto tt = weak.lock()) tt->impl_->Finish(self);
    });
    return;
  }
  t->impl_->RequestService();
}

}  // namespace nw::webrtc
