#include "webrtc/peerconnection.hpp"

#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/random.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/group.hpp"
#include "util/strand.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"
#include "webrtc/dtls.hpp"
#include "webrtc/sctp.hpp"

namespace nw::webrtc {

std::string_view EnumName(SDPType t) { return t == SDPType::Answer ? "answer" : "offer"; }

std::string_view EnumName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "new";
}

std::string_view EnumName(ICEConnectionState s) {
  switch (s) {
    case ICEConnectionState::New: return "new";
    case ICEConnectionState::Checking: return "checking";
    case ICEConnectionState::Connected: return "connected";
    case ICEConnectionState::Completed: return "completed";
    case ICEConnectionState::Disconnected: return "disconnected";
    case ICEConnectionState::Failed: return "failed";
    case ICEConnectionState::Closed: return "closed";
  }
  return "new";
}

// ---------------------------------------------------------------------------
// The engine: one GLib main context and its thread for every ICE agent, and
// the pool that serves the connections' strands.

// How long a stopping engine's ICE thread still runs for the agents that
// are being closed.
constexpr auto kDrainBound = std::chrono::seconds(2);
// Received datagrams a connection's strand has not taken yet; beyond it
// they are dropped (SCTP sends them again).
constexpr size_t kInboxBytes = 4 << 20;
// Datagrams held either way while ICE or DTLS is not ready for them.
constexpr size_t kHeldDatagrams = 16;
// Buffers asked for the selected pair's socket, either way.
constexpr int kUDPSocketBuffer = 1 << 20;

struct EngineCore : std::enable_shared_from_this<EngineCore> {
  explicit EngineCore(EngineOptions o)
      : options(std::move(o)),
        pool({.Name = "webrtc", .Workers = std::max<size_t>(1, options.Workers),
              .QueueCapacity = 2 * options.MaxConnections + 64}),
        resolver({.Name = "webrtc-resolve", .Workers = 2, .QueueCapacity = 64}) {
    if (!options.Time) options.Time = SystemTime();
    mainContext = g_main_context_new();
    loop = g_main_loop_new(mainContext, FALSE);
  }
  ~EngineCore() {
    g_main_loop_unref(loop);
    g_main_context_unref(mainContext);
  }

  // Runs `f` on the ICE thread, at once when called there. False when the
  // engine does not run.
  bool Invoke(std::function<void()> f) {
    if (g_main_context_is_owner(mainContext)) {
      f();
      return true;
    }
    if (!running.load()) return false;
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        mainContext, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  // Runs `f` on the ICE thread and waits for it. The ICE thread itself never
  // waits for anything of a connection, so this cannot deadlock.
  template <class T>
  Result<T> Call(std::function<Result<T>()> f) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto fut = done->get_future();
    if (!Invoke([f = std::move(f), done] { done->set_value(f()); })) return Err("webrtc engine is not running");
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Err("webrtc engine did not answer in time");
    return fut.get();
  }

  EngineOptions options;
  WorkerPool pool;
  // Name lookups of servers and proxies, so that a caller waits for them
  // within its bound and never inside the system resolver's own retries.
  WorkerPool resolver;
  GMainContext* mainContext;
  GMainLoop* loop;
  std::atomic<bool> running{false};
  // Agents torn down whose close has not finished (ICE thread only).
  std::atomic<size_t> closingAgents{0};
  Group group;

  mutable Mutex mu;
  std::vector<std::weak_ptr<PeerConnection::Impl>> connections NW_GUARDED_BY(mu);
};

// ---------------------------------------------------------------------------

namespace {

// The interval between two connectivity checks of an agent (ICE's Ta).
constexpr unsigned kCheckPacingMs = 5;

// Candidate types and transports between libnice and our records.
CandidateType TypeOf(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateType::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::Srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::Prflx;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relay;
  }
  return CandidateType::Host;
}

NiceCandidateType NiceTypeOf(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return NICE_CANDIDATE_TYPE_HOST;
    case CandidateType::Srflx: return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case CandidateType::Prflx: return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case CandidateType::Relay: return NICE_CANDIDATE_TYPE_RELAYED;
  }
  return NICE_CANDIDATE_TYPE_HOST;
}

std::string AddressText(const NiceAddress& a) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  nice_address_to_string(&a, buf);
  return buf;
}

Candidate FromNice(const NiceCandidate& n) {
  Candidate c;
  c.Foundation = n.foundation;
  if (c.Foundation.empty()) c.Foundation = "0";
  c.Component = n.component_id;
  c.Priority = n.priority;
  c.Address = AddressText(n.addr);
  c.Port = static_cast<uint16_t>(nice_address_get_port(&n.addr));
  c.Type = TypeOf(n.type);
  switch (n.transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP: c.Transport = "udp"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE: c.Transport = "tcp"; c.TCP = TCPType::Active; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE: c.Transport = "tcp"; c.TCP = TCPType::Passive; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO: c.Transport = "tcp"; c.TCP = TCPType::SO; break;
  }
  if (c.Type != CandidateType::Host && nice_address_is_valid(&n.base_addr)) {
    c.RelatedAddress = AddressText(n.base_addr);
    c.RelatedPort = static_cast<uint16_t>(nice_address_get_port(&n.base_addr));
  }
  return c;
}

// Resolves a host name or takes an IP address; the ICE agent takes only
// addresses. Runs on the engine's resolver workers (BoundedResolve).
Result<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (r != 0 || !res) return Err("cannot resolve %q: %s", host, ::gai_strerror(r));
  char buf[INET6_ADDRSTRLEN] = {};
  int g = ::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (g != 0) return Err("cannot resolve %q", host);
  return std::string(buf);
}

std::string RandomICEText(size_t n) {
  static const char* kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  auto bytes = crypto::RandomBytes(n);
  std::string s;
  for (size_t i = 0; i < n; i++) s += kChars[static_cast<unsigned char>(bytes ? (*bytes)[i] : 0) % 64];
  return s;
}

struct Relay {
  std::string ip;
  uint16_t port;
  std::string username, credential;
  NiceRelayType type;
  std::string url;
};

}  // namespace

// ---------------------------------------------------------------------------

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  Impl(std::shared_ptr<EngineCore> e) : engine(std::move(e)) {}

  // Set at creation, then read-only.
  std::shared_ptr<EngineCore> engine;
  std::shared_ptr<Strand> strand;
  std::shared_ptr<Strand> events;  // data-channel events to the caller
  std::shared_ptr<SCTPTransport> sctp;
  NiceAgent* agent = nullptr;  // a reference of our own until the destructor
  guint streamID = 0;
  DTLSCertificate certificate;
  std::string localUfrag, localPwd;
  uint64_t sessionID = 0;

  // The agent's callbacks find the connection through this; it is
  // released on the ICE thread after they have been disconnected.
  struct Link {
    std::weak_ptr<Impl> impl;
  };
  Link* link = nullptr;

  mutable Mutex mu;
  std::optional<SessionDescription> madeOffer NW_GUARDED_BY(mu), madeAnswer NW_GUARDED_BY(mu);
  std::optional<SessionDescription> localDesc NW_GUARDED_BY(mu), remoteDesc NW_GUARDED_BY(mu);
  std::optional<Description> remote NW_GUARDED_BY(mu);
  uint64_t version NW_GUARDED_BY(mu) = 1;
  bool gathering NW_GUARDED_BY(mu) = false;
  bool closed NW_GUARDED_BY(mu) = false;
  size_t remoteCandidates NW_GUARDED_BY(mu) = 0;
  std::function<void(std::optional<ICECandidateInit>)> onCandidate NW_GUARDED_BY(mu);
  std::function<void(PeerConnectionState)> onState NW_GUARDED_BY(mu);
  std::function<void(ICEConnectionState)> onICEState NW_GUARDED_BY(mu);
  PeerConnectionState pcState NW_GUARDED_BY(mu) = PeerConnectionState::New;
  ICEConnectionState iceState NW_GUARDED_BY(mu) = ICEConnectionState::New;
  std::map<std::string, std::string> candidateIDs NW_GUARDED_BY(mu);

  // The strand's own: DTLS and the raw states the public ones derive from.
  std::unique_ptr<DTLSTransport> dtls;
  std::optional<DTLSRole> dtlsRole;
  std::vector<Fingerprint> remoteFingerprints;
  DTLSState dtlsState = DTLSState::New;
  ICEConnectionState ice = ICEConnectionState::New;
  bool everConnected = false;
  bool terminalFailure = false;
  bool closing = false;
  TimerHandle dtlsTimer, checkingTimer, handshakeTimer;
  bool dtlsStarted = false;
  // What DTLS sends before ICE has first found a pair (a server's answer to
  // a hello that came with the first checks) goes once ICE is up, not after
  // the peer's retransmission a second later; what came before the remote
  // description made DTLS is read once it has.
  std::vector<std::string> heldOut, heldIn;

  // Datagrams the ICE thread received for the strand; one task takes all
  // that came meanwhile, so that a busy connection costs one hand-off per
  // batch rather than one per datagram.
  Mutex inboxMu;
  std::vector<std::string> inbox NW_GUARDED_BY(inboxMu);
  size_t inboxBytes NW_GUARDED_BY(inboxMu) = 0;
  bool inboxQueued NW_GUARDED_BY(inboxMu) = false;

  // ---- posting to the strand --------------------------------------------

  template <class F>
  void Post(F f) {
    auto self = shared_from_this();
    (void)strand->Post([self, f = std::move(f)](const Context&) mutable { f(*self); });
  }

  // ---- ICE thread ----------------------------------------------------------

  static void OnNewCandidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    auto impl = static_cast<Link*>(data)->impl.lock();
    if (!impl || c->component_id != 1) return;
    Candidate cand = FromNice(*c);
    impl->Post([cand](Impl& i) { i.DeliverCandidate(cand); });
  }
  static void OnGatheringDone(NiceAgent*, guint, gpointer data) {
    auto impl = static_cast<Link*>(data)->impl.lock();
    if (!impl) return;
    impl->Post([](Impl& i) { i.DeliverCandidate(std::nullopt); });
  }
  static void OnComponentState(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) {
    auto impl = static_cast<Link*>(data)->impl.lock();
    if (!impl || component != 1) return;
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY)
      GrowSocketBuffers(agent, stream);
    impl->Post([state](Impl& i) { i.HandleNiceState(static_cast<NiceComponentState>(state)); });
  }
  static void OnReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto impl = static_cast<Link*>(data)->impl.lock();
    if (!impl || len == 0) return;
    // RFC 7983: DTLS records begin with 20 to 63; STUN never reaches here.
    auto first = static_cast<unsigned char>(buf[0]);
    if (first < 20 || first > 63) return;
    bool post;
    {
      MutexLock l(impl->inboxMu);
      // Beyond the bound datagrams are lost, as in a full socket buffer.
      if (impl->inboxBytes + len > kInboxBytes) return;
      impl->inbox.emplace_back(buf, len);
      impl->inboxBytes += len;
      post = !std::exchange(impl->inboxQueued, true);
    }
    if (!post) return;
    auto self = impl;
    if (!impl->strand->TryPost([self](const Context&) { self->DrainInbox(); })) {
      std::vector<std::string> dropped;
      MutexLock l(impl->inboxMu);
      dropped.swap(impl->inbox);
      impl->inboxBytes = 0;
      impl->inboxQueued = false;
    }
  }

  // The selected pair's socket gets buffers for a burst of a full SCTP
  // window: the system's default holds only a few milliseconds of a fast
  // transfer, and what overflows it is lost and sent again. The system's
  // limit caps what is asked.
  static void GrowSocketBuffers(NiceAgent* agent, guint stream) {
    GSocket* sock = nice_agent_get_selected_socket(agent, stream, 1);
    if (!sock) return;
    int fd = g_socket_get_fd(sock);
    int n = kUDPSocketBuffer;
    if (fd >= 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    }
    g_object_unref(sock);
  }

  // What the peer still sends after the close is read and dropped: without
  // a receiver the agent leaves it in the socket, whose source is then ready
  // on every turn of the loop and keeps the ICE thread spinning.
  static void Discard(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

  // Frees the agent's side on the ICE thread: no callback reaches us after.
  // Once the agent has closed (its relays released), its stream goes and
  // with it the sockets, whoever still holds the connection's handle.
  static void TearDown(EngineCore& core, NiceAgent* agent, guint stream, Link* link) {
    g_signal_handlers_disconnect_by_data(agent, link);
    nice_agent_attach_recv(agent, stream, 1, core.mainContext, &Discard, nullptr);
    delete link;
    struct Closing {
      EngineCore* core;
      guint stream;
    };
    core.closingAgents++;
    // The reference taken by ReleaseAgent ends when the agent has closed.
    nice_agent_close_async(
        agent,
        [](GObject* src, GAsyncResult*, gpointer p) {
          std::unique_ptr<Closing> c(static_cast<Closing*>(p));
          nice_agent_remove_stream(NICE_AGENT(src), c->stream);
          g_object_unref(src);
          c->core->closingAgents--;
        },
        new Closing{&core, stream});
  }

  // ---- strand -----------------------------------------------------------------

  void DeliverCandidate(std::optional<Candidate> c) {
    std::function<void(std::optional<ICECandidateInit>)> f;
    {
      MutexLock l(mu);
      if (closed) return;
      f = onCandidate;
    }
    if (!f) return;
    if (c)
      f(ICECandidateInit{FormatCandidate(*c), "", 0});
    else
      f(std::nullopt);
  }

  void HandleNiceState(NiceComponentState s) {
    if (closing) return;
    ICEConnectionState next = ice;
    switch (s) {
      case NICE_COMPONENT_STATE_DISCONNECTED:
      case NICE_COMPONENT_STATE_GATHERING:
        next = everConnected ? ICEConnectionState::Disconnected : ICEConnectionState::New;
        break;
      case NICE_COMPONENT_STATE_CONNECTING:
        next = everConnected ? ICEConnectionState::Disconnected : ICEConnectionState::Checking;
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
        next = ICEConnectionState::Connected;
        break;
      case NICE_COMPONENT_STATE_READY:
        next = ICEConnectionState::Completed;
        break;
      case NICE_COMPONENT_STATE_FAILED:
        next = ICEConnectionState::Failed;
        break;
      default:
        return;
    }
    // Without a remote description the agent is still only gathering.
    if (next == ICEConnectionState::Checking) {
      MutexLock l(mu);
      if (!remote) next = ICEConnectionState::New;
    }
    SetICE(next);
  }

  void SetICE(ICEConnectionState next) {
    if (terminalFailure && next != ICEConnectionState::Closed) next = ICEConnectionState::Failed;
    if (next == ice) return;
    ice = next;
    if (ice == ICEConnectionState::Connected || ice == ICEConnectionState::Completed) {
      everConnected = true;
      checkingTimer.Stop();
      std::vector<std::string> held;
      held.swap(heldOut);
      for (const auto& d : held) SendDatagram(d);
      StartDTLS();
    }
    if (ice == ICEConnectionState::Failed) terminalFailure = true;
    std::function<void(ICEConnectionState)> f;
    {
      MutexLock l(mu);
      iceState = ice;
      f = onICEState;
    }
    nw::log::Debugf("ICE connection state %s", EnumName(ice));
    if (f) f(ice);
    UpdateState();
  }

  void StartDTLS() {
    // A server may be in its handshake already (the peer's hello came
    // early); its time-outs start here all the same.
    if (!dtls || dtlsStarted || dtlsState == DTLSState::Failed || dtlsState == DTLSState::Closed) return;
    dtlsStarted = true;
    if (*dtlsRole == DTLSRole::Client) dtls->Start();
    ArmDTLSTimer();
    auto weak = weak_from_this();
    handshakeTimer = engine->options.Time->AfterFunc(engine->options.DTLSHandshakeTimeout, [weak] {
      if (auto s = weak.lock())
        s->Post([](Impl& i) {
          if (i.dtlsState != DTLSState::Connected && i.dtlsState != DTLSState::Closed) i.FailDTLS("DTLS handshake timed out");
        });
    });
  }

  void MakeDTLS() {
    DTLSOptions o;
    o.Role = *dtlsRole;
    o.Certificate = certificate;
    o.RemoteFingerprints = remoteFingerprints;
    auto* self = this;
    o.Send = [self](std::string_view d) {
      if (!self->everConnected) {
        if (self->heldOut.size() < kHeldDatagrams) self->heldOut.emplace_back(d);
        return;
      }
      self->SendDatagram(d);
    };
    o.Data = [self](std::string_view d) { self->sctp->HandlePacket(d); };
    o.State = [self](DTLSState s, const std::string& why) { self->HandleDTLSState(s, why); };
    auto t = DTLSTransport::New(std::move(o));
    if (!t) {
      nw::log::Warnf("DTLS set-up failed: %s", t.error().Message());
      dtlsState = DTLSState::Failed;
      terminalFailure = true;
      UpdateState();
      return;
    }
    dtls = std::move(*t);
  }

  void SendDatagram(std::string_view d) {
    if (nice_agent_send(agent, streamID, 1, static_cast<guint>(d.size()), d.data()) < 0)
      nw::log::Debugf("DTLS datagram of %d bytes not sent", d.size());
  }

  void HandleDTLSState(DTLSState s, const std::string& why) {
    dtlsState = s;
    if (s == DTLSState::Failed) {
      nw::log::Warnf("DTLS failed: %s", why);
      terminalFailure = true;
      dtlsTimer.Stop();
    }
    if (s == DTLSState::Connected) {
      handshakeTimer.Stop();
      dtlsTimer.Stop();
      StartSCTP();
    }
    if (s == DTLSState::Closed && !closing) {
      // The peer ended the connection (close_notify): ours ends as well.
      nw::log::Debugf("the peer closed the connection");
      dtlsTimer.Stop();
      PostClose();
      return;
    }
    UpdateState();
  }

  void StartSCTP() {
    SCTPStartOptions o;
    o.DTLSClient = *dtlsRole == DTLSRole::Client;
    // Packets as large as a record of the chosen cipher takes: fewer
    // packets, records and datagrams per message.
    if (auto m = dtls->DataMTU()) o.MTU = static_cast<uint32_t>(std::min<size_t>(*m, 0xffff));
    {
      MutexLock l(mu);
      if (remote) {
        o.RemotePort = remote->SCTPPort;
        o.RemoteMaxMessageSize = remote->MaxMessageSize;
      }
    }
    if (auto r = sctp->Start(o); !r) nw::log::Warnf("data channels unavailable: %s", r.error().Message());
  }

  void FailDTLS(const std::string& why) {
    nw::log::Warnf("DTLS failed: %s", why);
    dtlsState = DTLSState::Failed;
    terminalFailure = true;
    UpdateState();
  }

  void ArmDTLSTimer() {
    dtlsTimer.Stop();
    if (!dtls) return;
    auto t = dtls->Timeout();
    if (!t) return;
    auto weak = weak_from_this();
    dtlsTimer = engine->options.Time->AfterFunc(*t, [weak] {
      if (auto s = weak.lock())
        s->Post([](Impl& i) {
          if (!i.dtls || i.closing) return;
          i.dtls->HandleTimeout();
          i.ArmDTLSTimer();
        });
    });
  }

  // Everything that came from the ICE thread since the last turn.
  void DrainInbox() {
    std::vector<std::string> batch;
    {
      MutexLock l(inboxMu);
      batch.swap(inbox);
      inboxBytes = 0;
      inboxQueued = false;
    }
    for (const auto& d : batch) HandleDatagram(d);
  }

  void HandleDatagram(const std::string& d) {
    if (closing) return;
    if (!dtls) {
      if (heldIn.size() < kHeldDatagrams) heldIn.push_back(d);
      return;
    }
    dtls->HandleDatagram(d);
    if (dtls && dtls->State() == DTLSState::Connecting) ArmDTLSTimer();
  }

  PeerConnectionState Derive() const {
    if (closing) return PeerConnectionState::Closed;
    if (terminalFailure || ice == ICEConnectionState::Failed || dtlsState == DTLSState::Failed)
      return PeerConnectionState::Failed;
    if (ice == ICEConnectionState::Disconnected) return PeerConnectionState::Disconnected;
    bool iceUp = ice == ICEConnectionState::Connected || ice == ICEConnectionState::Completed;
    if (iceUp && dtlsState == DTLSState::Connected) return PeerConnectionState::Connected;
    if (ice == ICEConnectionState::Checking || iceUp) return PeerConnectionState::Connecting;
    return PeerConnectionState::New;
  }

  void UpdateState() {
    // Closing reports "closed" itself, as the connection's last event: what
    // the close sets off (DTLS's close_notify) must not report it earlier,
    // before the ICE state's "closed", to a caller that lets go on "closed".
    if (closing) return;
    auto next = Derive();
    std::function<void(PeerConnectionState)> f;
    {
      MutexLock l(mu);
      if (next == pcState) return;
      if (pcState == PeerConnectionState::Closed) return;  // "closed" is the end
      pcState = next;
      f = onState;
    }
    nw::log::Debugf("peer connection state %s", EnumName(next));
    if (f) f(next);
  }

  void PostClose() {
    Post([](Impl& i) { i.CloseOnStrand(); });
  }

  // Reports "closed" once and lets the handlers go; the agent is freed on
  // the ICE thread.
  void CloseOnStrand() {
    if (closing) return;
    closing = true;
    dtlsTimer.Stop();
    checkingTimer.Stop();
    handshakeTimer.Stop();
    // The channels end and the association's abort goes out before DTLS's
    // close_notify.
    sctp->Close();
    if (dtls) dtls->Close();
    ice = ICEConnectionState::Closed;
    std::function<void(ICEConnectionState)> fi;
    std::function<void(PeerConnectionState)> fs;
    {
      MutexLock l(mu);
      closed = true;
      iceState = ICEConnectionState::Closed;
      fi = onICEState;
      if (pcState != PeerConnectionState::Closed) {
        pcState = PeerConnectionState::Closed;
        fs = onState;
      }
    }
    if (fi) fi(ICEConnectionState::Closed);
    if (fs) fs(PeerConnectionState::Closed);
    fi = nullptr;
    fs = nullptr;
    // The handlers may hold the connection: letting them go here breaks the
    // cycle. Their last references drop outside the lock.
    std::function<void(std::optional<ICECandidateInit>)> a;
    std::function<void(PeerConnectionState)> b;
    std::function<void(ICEConnectionState)> c;
    {
      MutexLock l(mu);
      a.swap(onCandidate);
      b.swap(onState);
      c.swap(onICEState);
    }
    ReleaseAgent();
    UnregisterSelf();
    strand->Close();
  }

  void ReleaseAgent() {
    Link* l = link;
    link = nullptr;
    if (!l) return;
    NiceAgent* a = agent;
    guint s = streamID;
    auto core = engine;
    g_object_ref(a);
    if (!engine->Invoke([core, a, s, l] { TearDown(*core, a, s, l); })) {
      // The ICE thread has ended: nothing runs the agent any more.
      g_signal_handlers_disconnect_by_data(a, l);
      delete l;
      g_object_unref(a);
    }
  }

  void UnregisterSelf() {
    MutexLock l(engine->mu);
    auto& v = engine->connections;
    std::erase_if(v, [this](const std::weak_ptr<Impl>& w) {
      auto s = w.lock();
      return !s || s.get() == this;
    });
  }

  ~Impl() {
    if (link) {
      // Never closed: the handle's destructor normally sees to it.
      ReleaseAgent();
    }
    if (agent) g_object_unref(agent);
  }

  // ---- caller threads ---------------------------------------------------------

  Result<void> AddRemoteCandidates(const std::vector<Candidate>& cands) {
    std::vector<Candidate> usable;
    for (const auto& c : cands) {
      if (c.Component != 1) continue;
      if (IsMDNSAddress(c.Address)) {
        nw::log::Warnf("remote candidate %s has a multicast DNS name; skipped", c.Address);
        continue;
      }
      // A host name is never resolved here (that would wait on the
      // resolver); like a multicast DNS name it leaves the others usable.
      NiceAddress probe;
      if (!nice_address_set_from_string(&probe, c.Address.c_str())) {
        nw::log::Warnf("remote candidate address %q is not an IP address; skipped", c.Address);
        continue;
      }
      usable.push_back(c);
    }
    if (usable.empty()) return {};
    auto* a = agent;
    auto s = streamID;
    return engine->Call<void>([a, s, usable]() -> Result<void> {
      GSList* list = nullptr;
      for (const auto& c : usable) {
        NiceCandidate* n = nice_candidate_new(NiceTypeOf(c.Type));
        n->stream_id = s;
        n->component_id = 1;
        n->priority = c.Priority;
        g_strlcpy(n->foundation, c.Foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
        nice_address_set_from_string(&n->addr, c.Address.c_str());
        nice_address_set_port(&n->addr, c.Port);
        if (!c.RelatedAddress.empty() && nice_address_set_from_string(&n->base_addr, c.RelatedAddress.c_str()))
          nice_address_set_port(&n->base_addr, c.RelatedPort);
        if (c.Transport == "udp")
          n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        else if (c.TCP == TCPType::Active)
          n->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
        else if (c.TCP == TCPType::Passive)
          n->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
        else
          n->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
        list = g_slist_append(list, n);
      }
      int added = nice_agent_set_remote_candidates(a, s, 1, list);
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      if (added < 0) return Err("the ICE agent refused the remote candidates");
      return {};
    });
  }

  std::string CandidateID(bool remoteSide, const Candidate& c) NW_REQUIRES(mu) {
    std::string key = Sprintf("%t|%s|%s|%d|%s", remoteSide, c.Transport, c.Address, c.Port, EnumName(c.Type));
    auto it = candidateIDs.find(key);
    if (it != candidateIDs.end()) return it->second;
    std::string id = Sprintf("candidate-%d", candidateIDs.size() + 1);
    candidateIDs.emplace(key, id);
    return id;
  }
};

// ---------------------------------------------------------------------------

Engine::Engine(EngineOptions options) : core_(std::make_shared<EngineCore>(std::move(options))) {}

Engine::~Engine() { (void)Stop(); }

Result<void> Engine::Start(const Context& ctx) {
  if (core_->running.load()) return Err("webrtc engine is already running");
  if (auto r = core_->pool.Start(ctx); !r) return Err("failed to start the webrtc engine: %w", r.error());
  if (auto r = core_->resolver.Start(ctx); !r) return Err("failed to start the webrtc engine: %w", r.error());
  core_->running = true;
  auto core = core_;
  auto r = core_->group.Go(ctx, "webrtc-ice", [core](const Context& c) {
    g_main_context_push_thread_default(core->mainContext);
    auto wake = c.OnDone([core] { g_main_loop_quit(core->loop); });
    // SCTP's retransmission and heartbeat timers.
    GSource* timers = g_timeout_source_new(10);
    g_source_set_callback(
        timers,
        [](gpointer) -> gboolean {
          SCTPTransport::HandleTimers();
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr);
    g_source_attach(timers, core->mainContext);
    if (!c.Done()) g_main_loop_run(core->loop);
    core->running = false;
    // What was queued for the agents (their release above all) still runs,
    // and the agents being closed may finish, within a bound: a source that
    // is ready on every turn must not keep the thread from ending.
    auto until = std::chrono::steady_clock::now() + kDrainBound;
    while (std::chrono::steady_clock::now() < until) {
      if (g_main_context_iteration(core->mainContext, FALSE)) continue;
      if (core->closingAgents.load() == 0) break;
      g_main_context_iteration(core->mainContext, TRUE);  // the timer source wakes it
    }
    if (auto n = core->closingAgents.load(); n > 0)
      nw::log::Warnf("webrtc engine stopped with %d ICE agents still closing", n);
    g_source_destroy(timers);
    g_source_unref(timers);
    g_main_context_pop_thread_default(core->mainContext);
  });
  if (!r) {
    core_->running = false;
    (void)core_->pool.Stop();
    return Err("failed to start the webrtc engine: %w", r.error());
  }
  return {};
}

Result<void> Engine::Stop(Nanos bound) {
  std::vector<std::shared_ptr<PeerConnection::Impl>> open;
  {
    MutexLock l(core_->mu);
    for (auto& w : core_->connections)
      if (auto s = w.lock()) open.push_back(s);
  }
  for (auto& s : open) s->PostClose();
  // Wait (bounded) for the strands to report "closed" and free their agents.
  auto end = std::chrono::steady_clock::now() + std::min<Nanos>(bound, std::chrono::seconds(5));
  for (auto& s : open) {
    while (!s->strand->Closed() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  open.clear();
  if (core_->running.load()) {
    auto core = core_;
    core_->Invoke([core] { g_main_loop_quit(core->loop); });
  }
  auto r = core_->group.Stop(bound);
  (void)core_->pool.Stop(bound);
  (void)core_->resolver.Stop(bound);
  return r;
}

size_t Engine::Connections() const {
  MutexLock l(core_->mu);
  size_t n = 0;
  for (auto& w : core_->connections)
    if (!w.expired()) n++;
  return n;
}

namespace {

// `host` looked up on the resolver workers, waiting no later than
// `deadline`; an IP address at once. A lookup that outlives the wait still
// ends on its worker and is dropped.
Result<std::string> BoundedResolve(EngineCore& core, const std::string& host, SteadyTime deadline) {
  NiceAddress numeric;
  if (nice_address_set_from_string(&numeric, host.c_str())) return host;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;
    bool late = false;
  };
  auto w = std::make_shared<Wait>();
  auto submitted = core.resolver.TrySubmit([w, host, lookup = core.options.Resolver](const Context&) {
    auto r = lookup ? lookup(host) : Resolve(host);
    std::lock_guard l(w->mu);
    w->result = std::move(r);
    w->cv.notify_all();
  });
  if (!submitted) return Err("cannot resolve %q: %w", host, submitted.error());
  auto left = deadline - core.options.Time->Steady();
  auto timer = core.options.Time->AfterFunc(std::max(std::chrono::duration_cast<Nanos>(left), Nanos::zero()), [w] {
    std::lock_guard l(w->mu);
    w->late = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->result || w->late; });
  timer.Stop();
  if (!w->result)
    return Err("cannot resolve %q: no answer within %s", host, core.options.ResolveTimeout);
  return std::move(*w->result);
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> Engine::NewPeerConnection(const Configuration& config) {
  auto core = core_;
  if (!core->running.load()) return Err("webrtc engine is not running");
  // Every name of one connection within one bound.
  const SteadyTime deadline = core->options.Time->Steady() + core->options.ResolveTimeout;
  auto Resolve = [&](const std::string& host) { return BoundedResolve(*core, host, deadline); };

  // Servers first: a bad URL fails the connection before anything exists.
  std::optional<std::pair<std::string, uint16_t>> stun;
  std::vector<Relay> relays;
  for (const auto& server : config.ICEServers) {
    for (const auto& url : server.URLs) {
      auto u = ParseICEURL(url);
      if (!u) return Err("failed to create peer connection: %w", u.error());
      if (u->Scheme == ICEURLScheme::STUN) {
        if (config.TransportPolicy == ICETransportPolicy::Relay) continue;
        if (stun) {
          nw::log::Debugf("STUN server %s unused: the ICE agent takes one", url);
          continue;
        }
        auto ip = Resolve(u->Host);
        if (!ip) {
          nw::log::Warnf("STUN server %s skipped: %s", url, ip.error().Message());
          continue;
        }
        stun = std::make_pair(*ip, u->Port);
        continue;
      }
      if (u->Scheme == ICEURLScheme::TURNS) {
        // The agent's TURN over TLS is a fixed imitation of a TLS hello, not
        // TLS: it would send the credentials to a real TLS server in the clear.
        nw::log::Warnf("TURN server %s skipped: TURN over TLS is not supported", url);
        continue;
      }
      auto ip = Resolve(u->Host);
      if (!ip) {
        nw::log::Warnf("TURN server %s skipped: %s", url, ip.error().Message());
        continue;
      }
      relays.push_back({*ip, u->Port, server.Username, server.Credential,
                        u->Transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP, url});
    }
  }
  std::optional<HTTPProxyAddress> proxy;
  if (!config.HTTPProxy.empty()) {
    auto p = ParseHTTPProxy(config.HTTPProxy);
    if (!p) return Err("failed to create peer connection: %w", p.error());
    auto ip = Resolve(p->Host);
    if (!ip) return Err("failed to create peer connection: HTTP proxy: %w", ip.error());
    p->Host = *ip;
    proxy = *p;
  }
  for (const auto& a : config.LocalAddresses) {
    NiceAddress probe;
    if (!nice_address_set_from_string(&probe, a.c_str()))
      return Err("failed to create peer connection: local address %q is not an IP address", a);
  }

  {
    MutexLock l(core->mu);
    std::erase_if(core->connections, [](const std::weak_ptr<PeerConnection::Impl>& w) { return w.expired(); });
    if (core->connections.size() >= core->options.MaxConnections)
      return Err("failed to create peer connection: %d connections are open already", core->connections.size());
  }

  auto impl = std::make_shared<PeerConnection::Impl>(core);
  auto cert = GenerateDTLSCertificate(core->options.Time->Now());
  if (!cert) return Err("failed to create peer connection: %w", cert.error());
  impl->certificate = std::move(*cert);
  impl->strand = Strand::New(core->pool, {.QueueCapacity = core->options.ConnectionQueue});
  impl->events = Strand::New(core->pool, {.QueueCapacity = core->options.ConnectionQueue});
  {
    std::weak_ptr<PeerConnection::Impl> weak = impl;
    impl->sctp = SCTPTransport::New({.Net = impl->strand, .Events = impl->events, .Output = [weak](std::string_view p) {
                                       auto i = weak.lock();
                                       if (!i || !i->dtls || i->closing) return;
                                       if (auto r = i->dtls->Write(p); !r)
                                         nw::log::Debugf("SCTP packet not sent: %s", r.error().Message());
                                     }});
  }
  auto sid = crypto::RandomBytes(8);
  if (sid) {
    for (unsigned char c : *sid) impl->sessionID = (impl->sessionID << 8) | c;
    impl->sessionID &= 0x3fffffffffffffffULL;
  }
  impl->localUfrag = RandomICEText(8);
  impl->localPwd = RandomICEText(24);

  auto made = core->Call<void>([impl, config, stun, relays, proxy, core]() -> Result<void> {
    auto flags = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_ICE_TRICKLE |
                                              NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    NiceAgent* agent = nice_agent_new_full(core->mainContext, NICE_COMPATIBILITY_RFC5245, flags);
    if (!agent) return Err("the ICE agent could not be made");
    impl->agent = agent;
    // No port mapping on the operator's router, no TCP host candidates (the
    // relays still take TCP). Checks paced at the least interval ICE allows
    // (RFC 8445, 14.2): the agent's own 20 ms made each of a session's
    // check rounds (the check, then its nomination) wait up to that long,
    // three times the whole set-up on a LAN; a session has few pairs, so
    // the faster pacing costs a few more packets for a few milliseconds.
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "stun-pacing-timer", guint(kCheckPacingMs), nullptr);
    if (config.TransportPolicy == ICETransportPolicy::Relay) g_object_set(agent, "force-relay", TRUE, nullptr);
    if (stun) g_object_set(agent, "stun-server", stun->first.c_str(), "stun-server-port", guint(stun->second), nullptr);
    if (proxy) {
      g_object_set(agent, "proxy-type", NICE_PROXY_TYPE_HTTP, "proxy-ip", proxy->Host.c_str(), "proxy-port",
                   guint(proxy->Port), nullptr);
      if (!proxy->Username.empty())
        g_object_set(agent, "proxy-username", proxy->Username.c_str(), "proxy-password", proxy->Password.c_str(),
                     nullptr);
    }
    for (const auto& a : config.LocalAddresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_string(&addr, a.c_str());
      nice_agent_add_local_address(agent, &addr);
    }
    impl->streamID = nice_agent_add_stream(agent, 1);
    if (impl->streamID == 0) return Err("the ICE agent refused the stream");
    nice_agent_set_stream_name(agent, impl->streamID, "application");
    if (!nice_agent_set_local_credentials(agent, impl->streamID, impl->localUfrag.c_str(), impl->localPwd.c_str()))
      return Err("the ICE agent refused the local credentials");
    for (const auto& r : relays) {
      if (!nice_agent_set_relay_info(agent, impl->streamID, 1, r.ip.c_str(), r.port, r.username.c_str(),
                                     r.credential.c_str(), r.type))
        nw::log::Warnf("TURN server %s refused by the ICE agent", r.url);
    }
    impl->link = new PeerConnection::Impl::Link{impl};
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&PeerConnection::Impl::OnNewCandidate), impl->link);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&PeerConnection::Impl::OnGatheringDone),
                     impl->link);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(&PeerConnection::Impl::OnComponentState),
                     impl->link);
    nice_agent_attach_recv(agent, impl->streamID, 1, core->mainContext, &PeerConnection::Impl::OnReceive, impl->link);
    return {};
  });
  if (!made) {
    if (impl->link) impl->ReleaseAgent();
    return Err("failed to create peer connection: %w", made.error());
  }
  {
    MutexLock l(core->mu);
    core->connections.push_back(impl);
  }
  return std::shared_ptr<PeerConnection>(new PeerConnection(impl));
}

// ---------------------------------------------------------------------------

PeerConnection::~PeerConnection() { Close(); }

Result<SessionDescription> PeerConnection::CreateOffer() {
  MutexLock l(impl_->mu);
  if (impl_->closed) return Err("peer connection is closed");
  Description d;
  d.ICEUfrag = impl_->localUfrag;
  d.ICEPwd = impl_->localPwd;
  d.Trickle = true;
  d.Fingerprints = {impl_->certificate.SHA256};
  d.Setup = SetupRole::ActPass;
  d.MaxMessageSize = 262144;
  SessionDescription s{SDPType::Offer, FormatDescription(d, impl_->sessionID, impl_->version++)};
  impl_->madeOffer = s;
  return s;
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  MutexLock l(impl_->mu);
  if (impl_->closed) return Err("peer connection is closed");
  if (!impl_->remote || !impl_->remoteDesc || impl_->remoteDesc->Type != SDPType::Offer)
    return Err("an answer needs a remote offer");
  Description d;
  d.ICEUfrag = impl_->localUfrag;
  d.ICEPwd = impl_->localPwd;
  d.Trickle = true;
  d.Fingerprints = {impl_->certificate.SHA256};
  d.Setup = SetupRole::Active;
  d.Mid = impl_->remote->Mid;
  d.SCTPPort = impl_->remote->SCTPPort;
  d.MaxMessageSize = 262144;
  SessionDescription s{SDPType::Answer, FormatDescription(d, impl_->sessionID, impl_->version++)};
  impl_->madeAnswer = s;
  return s;
}

Result<void> PeerConnection::SetLocalDescription(const SessionDescription& d) {
  bool controlling;
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Err("peer connection is closed");
    const auto& made = d.Type == SDPType::Offer ? impl_->madeOffer : impl_->madeAnswer;
    if (!made || made->SDP != d.SDP) return Err("the %s was not made by this connection", EnumName(d.Type));
    if (impl_->localDesc) return Err("the local description is set already");
    impl_->localDesc = d;
    controlling = d.Type == SDPType::Offer;
    if (impl_->gathering) return {};
    impl_->gathering = true;
  }
  auto* a = impl_->agent;
  auto s = impl_->streamID;
  auto r = impl_->engine->Call<void>([a, s, controlling]() -> Result<void> {
    g_object_set(a, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    if (!nice_agent_gather_candidates(a, s)) return Err("the ICE agent could not gather candidates");
    return {};
  });
  if (!r) return Err("failed to set local description: %w", r.error());
  return {};
}

Result<void> PeerConnection::SetRemoteDescription(const SessionDescription& d) {
  auto parsed = ParseDescription(d.SDP);
  if (!parsed) return Err("invalid remote %s: %w", EnumName(d.Type), parsed.error());
  DTLSRole role;
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Err("peer connection is closed");
    if (impl_->remoteDesc) return Err("the remote description is set already");
    if (d.Type == SDPType::Answer) {
      if (!impl_->localDesc || impl_->localDesc->Type != SDPType::Offer)
        return Err("an answer needs our offer as local description");
      if (parsed->Setup == SetupRole::ActPass) return Err("invalid remote answer: setup must be active or passive");
      role = parsed->Setup == SetupRole::Active ? DTLSRole::Server : DTLSRole::Client;
    } else {
      if (impl_->localDesc) return Err("an offer cannot follow our own offer");
      role = parsed->Setup == SetupRole::Active ? DTLSRole::Server : DTLSRole::Client;
    }
  }
  for (const auto& s : parsed->SkippedCandidates)
    nw::log::Warnf("remote candidate %q has a multicast DNS name; skipped", s);
  auto* a = impl_->agent;
  auto s = impl_->streamID;
  std::string ufrag = parsed->ICEUfrag, pwd = parsed->ICEPwd;
  auto cr = impl_->engine->Call<void>([a, s, ufrag, pwd]() -> Result<void> {
    if (!nice_agent_set_remote_credentials(a, s, ufrag.c_str(), pwd.c_str()))
      return Err("the ICE agent refused the remote credentials");
    return {};
  });
  if (!cr) return Err("failed to set remote description: %w", cr.error());
  {
    MutexLock l(impl_->mu);
    impl_->remoteDesc = d;
    impl_->remote = *parsed;
    impl_->remoteCandidates = parsed->Candidates.size();
  }
  auto fps = parsed->Fingerprints;
  impl_->Post([role, fps](Impl& i) {
    if (i.closing || i.dtls) return;
    i.dtlsRole = role;
    i.remoteFingerprints = fps;
    i.MakeDTLS();
    std::vector<std::string> held;
    held.swap(i.heldIn);
    if (i.ice == ICEConnectionState::New) {
      i.SetICE(ICEConnectionState::Checking);
    }
    if (i.ice == ICEConnectionState::Connected || i.ice == ICEConnectionState::Completed) i.StartDTLS();
    for (const auto& d : held) i.HandleDatagram(d);
    auto weak = i.weak_from_this();
    i.checkingTimer = i.engine->options.Time->AfterFunc(i.engine->options.ICECheckingTimeout, [weak] {
      if (auto s = weak.lock())
        s->Post([](Impl& x) {
          if (!x.everConnected && !x.closing) {
            nw::log::Infof("ICE found no candidate pair in time");
            x.SetICE(ICEConnectionState::Failed);
          }
        });
    });
  });
  if (auto r = impl_->AddRemoteCandidates(parsed->Candidates); !r)
    nw::log::Warnf("candidates of the remote description not added: %s", r.error().Message());
  // A peer that does not trickle has given every candidate it has.
  if (parsed->EndOfCandidates || !parsed->Trickle) {
    (void)impl_->engine->Call<void>([a, s]() -> Result<void> {
      nice_agent_peer_candidate_gathering_done(a, s);
      return {};
    });
  }
  if (d.Type == SDPType::Offer) {
    // Answering: the agent's role is known now.
    (void)impl_->engine->Call<void>([a]() -> Result<void> {
      g_object_set(a, "controlling-mode", FALSE, nullptr);
      return {};
    });
  }
  return {};
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  MutexLock l(impl_->mu);
  return impl_->localDesc;
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  MutexLock l(impl_->mu);
  return impl_->remoteDesc;
}

Result<void> PeerConnection::AddICECandidate(const ICECandidateInit& c) {
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Err("peer connection is closed");
    if (!impl_->remote) return Err("cannot add an ICE candidate before the remote description");
    if (!c.SDPMid.empty() && c.SDPMid != impl_->remote->Mid)
      return Err("ICE candidate for unknown media section %q", c.SDPMid);
    if (c.SDPMid.empty() && c.SDPMLineIndex != impl_->remote->MLineIndex)
      return Err("ICE candidate for unknown media line %d", c.SDPMLineIndex);
  }
  auto* a = impl_->agent;
  auto s = impl_->streamID;
  if (TrimSpace(c.Candidate).empty()) {
    // The peer's candidates have ended.
    auto r = impl_->engine->Call<void>([a, s]() -> Result<void> {
      nice_agent_peer_candidate_gathering_done(a, s);
      return {};
    });
    return r;
  }
  auto cand = ParseCandidate(c.Candidate);
  if (!cand) return Err("failed to add ICE candidate: %w", cand.error());
  {
    MutexLock l(impl_->mu);
    if (impl_->remoteCandidates >= kMaxCandidates)
      return Err("failed to add ICE candidate: more than %d remote candidates", kMaxCandidates);
    impl_->remoteCandidates++;
  }
  if (auto r = impl_->AddRemoteCandidates({*cand}); !r) return Err("failed to add ICE candidate: %w", r.error());
  return {};
}

void PeerConnection::OnICECandidate(std::function<void(std::optional<ICECandidateInit>)> f) {
  MutexLock l(impl_->mu);
  if (!impl_->closed) impl_->onCandidate.swap(f);
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> f) {
  MutexLock l(impl_->mu);
  if (!impl_->closed) impl_->onState.swap(f);
}

void PeerConnection::OnICEConnectionStateChange(std::function<void(ICEConnectionState)> f) {
  MutexLock l(impl_->mu);
  if (!impl_->closed) impl_->onICEState.swap(f);
}

PeerConnectionState PeerConnection::ConnectionState() const {
  MutexLock l(impl_->mu);
  return impl_->pcState;
}

ICEConnectionState PeerConnection::ICEState() const {
  MutexLock l(impl_->mu);
  return impl_->iceState;
}

Result<StatsReport> PeerConnection::GetStats() {
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Err("peer connection is closed");
  }
  struct Raw {
    std::vector<Candidate> local, remote;
    std::optional<std::pair<Candidate, Candidate>> selected;
    bool nominated = false;
    std::vector<int> localFamily, remoteFamily;
  };
  auto* a = impl_->agent;
  auto s = impl_->streamID;
  auto raw = impl_->engine->Call<Raw>([a, s]() -> Result<Raw> {
    Raw r;
    auto take = [](GSList* list, std::vector<Candidate>& out) {
      for (GSList* i = list; i; i = i->next) out.push_back(FromNice(*static_cast<NiceCandidate*>(i->data)));
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    };
    take(nice_agent_get_local_candidates(a, s, 1), r.local);
    take(nice_agent_get_remote_candidates(a, s, 1), r.remote);
    NiceCandidate *l = nullptr, *rm = nullptr;
    if (nice_agent_get_selected_pair(a, s, 1, &l, &rm) && l && rm) {
      r.selected = std::make_pair(FromNice(*l), FromNice(*rm));
      auto st = nice_agent_get_component_state(a, s, 1);
      r.nominated = st == NICE_COMPONENT_STATE_READY || st == NICE_COMPONENT_STATE_CONNECTED;
      // The pair's candidates may be missing from the lists (a peer
      // reflexive one learned from a check).
      auto has = [](const std::vector<Candidate>& v, const Candidate& c) {
        for (const auto& x : v)
          if (x.Address == c.Address && x.Port == c.Port && x.Transport == c.Transport) return true;
        return false;
      };
      if (!has(r.local, r.selected->first)) r.local.push_back(r.selected->first);
      if (!has(r.remote, r.selected->second)) r.remote.push_back(r.selected->second);
    }
    return r;
  });
  if (!raw) return Err("failed to read statistics: %w", raw.error());
  StatsReport rep;
  auto entry = [](const Candidate& c, const std::string& id, bool remote) {
    CandidateStats st;
    st.ID = id;
    st.Remote = remote;
    st.IP = c.Address;
    st.Port = c.Port;
    st.Type = c.Type;
    st.Protocol = c.Transport;
    st.Priority = c.Priority;
    st.NetworkType = c.Transport + (c.Address.find(':') != std::string::npos ? "6" : "4");
    return st;
  };
  MutexLock l(impl_->mu);
  for (const auto& c : raw->local) rep.Candidates.push_back(entry(c, impl_->CandidateID(false, c), false));
  for (const auto& c : raw->remote) rep.Candidates.push_back(entry(c, impl_->CandidateID(true, c), true));
  if (raw->selected) {
    CandidatePairStats p;
    p.LocalCandidateID = impl_->CandidateID(false, raw->selected->first);
    p.RemoteCandidateID = impl_->CandidateID(true, raw->selected->second);
    p.ID = "pair-" + p.LocalCandidateID + "-" + p.RemoteCandidateID;
    p.State = "succeeded";
    p.Nominated = raw->nominated;
    rep.CandidatePairs.push_back(p);
  }
  return rep;
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string& label) {
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Err("peer connection is closed");
  }
  auto r = impl_->sctp->CreateDataChannel(label);
  if (!r) return Err("failed to create data channel: %w", r.error());
  return r;
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) {
  impl_->sctp->OnDataChannel(std::move(f));
}

void PeerConnection::Close() {
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return;
  }
  if (impl_->strand->InStrand()) {
    impl_->CloseOnStrand();
    return;
  }
  impl_->PostClose();
}

}  // namespace nw::webrtc
