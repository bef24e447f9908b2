#include "cloudlink/nwdiscovery/announcer.hpp"

#include <random>
#include <unordered_map>

#include "api/middleware/middleware.hpp"
#include "host/installation/installation.hpp"
#include "host/network/discovery_socket.hpp"
#include "host/network/network.hpp"
#include "http/gzip.hpp"
#include "http/router.hpp"
#include "inventory/discovery/listener.hpp"
#include "log/log.hpp"

namespace nw::nwdiscovery {

using namespace std::chrono_literals;

namespace {

constexpr Nanos kFirstAnnouncement = 3s;
constexpr Nanos kAnnouncementPeriod = 60s;
constexpr int kCopies = 3;
constexpr Nanos kCopyPause = 300ms;
constexpr Nanos kBurstStep = 3s;
constexpr Nanos kBurstLength = 10s;
constexpr Nanos kSiteChangeQuiet = 20s;
constexpr Nanos kListenerStart = 2s;
constexpr Nanos kListenCycle = 60s;
constexpr Nanos kRequesterQuiet = 5s;
constexpr Nanos kRestartDelay = 300s;
// Requesters remembered within one cycle: a flood from ever new source
// addresses costs at most this much memory; beyond it a requester is
// answered as the request bucket allows, without an entry.
constexpr size_t kMaxRequesters = 4096;

Nanos RandomAnswerDelay() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 299)(gen));
}

}  // namespace

// What the timers, the send pool and the server share with the handler.
// Timers hold it weakly: once the handler has stopped they find nothing to
// do.
struct ServerHandler::Core : std::enable_shared_from_this<ServerHandler::Core> {
  Core(int httpPort, const Options& o)
      : time(o.Time),
        multicastPort(o.MulticastPort),
        httpPort(httpPort),
        transmit(o.Transmit),
        answerDelay(o.AnswerDelay ? o.AnswerDelay : RandomAnswerDelay),
        requestLimiter(1.0, 50, o.Time),
        announcementLimiter(0.2, 3, o.Time) {
  }

  std::string Packet() {
    AnnounceInfoProvider p;
    {
      std::lock_guard l(lock);
      p = provider;
    }
    // Called outside the lock: a provider reads the database.
    AnnounceInfo info = p ? p() : AnnounceInfo{};
    return EncodeAnnouncePacket(info, httpPort, time->Now());
  }

  // Builds and sends one announcement on the pool; to the group only while
  // the announcement bucket has a token (otherwise it is dropped).
  void Send(const std::string& host, int port) {
    if (host == kMulticastAddress && !announcementLimiter.Allow()) return;
    auto sent = pool.TrySubmit([this, host, port](const Context& ctx) {
      if (transmit)
        transmit(ctx, host, port, Packet());
      else
        Transmit(host, port, Packet());
    });
    if (!sent) nw::log::Debugf("announcement to %s:%d dropped: %v", host, port, sent.error());
  }

  // One announcement on a socket of its own: the packet written three
  // times, 300 ms apart. The pauses are timers, so a worker is busy only
  // for the writes, however many answers go out at once.
  struct Transmission {
    std::shared_ptr<network::DiscoverySocket> socket;
    std::string host;
    int port = 0;
    std::string packet;
    int written = 0;
  };

  void Transmit(const std::string& host, int port, std::string packet) {
    auto socket = network::DiscoverySocket::NewDiscoverySocket(kMulticastAddress, "", 0);
    if (!socket) {
      nw::log::Warnf("Could not open socket: %s, %s", kMulticastAddress, socket.error());
      return;
    }
    auto t = std::make_shared<Transmission>(
        Transmission{std::shared_ptr<network::DiscoverySocket>(std::move(*socket)), host, port, std::move(packet)});
    WriteCopy(t);
  }

  void WriteCopy(const std::shared_ptr<Transmission>& t) {
    // Lost copies are what the repetition is for: failures are ignored.
    (void)t->socket->Write(t->host, t->port, t->packet);
    if (++t->written == kCopies) {
      (void)t->socket->Close();
      return;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    time->AfterFunc(kCopyPause, [weak, t] {
      auto c = weak.lock();
      if (!c || c->Stopped()) return (void)t->socket->Close();
      if (!c->pool.TrySubmit([c = c.get(), t](const Context&) { c->WriteCopy(t); })) (void)t->socket->Close();
    });
  }

  bool Stopped() {
    std::lock_guard l(mu);
    return stopped;
  }

  static void Burst(const std::shared_ptr<Core>& c) {
    SteadyTime start = c->time->Steady();
    c->Send(kMulticastAddress, c->multicastPort);
    NextBurstStep(c, start);
  }

  static void NextBurstStep(const std::shared_ptr<Core>& c, SteadyTime start) {
    std::weak_ptr<Core> weak = c;
    c->time->AfterFunc(kBurstStep, [weak, start] {
      auto c = weak.lock();
      if (!c || c->Stopped() || c->time->Since(start) > kBurstLength) return;
      c->Send(kMulticastAddress, c->multicastPort);
      NextBurstStep(c, start);
    });
  }

  // Answers a requester after a short random pause, so that the nodewards
  // of one LAN do not all answer at once.
  static void Answer(const std::shared_ptr<Core>& c, const std::string& sender) {
    std::weak_ptr<Core> weak = c;
    c->time->AfterFunc(c->answerDelay(), [weak, sender] {
      auto c = weak.lock();
      if (!c || c->Stopped()) return;
      c->Send(kMulticastAddress, c->multicastPort);
      auto [host, port] = network::ParseAddressHostAndPort(sender);
      c->Send(host, port);
    });
  }

  const TimeSourcePtr time;
  const int multicastPort;
  const int httpPort;
  TransmitFunc transmit;
  const std::function<Nanos()> answerDelay;
  ratelimit::TokenBucket requestLimiter;
  ratelimit::TokenBucket announcementLimiter;
  std::mutex lock;  // provider
  AnnounceInfoProvider provider;
  WorkerPool pool{{.Name = "announce", .Workers = 8, .QueueCapacity = 256}};
  std::mutex mu;  // stopped
  bool stopped = false;
};

std::shared_ptr<ServerHandler> ServerHandler::NewServerHandler(int httpPort, int kelPort,
                                                               eventsource::EventStream siteStream, Options options) {
  return std::shared_ptr<ServerHandler>(new ServerHandler(httpPort, kelPort, std::move(siteStream), std::move(options)));
}

ServerHandler::ServerHandler(int httpPort, int kelPort, eventsource::EventStream siteStream, Options options)
    : kelPort_(kelPort), core_(std::make_shared<Core>(httpPort, options)), siteStream_(std::move(siteStream)) {
  nw::log::Debugf("Start discovery http server on port %d...", httpPort);
  http::Router r;
  // Only the coding's own type is listed as compressible, so the JSON
  // answer always goes out as it is.
  r.Use(http::Gzip({.Level = 5, .ContentTypes = {"gzip"}}));
  r.Use(apimiddleware::Cors());
  r.Use(apimiddleware::Options());
  r.Mount("/discovery", [core = core_.get()](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(core->Packet());
  });
  // The server layer's time-outs and connection cap hold here as on every
  // listener; one loop is plenty for one small answer.
  http::ServerOptions so;
  so.IoThreads = 1;
  so.MaxThreads = 4;
  httpServer_ = std::make_unique<http::Server>(r.AsHandler(), so);
  restart_ = options.Restart ? options.Restart : [] { installation::MustRestartService(); };
  std::tie(life_, endLife_) = WithCancel(Context::Background());
  httpHost_ = options.HTTPHost;
  // The senders serve bursts asked for before StartAnnouncing too; a pool
  // that cannot start leaves every send dropped, and says so.
  if (auto r = core_->pool.Start(Context::Background()); !r)
    nw::log::Errorf("failed to start the announcement senders: %v", r.error());
}

ServerHandler::~ServerHandler() { (void)Stop(); }

void ServerHandler::SetAnnounceInfoProvider(AnnounceInfoProvider provider) {
  std::lock_guard l(core_->lock);
  core_->provider = std::move(provider);
}

std::string ServerHandler::AnnouncePacket() { return core_->Packet(); }

int ServerHandler::HTTPPort() const { return core_->httpPort; }

Result<void> ServerHandler::StartAnnouncing(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (started_ || stopped_) return {};
    started_ = true;
  }
  nw::log::Debugf("Start announcing on %v", network::LocalAddresses());
  if (auto r = group_.Go(ctx, "announce", [this](const Context& c) {
        if (!core_->time->Sleep(c, kFirstAnnouncement)) return;
        do core_->Send(kMulticastAddress, core_->multicastPort);
        while (core_->time->Sleep(c, kAnnouncementPeriod));
      });
      !r)
    return r;
  if (auto r = group_.Go(ctx, "announce-listen", [this](const Context& c) { Listen(c); }); !r) return r;
  SteadyTime start = core_->time->Steady();
  if (auto r = group_.Go(ctx, "announce-site", [this, start](const Context& c) { MonitorSite(c, start); }); !r)
    return r;
  ServeHTTP(ctx);
  return {};
}

void ServerHandler::StartBurstAnnouncing() {
  {
    std::lock_guard l(core_->mu);
    if (core_->stopped) return;
  }
  Core::Burst(core_);
}

void ServerHandler::MonitorSite(const Context& ctx, SteadyTime start) {
  while (siteStream_.WaitNext(ctx)) {
    // Changes right after the start are the start's own writes.
    if (core_->time->Since(start) > kSiteChangeQuiet) StartBurstAnnouncing();
    siteChanges_.fetch_add(1);
  }
}

void ServerHandler::Listen(const Context& ctx) {
  TimeSource& time = *core_->time;
  if (!time.Sleep(ctx, kListenerStart)) return;
  // A cycle that ends early (no socket, a read failure) is followed by the
  // next at most about once a minute.
  ratelimit::TokenBucket cycleLimiter(1.0 / 60, 1, core_->time);
  while (!ctx.Done()) {
    // Several sockets of the machine share the group's port.
    auto socket = network::DiscoverySocket::NewDiscoverySocket(kMulticastAddress, "", core_->multicastPort);
    auto [cycle, end] = WithTimeoutOn(ctx, kListenCycle, time);
    if (socket)
      ListenCycle(cycle, std::move(*socket));
    else
      nw::log::Warnf("Could not open socket: %s", socket.error());
    if (!cycleLimiter.Allow()) {
      auto wait = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>((1 - cycleLimiter.Tokens()) * 60));
      time.Sleep(cycle, wait);
      (void)cycleLimiter.Allow();
    }
    end();
  }
}

void ServerHandler::ListenCycle(const Context& cycle, std::shared_ptr<network::DiscoverySocket> socket) {
  std::unordered_map<std::string, SteadyTime> answered;
  TimeSource& time = *core_->time;
  discovery::ReceiveUntilDone(cycle, socket, kReadBufferSize, [&](std::string_view data, const std::string& sender) {
    // Announcements, the own ones among them, come back through the group.
    if (!IsDiscoverRequest(data)) return true;
    SteadyTime now = time.Steady();
    if (auto it = answered.find(sender); it != answered.end()) {
      if (now - it->second < kRequesterQuiet) return true;
      it->second = now;
    } else {
      if (answered.size() >= kMaxRequesters)
        std::erase_if(answered, [&](const auto& e) { return now - e.second >= kRequesterQuiet; });
      if (answered.size() < kMaxRequesters) answered.emplace(sender, now);
    }
    if (core_->requestLimiter.Allow()) Core::Answer(core_, sender);
    return true;
  });
}

void ServerHandler::ServeHTTP(const Context& ctx) {
  int port = core_->httpPort;
  auto fail = [this, port](const Error& err) {
    nw::log::Errorf("Failed to start discovery http server %d restart in (%s), err: %v", port, kRestartDelay, err);
    // On the handler's own life, not the caller's: Stop ends the wait
    // even when the failure comes while it stops.
    (void)group_.Go(life_, "announce-restart", [this](const Context& c) {
      if (core_->time->Sleep(c, kRestartDelay)) restart_();
    });
  };
  auto l = http::Listener::Listen(httpHost_, static_cast<uint16_t>(port));
  if (!l) {
    fail(l.error());
    return;
  }
  if (auto r = httpServer_->Serve(std::move(*l)); !r) {
    fail(r.error());
    return;
  }
  (void)group_.Go(ctx, "announce-http", [this, port, fail](const Context&) {
    auto ended = httpServer_->Wait();
    if (!ended && !Is(ended.error(), http::ErrServerClosed)) fail(ended.error());
    nw::log::Debugf("Closed discovery http server on port %d", port);
  });
}

Result<void> ServerHandler::Stop(Nanos bound) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  {
    std::lock_guard l(core_->mu);
    core_->stopped = true;
  }
  endLife_();
  if (httpServer_)
    (void)httpServer_->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Nanos>(bound, 1s)));
  auto r = group_.Stop(bound);
  (void)core_->pool.Stop(bound);
  return r;
}

}  // namespace nw::nwdiscovery
