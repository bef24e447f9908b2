#include "remote/webrtcproxy/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>
#include <vector>

#include "http/url.hpp"
#include "remote/signaling/log.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::webrtcproxy {

namespace log = signaling::log;

namespace {

class ChannelAdapter : public DataChannelSendCloseBuffer {
 public:
  explicit ChannelAdapter(std::shared_ptr<webrtc::DataChannel> dc) : dc_(std::move(dc)) {}
  uint64_t BufferedAmount() const override { return dc_->BufferedAmount(); }
  void Close() override { dc_->Close(); }
  Result<void> Send(std::string_view data) override { return dc_->Send(data); }
  void Release(size_t bytes) override { dc_->Release(bytes); }

 private:
  std::shared_ptr<webrtc::DataChannel> dc_;
};

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

std::shared_ptr<DataChannelSendCloseBuffer> ChannelBuffer(std::shared_ptr<webrtc::DataChannel> dc) {
  return std::make_shared<ChannelAdapter>(std::move(dc));
}

// ---- stream ----

Stream::Stream(std::shared_ptr<DataChannelSendCloseBuffer> dc, std::string label)
    : dc_(std::move(dc)), label_(std::move(label)) {}

Result<size_t> Stream::Read(char* buf, size_t n) {
  size_t k = 0;
  {
    MutexLock l(rmu_);
    rcv_.Wait(rmu_, [&]() NW_REQUIRES(rmu_) { return !queue_.empty() || peerClosed_.load() || IsClosed(); });
    if (IsClosed()) return Unexpected(ErrClosedPipe);
    if (queue_.empty()) return size_t{0};  // the peer's close, after all it sent
    const std::string& front = queue_.front();
    k = std::min(n, front.size() - offset_);
    std::memcpy(buf, front.data() + offset_, k);
    offset_ += k;
    queued_ -= k;
    if (offset_ == front.size()) {
      queue_.pop_front();
      offset_ = 0;
    }
  }
  dc_->Release(k);
  return k;
}

size_t Stream::Queued() {
  MutexLock l(rmu_);
  return queued_;
}

Result<size_t> Stream::Write(std::string_view data) {
  uint64_t buffered = dc_->BufferedAmount();
  bool raised = false;
  {
    MutexLock l(mu_);
    if (waitBuf_.load() == 0 && !IsClosed() && !peerClosed_.load() && buffered > kHighWaterMark) {
      waitBuf_.fetch_add(1);
      gateUp_ = true;
      raised = true;
    }
  }
  if (raised) {
    log::Infof("block");
    // The low event may have come between reading the amount and raising
    // the gate; it would not come again.
    if (dc_->BufferedAmount() <= kLowWaterMark) OnBufferLow();
  }
  {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !gateUp_ || IsClosed() || peerClosed_.load(); });
  }
  if (IsClosed() || peerClosed_.load()) return Unexpected(ErrClosedPipe);
  if (auto r = dc_->Send(data); !r) return Unexpected(r.error());
  return data.size();
}

void Stream::OnBufferLow() {
  int32_t n = waitBuf_.load();
  log::Infof("onbufferlow. isblocked %d", n);
  if (n <= 0) return;
  {
    MutexLock l(mu_);
    gateUp_ = false;
    waitBuf_.store(0);
    cv_.NotifyAll();
  }
  log::Infof("start write again");
}

void Stream::Deliver(std::string data) {
  size_t size = data.size();
  {
    MutexLock l(rmu_);
    if (!IsClosed() && size > 0) {
      queue_.push_back(std::move(data));
      queued_ += size;
      rcv_.NotifyAll();
      return;
    }
  }
  dc_->Release(size);
}

void Stream::WakeWriters() {
  MutexLock l(mu_);
  cv_.NotifyAll();
}

void Stream::PeerClosed() {
  peerClosed_.store(true);
  {
    MutexLock l(rmu_);
    rcv_.NotifyAll();
  }
  WakeWriters();
}

void Stream::Close() {
  if (closed_.exchange(1) > 0) return;
  size_t dropped = 0;
  {
    MutexLock l(rmu_);
    dropped = queued_;
    queue_.clear();
    queued_ = 0;
    offset_ = 0;
    rcv_.NotifyAll();
  }
  dc_->Release(dropped);
  dc_->Close();
  // A write waiting at the gate fails now instead of waiting for a low
  // event that a closed channel never sends.
  WakeWriters();
}

std::shared_ptr<Stream> WrapDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc) {
  const std::string& label = dc->Label();
  log::Debugf("%s wrapping data channel", label);
  auto s = std::make_shared<Stream>(ChannelBuffer(dc), label);
  std::weak_ptr<Stream> weak = s;
  std::weak_ptr<webrtc::DataChannel> weakDC = dc;
  dc->OnOpen([label] { log::Debugf("%s data channel open", label); });
  // Our stack calls the low handler on its network strand, whatever the
  // state of the channel, so it goes in at once.
  dc->OnBufferedAmountLow([weak] {
    if (auto st = weak.lock()) st->OnBufferLow();
  });
  dc->OnMessageHeld([weak, weakDC](std::string data, bool) {
    if (auto st = weak.lock()) return st->Deliver(std::move(data));
    if (auto c = weakDC.lock()) c->Release(data.size());
  });
  // A channel the peer closed ends its pair once the local side has what
  // came before the close, so that its local connection does not wait for
  // the local side to give up.
  dc->OnClose([weak] {
    if (auto st = weak.lock()) st->PeerClosed();
  });
  dc->SetBufferedAmountLowThreshold(kLowWaterMark);
  return s;
}

// ---- joining ----

namespace {

// A reserved place of a pair: given back once, by whoever holds it last,
// also when the proxy's stop drops a task that still held it.
struct Place {
  std::function<void()> release;
  ~Place() {
    if (release) release();
  }
  std::function<void()> Take() { return std::exchange(release, nullptr); }
};

struct Pair {
  std::string label;
  UniqueFd fd;
  std::shared_ptr<Stream> stream;
  std::atomic<int64_t> total{0};
  std::atomic<int> remaining{2};
  Context ctx = Context::Background();
  CancelFunc cancel;
  DoneRegistration reg;
  std::function<void(int64_t)> done;
  // The pair's place, given back at its end (or when the pair goes unended).
  Place place;

  // The session's end may shut the pair from another thread while its last
  // copy closes the socket.
  std::mutex mu;
  bool finished = false;

  void Shut() {
    {
      std::lock_guard l(mu);
      if (finished) return;
      ::shutdown(fd.Get(), SHUT_RDWR);
    }
    stream->Close();
  }
  static void Report(const std::shared_ptr<Pair>& p, int64_t n, const std::optional<Error>& err) {
    p->total.fetch_add(n);
    if (err) log::Warnf("%s err: %s", p->label, *err);
    if (p->remaining.fetch_sub(1) != 1) return;
    p->cancel();
    p->reg.Reset();
    {
      std::lock_guard l(p->mu);
      p->finished = true;
      ::shutdown(p->fd.Get(), SHUT_RDWR);
      p->fd.Reset();
    }
    p->stream->Close();
    auto done = std::move(p->done);
    auto release = p->place.Take();
    if (release) release();
    if (done) done(p->total.load());
  }
};

// From the stream to the local connection: the channel's messages wait in
// the stream meanwhile, so a slow local reader holds back only its own
// channel's sender.
void CopyIn(const std::shared_ptr<Pair>& p) {
  std::vector<char> buf(kCopyBuffer);
  int64_t n = 0;
  std::optional<Error> err;
  for (;;) {
    auto r = p->stream->Read(buf.data(), buf.size());
    if (!r) {
      err = r.error();
      break;
    }
    if (*r == 0) break;
    if (!SendAll(p->fd.Get(), buf.data(), *r)) {
      err = Errorf("write tcp: %s", ErrnoText(errno));
      break;
    }
    n += static_cast<int64_t>(*r);
  }
  ::shutdown(p->fd.Get(), SHUT_RDWR);
  Pair::Report(p, n, err);
}

// From the local connection to the stream, one message per read.
void CopyOut(const std::shared_ptr<Pair>& p) {
  std::vector<char> buf(kCopyBuffer);
  int64_t n = 0;
  std::optional<Error> err;
  for (;;) {
    ssize_t k = ::recv(p->fd.Get(), buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      err = Errorf("read tcp: %s", ErrnoText(errno));
      break;
    }
    if (k == 0) break;
    auto w = p->stream->Write(std::string_view(buf.data(), static_cast<size_t>(k)));
    if (!w) {
      err = w.error();
      break;
    }
    n += k;
  }
  p->stream->Close();
  Pair::Report(p, n, err);
}

// Runs one copy of the pair on a worker. The worker's context ends when the
// proxy stops, which drops the copies still queued: the pair is shut then,
// so that a copy waiting on its stream or socket for the other does not
// hold the stop.
void RunCopy(const Context& worker, const std::shared_ptr<Pair>& p, void (*copy)(const std::shared_ptr<Pair>&)) {
  std::weak_ptr<Pair> weak = p;
  DoneRegistration stop = worker.OnDone([weak] {
    if (auto q = weak.lock()) q->Shut();
  });
  copy(p);
}

}  // namespace

Proxy::Proxy(ProxyOptions o)
    : o_(std::move(o)),
      pool_({.Name = "dcproxy", .Workers = 2 * std::max<size_t>(o_.MaxJoinedChannels, 1),
             .QueueCapacity = 2 * std::max<size_t>(o_.MaxJoinedChannels, 1)}) {
  if (!o_.Dialer) o_.Dialer = signaling::DirectDialer();
  if (o_.MaxJoinedChannels == 0) o_.MaxJoinedChannels = 1;
}

Proxy::~Proxy() { (void)Stop(); }

Result<void> Proxy::Start(const Context& ctx) { return pool_.Start(ctx); }
Result<void> Proxy::Stop(Nanos bound) { return pool_.Stop(bound); }

size_t Proxy::JoinedBy(const std::string& client) {
  MutexLock l(capMu_);
  auto it = perClient_.find(client);
  return it == perClient_.end() ? 0 : it->second;
}

Result<void> Proxy::Reserve(const std::string& client) {
  MutexLock l(capMu_);
  if (joined_.load() >= o_.MaxJoinedChannels) return Err("%d data channels are joined already", o_.MaxJoinedChannels);
  size_t& mine = perClient_[client];
  if (!client.empty() && o_.MaxChannelsPerClient > 0 && mine >= o_.MaxChannelsPerClient) {
    if (mine == 0) perClient_.erase(client);
    return Err("client %s has %d data channels joined already", client, o_.MaxChannelsPerClient);
  }
  ++mine;
  joined_.fetch_add(1);
  return {};
}

void Proxy::Unreserve(const std::string& client) {
  MutexLock l(capMu_);
  auto it = perClient_.find(client);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
  joined_.fetch_sub(1);
}

Result<void> Proxy::JoinConns(const Context& ctx, const std::string& label, UniqueFd local,
                              std::shared_ptr<Stream> remote, std::function<void(int64_t)> done,
                              const std::string& client) {
  if (auto r = Reserve(client); !r) {
    remote->Close();
    return r;
  }
  return Join(ctx, label, std::move(local), std::move(remote), std::move(done), [this, client] { Unreserve(client); },
              nullptr);
}

// With `inPlace` (its worker's context) the caller is a worker of the pool
// already and runs the pair's second copy itself.
Result<void> Proxy::Join(const Context& ctx, const std::string& label, UniqueFd local, std::shared_ptr<Stream> remote,
                         std::function<void(int64_t)> done, std::function<void()> release, const Context* inPlace) {
  log::Debugf("%s joining local and remote conn", label);
  auto p = std::make_shared<Pair>();
  p->label = label;
  p->fd = std::move(local);
  p->stream = std::move(remote);
  p->done = std::move(done);
  p->place.release = std::move(release);
  std::tie(p->ctx, p->cancel) = WithCancel(ctx);
  std::weak_ptr<Pair> weak = p;
  // Either side's end, or the session's, ends both.
  p->reg = p->ctx.OnDone([weak] {
    if (auto q = weak.lock()) q->Shut();
  });
  auto in = pool_.TrySubmit([p](const Context& worker) { RunCopy(worker, p, CopyIn); });
  if (!in) {
    p->Shut();
    Pair::Report(p, 0, std::nullopt);
    Pair::Report(p, 0, in.error());
    return {};
  }
  if (inPlace) {
    RunCopy(*inPlace, p, CopyOut);
    return {};
  }
  if (auto out = pool_.TrySubmit([p](const Context& worker) { RunCopy(worker, p, CopyOut); }); !out) {
    p->Shut();
    Pair::Report(p, 0, out.error());
  }
  return {};
}

Result<void> Proxy::ProxyLocalConn(const Context& ctx, std::shared_ptr<webrtc::DataChannel> dc,
                                   const std::string& address, std::shared_ptr<StatsCollector> stats,
                                   const std::string& client) {
  const std::string label = dc->Label();
  log::Debugf("%s new proxy datachannel, wrapping channel", label);
  auto stream = WrapDataChannel(dc);
  if (ctx.Done()) {
    stream->Close();
    return Err("the session has ended");
  }
  if (auto r = Reserve(client); !r) {
    // The peer sees its channel end rather than wait on it unread.
    stream->Close();
    return r;
  }
  auto place = std::make_shared<Place>();
  place->release = [this, client] { Unreserve(client); };
  // The dial and the copies run on the proxy's workers: the caller is the
  // stack's event strand, which serves other connections too.
  auto task = [this, ctx, dc, stream, address, stats, place, label](const Context& worker) {
    log::Debugf("%s opening local conn", label);
    auto conn = o_.Dialer->Dial("tcp", address);
    if (!conn) {
      log::Warnf("Could not dial, %s", conn.error());
      stream->Close();
      if (auto release = place->Take()) release();
      return;
    }
    if (stats) stats->JoinStarted();
    (void)Join(ctx, label, std::move(*conn), stream,
               [stats, dc](int64_t total) {
                 if (stats) stats->CollectBytes(total);
                 dc->Close();
               },
               place->Take(), &worker);
  };
  if (auto r = pool_.TrySubmit(std::move(task)); !r) {
    stream->Close();
    if (auto release = place->Take()) release();
    return Err("failed to join data channel: %w", r.error());
  }
  return {};
}

Result<void> Proxy::CreateDataChannel(const Context& ctx, const std::string& address, webrtc::PeerConnection& pc,
                                      std::shared_ptr<StatsCollector> stats, const std::string& client) {
  auto label = GetUUID();
  if (!label) return Err("failed to create data channel: %w", label.error());
  log::Debugf("%s new connection, joining local and remote", *label);
  auto dc = pc.CreateDataChannel(*label);
  if (!dc) return Err("failed to create data channel: %w", dc.error());
  // Joined as it opens, on the event strand: its messages come after.
  std::weak_ptr<webrtc::DataChannel> weak = *dc;
  (*dc)->OnOpen([this, ctx, address, stats, client, weak] {
    auto ch = weak.lock();
    if (!ch) return;
    if (auto r = ProxyLocalConn(ctx, ch, address, stats, client); !r)
      log::Warnf("Failed to proxy local addr: %s", r.error());
  });
  return {};
}

std::function<void(std::shared_ptr<webrtc::DataChannel>)> Proxy::GenDataChannelProxyCb(
    const Context& ctx, const std::string& address, std::shared_ptr<StatsCollector> stats,
    const std::string& client) {
  return [this, ctx, address, stats, client](std::shared_ptr<webrtc::DataChannel> dc) {
    if (auto r = ProxyLocalConn(ctx, std::move(dc), address, stats, client); !r)
      log::Warnf("Failed to proxy local addr: %s", r.error());
  };
}

Result<std::string> GetUUID() {
  unsigned char b[16];
  bool ok = false;
  for (int i = 0; i < 10 && !ok; i++) ok = RAND_bytes(b, sizeof b) == 1;
  if (!ok) return Err("failed to generate unique id: %w", Error("the random source failed"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// ---- peer connection ----

Result<std::shared_ptr<webrtc::PeerConnection>> NewPeerConnection(webrtc::Engine& engine,
                                                                  const std::string& networkProxy,
                                                                  webrtc::Configuration config) {
  if (!networkProxy.empty()) {
    log::Debugf("Dial through http_proxy: %s", RedactURL(networkProxy));
    std::string text = networkProxy;
    if (text.size() >= 2 && text.starts_with("//")) text = "http:" + text;
    auto u = http::ParseURL(text);
    if (!u) return Err("can't parse http proxy url: %s, error: %w", RedactURL(text), u.error());
    // The dialer only checks the URL here: the stack makes the CONNECT
    // itself, with the URL's user information as proxy credentials.
    if (auto d = signaling::NewDialer(text, signaling::DirectDialer()); !d)
      return Err("can't create proxy dialer: %w", d.error());
    config.HTTPProxy = text;
  }
  return engine.NewPeerConnection(config);
}

Result<Offerer> NewOfferer(webrtc::Engine& engine,
                           std::function<void(std::optional<webrtc::ICECandidateInit>)> onCandidate,
                           const std::string& networkProxy, const webrtc::Configuration& config) {
  auto pc = NewPeerConnection(engine, networkProxy, config);
  if (!pc) return Err("failed to create peer connection: %w", pc.error());
  auto& c = *pc;
  // Never joined; it puts the data section into the offer.
  (void)c->CreateDataChannel("first");
  c->OnICEConnectionStateChange(
      [](webrtc::ICEConnectionState s) { log::Debugf("ICE Connection State has changed: %s", webrtc::EnumName(s)); });
  c->OnICECandidate(std::move(onCandidate));
  auto offer = c->CreateOffer();
  if (!offer) {
    c->Close();
    return Err("failed to create offer: %w", offer.error());
  }
  if (auto r = c->SetLocalDescription(*offer); !r) {
    c->Close();
    return Err("failed to set local description: %w", r.error());
  }
  return Offerer{c, *offer};
}

// ---- candidates ----

Result<bool> IsLocalLinkAddr(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return b[0] == 169 && b[1] == 254;
  }
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return b[12] == 169 && b[13] == 254;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }
  return Err("unable to parse address %s", address);
}

std::string MarshalICECandidate(const webrtc::ICECandidateInit& c, const std::string& sessionID) {
  nlohmann::ordered_json j;
  j["sessionId"] = sessionID;
  std::string text = c.Candidate.starts_with("candidate:") ? c.Candidate : "candidate:" + c.Candidate;
  j["candidate"] = {{"candidate", text}, {"sdpMLineIndex", 0}, {"sdpMid", ""}};
  return j.dump();
}

namespace {

struct Attempt : std::enable_shared_from_this<Attempt> {
  TimeSourcePtr clock;
  Context ctx = Context::Background();
  webrtc::ICECandidateInit candidate;
  ReadinessCheck ready;
  std::function<void(Result<void>)> done;
  Runner run;
  SteadyTime start;

  void Arm() {
    auto self = shared_from_this();
    clock->AfterFunc(kCandidatePoll, [self] { self->Poll(); });
  }
  void Poll() {
    if (ctx.Done()) return Finish({});
    auto [pc, ok] = ready();
    if (ok && pc) {
      if (!run) return Finish(pc->AddICECandidate(candidate));
      auto self = shared_from_this();
      if (!run([self, pc] { self->Finish(pc->AddICECandidate(self->candidate)); }))
        Finish(Err("failed to add ice candidate: no worker took it"));
      return;
    }
    if (clock->Since(start) >= kCandidateGiveUp) return Finish(Err("gave up adding ice candidate"));
    Arm();
  }
  void Finish(Result<void> r) {
    auto d = std::move(done);
    if (d) d(std::move(r));
  }
};

}  // namespace

void TryAddRemoteICECandidate(TimeSourcePtr clock, const Context& ctx, webrtc::ICECandidateInit candidate,
                              ReadinessCheck ready, std::function<void(Result<void>)> done, Runner run) {
  auto a = std::make_shared<Attempt>();
  a->run = std::move(run);
  a->clock = clock ? std::move(clock) : SystemTime();
  a->ctx = ctx;
  a->candidate = std::move(candidate);
  a->ready = std::move(ready);
  a->done = std::move(done);
  a->start = a->clock->Steady();
  a->Arm();
}

}  // namespace nw::webrtcproxy
