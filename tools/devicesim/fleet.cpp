/*
 * Runs the simulated devices as network servers. Start makes keys and certificates, opens the
 * listeners and only then starts the threads; AcceptLoop takes connections and hands them to
 * Session coroutines. Changes at run time go through Reconcile, which compares a device's state
 * with its open listeners and closes or opens what differs; PatchVariants, Restart and Stop post
 * it to the device's strand, which guards the acceptors and the restart timer. Device state is
 * shared with request handling and is read and written under the device's lock.
 */
#include "devicesim/fleet_internal.hpp"

namespace nw::devicesim {

using namespace fleet_internal;

namespace {

// Serves one connection from accept to close. The Conn is what Reconcile uses to reach it: the
// node holds only a weak pointer, so the entry expires when this coroutine ends, and Running keeps
// Stop waiting until then.
awaitable<void> Session(SessionEnv env, tcp::socket sock, int scheme) {
  Running running(env.impl.running);
  auto conn = std::make_shared<Conn>(sock.get_executor(), scheme);
  {
    std::lock_guard lock(env.node.conns_mu);
    env.node.conns.push_back(conn);
  }
  if (scheme == kHttp) {
    beast::tcp_stream stream(std::move(sock));
    // The socket has moved into the stream, so Conn must point at the stream's socket for Close to
    // reach it. Until this line the pointer is null and Close leaves the socket alone.
    conn->sock = &stream.socket();
    co_await ServePlain(env, *conn, stream);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), env.impl.ssl_ctx);
    conn->sock = &beast::get_lowest_layer(stream).socket();
    // The SSL context is shared by the whole fleet, so the device's own certificate and key are
    // set on this one connection, before the handshake sends them.
    SSL_use_certificate(stream.native_handle(), env.node.cert.get());
    SSL_use_PrivateKey(stream.native_handle(), env.node.key.get());
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      co_await ServeTLS(env, *conn, stream);
      // A client that never answers the TLS close holds the session for two seconds at most.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }
  }
  // The stream is already destroyed here. No co_await lies in between, so a Close posted to this
  // strand cannot run while the pointer dangles.
  conn->sock = nullptr;
}

awaitable<void> AcceptLoop(SessionEnv env, std::shared_ptr<tcp::acceptor> acc, int scheme) {
  Running running(env.impl.running);
  for (;;) {
    error_code ec;
    // The accepted socket gets a strand of its own, so connections of one device run in parallel,
    // while the acceptor stays on the device's strand.
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(env.impl.io), asio::redirect_error(use_awaitable, ec));
    // Reconcile closes the acceptor on this same strand, which aborts a pending accept. The
    // is_open test also covers an accept that had completed just before the close.
    if (ec == asio::error::operation_aborted || !acc->is_open() || env.impl.stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      co_await Sleep(std::chrono::milliseconds(50));
      continue;
    }
    bool drop = false;
    {
      std::lock_guard lock(env.dev.mu);
      drop = env.dev.variants.drop;
    }
    if (drop) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
      // client sees its connection break off.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    // The serial is copied into the handler because that runs when the session has ended. An
    // exception ends only its own connection and is logged; the accept loop goes on.
    asio::co_spawn(ex, Session(env, std::move(sock), scheme), [serial = env.dev.Serial()](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Log(serial + ": a request failed: " + x.what());
      }
    });
  }
}
}  // namespace

// ---- fleet ------------------------------------------------------------------

Fleet::Fleet(FleetPlan plan, FleetOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  bool shared = plan.shared_key;
  for (auto& spec : plan.devices) {
    auto dev = std::make_unique<Device>(spec);
    // The plan was checked when it was read.
    (void)dev->SetVariants(spec.variants);
    (void)dev->ApplyState(spec.state);
    // The index is the node's position in nodes_, taken before the push_back. Start adds devices
    // to the LAN responders in the same order, and Restart passes this index to Announce.
    auto node = std::make_unique<Node>(nodes_.size(), std::move(dev), impl_->io);
    node->ports[kHttp] = spec.http_port;
    node->ports[kHttps] = spec.https_port;
    nodes_.push_back(std::move(node));
  }
  (void)shared;
  impl_->ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  SSL_CTX_set_min_proto_version(impl_->ssl_ctx.native_handle(), TLS1_2_VERSION);
  shared_key_ = shared;
}

Fleet::~Fleet() {
  // Stop joins the threads, so no handler is running while the objects below are destroyed.
  Stop();
  // I/O objects go before the I/O context they belong to.
  impl_->control.reset();
  impl_->housekeeping.reset();
  lan_.reset();
  nodes_.clear();
  impl_.reset();
}

namespace {

Result<void> OpenListener(Fleet::Impl& impl, Fleet& fleet, Fleet::Node& n, int scheme) {
  auto acc = std::make_shared<tcp::acceptor>(n.strand);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4(n.dev->Address(), ec), n.ports[scheme]);
  if (ec) return Err("bad address %s", n.dev->Address());
  acc->open(ep.protocol(), ec);
  // Without this, binding the same port again after a restart could fail while old connections
  // linger in TIME_WAIT.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("cannot listen on %s:%d: %s", n.dev->Address(), n.ports[scheme], ec.message());
  // A plan port of 0 is fixed to the one the system chose, so the device
  // keeps its ports across restarts.
  n.ports[scheme] = acc->local_endpoint().port();
  {
    std::lock_guard lock(n.dev->mu);
    (scheme == kHttp ? n.dev->http_port : n.dev->https_port) = n.ports[scheme];
  }
  // The accept loop holds a second reference, so Reconcile can close and drop this one while the
  // loop still has to see its aborted accept.
  n.acceptors[scheme] = acc;
  asio::co_spawn(n.strand, AcceptLoop(SessionEnv{fleet, impl, n, *n.dev}, acc, scheme), asio::detached);
  return {};
}

// Opens and closes the listeners of a device to match what it should be
// doing, and closes the connections of a listener that closed. Runs on the
// device's strand (or before the threads start).
void Reconcile(Fleet::Impl& impl, Fleet& fleet, Fleet::Node& n) {
  bool want[2];
  {
    std::lock_guard lock(n.dev->mu);
    const Variants& v = n.dev->variants;
    // Once stopping is set nothing is wanted, so the same function that follows a device's state
    // also shuts it down for Stop.
    bool up = !v.offline && !n.rebooting && !impl.stopping;
    want[kHttp] = up && v.http;
    want[kHttps] = up && v.https;
  }
  for (int s : {kHttp, kHttps}) {
    if (want[s] && !n.acceptors[s]) {
      if (auto r = OpenListener(impl, fleet, n, s); !r) {
        Log(Sprintf("%s: %s; trying again", n.dev->Serial(), r.error().Message()));
        // The timer is kept alive by its own handler. The retry calls Reconcile rather than
        // OpenListener, so a device taken offline within the 200 ms is not opened after all.
        auto t = std::make_shared<asio::steady_timer>(n.strand, std::chrono::milliseconds(200));
        t->async_wait([t, &impl, &fleet, &n](error_code ec) {
          if (!ec) Reconcile(impl, fleet, n);
        });
      }
    } else if (!want[s] && n.acceptors[s]) {
      error_code ec;
      n.acceptors[s]->close(ec);
      n.acceptors[s].reset();
    }
  }
  std::lock_guard lock(n.conns_mu);
  // Sessions do not remove their entries when they end; expired ones are cleared out here.
  std::erase_if(n.conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  for (auto& w : n.conns) {
    // Close only posts to the connection's strand, so it does not block while conns_mu is held.
    // Connections of a scheme that is still wanted stay open.
    if (auto c = w.lock(); c && !want[c->scheme]) c->Close();
  }
}

void Housekeeping(Fleet::Impl& impl, Fleet& fleet) {
  auto now = std::chrono::steady_clock::now();
  for (auto& n : fleet.Nodes()) {
    bool due = false;
    int64_t downtime = 0;
    {
      std::lock_guard lock(n->dev->mu);
      auto& fw = n->dev->firmware;
      if (fw.rollback_at && now >= *fw.rollback_at) {
        // Clearing the deadline makes it fire once. The passes are 250 ms apart, so a rollback
        // starts up to about that much late.
        fw.rollback_at.reset();
        due = !fw.committed;
        downtime = n->dev->variants.upgrade_ms;
      }
    }
    if (due) {
      fleet.Restart(*n, Reboot{std::chrono::milliseconds(downtime), [](Device& d) {
                                 // Checked again at boot, because the firmware may have been
                                 // committed after this pass decided on the restart.
                                 if (!d.firmware.committed) RollBack(d);
                               }});
    }
  }
  impl.housekeeping->expires_after(std::chrono::milliseconds(250));
  impl.housekeeping->async_wait([&impl, &fleet](error_code ec) {
    if (!ec && !impl.stopping) Housekeeping(impl, fleet);
  });
}

}  // namespace

// No handler runs until the threads start at the end, so the accept loops spawned on the way
// merely queue up and the setup needs no strand.
Result<void> Fleet::Start() {
  Impl& impl = *impl_;
  KeyPtr shared;
  for (auto& n : nodes_) {
    // With a shared key the first device makes it and the others reuse it; certificates still
    // differ, as they carry the serial and address.
    if (!shared_key_ || !shared) {
      auto k = NewP256Key();
      if (!k) return Unexpected(k.error());
      n->key = *k;
      if (shared_key_) shared = *k;
    } else {
      n->key = shared;
    }
    auto c = NewDeviceCertificate(n->key.get(), n->dev->Serial(), n->dev->Address());
    if (!c) return Err("device %s: %w", n->dev->Serial(), c.error());
    n->cert = std::move(*c);
  }
  for (auto& n : nodes_) {
    bool want[2];
    {
      std::lock_guard lock(n->dev->mu);
      want[kHttp] = !n->dev->variants.offline && n->dev->variants.http;
      want[kHttps] = !n->dev->variants.offline && n->dev->variants.https;
    }
    for (int s : {kHttp, kHttps}) {
      if (!want[s]) continue;
      // A failed bind ends Start, unlike in Reconcile, which tries again later.
      if (auto r = OpenListener(impl, *this, *n, s); !r) {
        impl.stopping = true;
        return Err("device %s: %w", n->dev->Serial(), r.error());
      }
    }
  }
  if (impl.options.control_port >= 0) {
    auto acc = std::make_shared<tcp::acceptor>(impl.io);
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address(impl.options.control_address, ec),
                     static_cast<uint16_t>(impl.options.control_port));
    if (ec) return Err("bad control address %s", impl.options.control_address);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      impl.stopping = true;
      return Err("cannot listen on the control endpoint %s:%d: %s", impl.options.control_address,
                 impl.options.control_port, ec.message());
    }
    impl.control_port = acc->local_endpoint().port();
    impl.control = acc;
    asio::co_spawn(impl.io, ControlAccept(*this, impl, acc), asio::detached);
  }
  lan_ = std::make_unique<Lan>(impl.io, Lan::Options{.multicast = impl.options.multicast});
  for (auto& n : nodes_) {
    Node* node = n.get();
    // The callback reads the device when it is called, so it reflects later changes, and gives
    // nothing while the device is restarting or offline. The raw pointer holds because nodes_
    // keeps its nodes until the destructor.
    lan_->AddDevice(n->dev->Address(), n->strand, [node]() -> std::optional<LanIdentity> {
      if (node->rebooting) return std::nullopt;
      std::lock_guard lock(node->dev->mu);
      if (node->dev->variants.offline) return std::nullopt;
      return IdentityOf(*node->dev);
    });
  }
  if (auto r = lan_->Start(); !r) {
    impl.stopping = true;
    return r;
  }
  impl.housekeeping = std::make_unique<asio::steady_timer>(impl.io, std::chrono::milliseconds(250));
  impl.housekeeping->async_wait([this](error_code ec) {
    if (!ec && !impl_->stopping) Housekeeping(*impl_, *this);
  });
  int threads = std::max(1, impl.options.threads);
  // The housekeeping timer is already pending, so run() has work and does not return at once.
  for (int i = 0; i < threads; ++i) impl.threads.emplace_back([&impl] { impl.io.run(); });
  impl.started = true;
  return {};
}

// Must not be called from one of the fleet's I/O threads, which would then have to join itself.
void Fleet::Stop() {
  Impl& impl = *impl_;
  // The exchange marks the fleet as stopping even on a first call. A repeated call, or one after a
  // Start that failed and set the flag, finds no threads and returns.
  if (impl.stopping.exchange(true) && impl.threads.empty()) return;
  if (impl.started) {
    for (auto& n : nodes_) {
      Node* node = n.get();
      asio::post(node->strand, [this, node] { Reconcile(*impl_, *this, *node); });
    }
    asio::post(impl.io, [&impl] {
      if (impl.control) {
        error_code ec;
        impl.control->close(ec);
      }
      if (impl.housekeeping) impl.housekeeping->cancel();
    });
    // Give sessions a moment to see their sockets close.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (impl.running > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whatever is still running after the two seconds is abandoned; its coroutine frames are
  // destroyed with the I/O context.
  impl.io.stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
}

uint16_t Fleet::ControlPort() const { return impl_->control_port; }

Fleet::Node* Fleet::Find(const std::string& id) {
  // Planned serials are upper case, so raising the id makes the match ignore case. Addresses are
  // compared as text.
  std::string upper = ToUpper(id);
  for (auto& n : nodes_) {
    if (n->dev->Serial() == upper || n->dev->Address() == id) return n.get();
  }
  return nullptr;
}

Device& Fleet::DeviceOf(Node& n) { return *n.dev; }

size_t Fleet::IndexOf(const Node& n) const { return n.index; }

std::string Fleet::CertificateOf(const Node& n) const { return n.cert ? CertificatePEM(n.cert.get()) : ""; }

nlohmann::ordered_json Fleet::NodeSummary(const Node& n) const {
  std::lock_guard lock(n.dev->mu);
  const Device& d = *n.dev;
  return {{"serial", d.Serial()},
          {"address", d.Address()},
          {"httpPort", n.ports[kHttp]},
          {"httpsPort", n.ports[kHttps]},
          {"model", d.GetModel().prod_nbr},
          {"firmwareVersion", d.firmware.active},
          {"setup", d.setup},
          {"online", !d.variants.offline && !n.rebooting}};
}

nlohmann::ordered_json Fleet::DeviceList() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : nodes_) list.push_back(NodeSummary(*n));
  return list;
}

Result<void> Fleet::PatchVariants(Node& n, const nlohmann::json& patch) {
  {
    std::lock_guard lock(n.dev->mu);
    nlohmann::json merged = n.dev->variants_json;
    // Merge-patch rules apply: members not named keep their value, and null removes one. Reading
    // and storing under one lock keeps two patches from losing each other's changes.
    merged.merge_patch(patch);
    if (auto r = n.dev->SetVariants(std::move(merged)); !r) return r;
  }
  Node* node = &n;
  // Posted because the acceptors belong to the strand, so the call can return before the listeners
  // have changed.
  asio::post(n.strand, [this, node] { Reconcile(*impl_, *this, *node); });
  return {};
}

void Fleet::Restart(Node& n, Reboot r) {
  Node* node = &n;
  asio::post(n.strand, [this, node, r = std::move(r)]() mutable {
    node->rebooting = true;
    // Boot actions pile up, so those of an overtaken restart still run. With 5000 ms requested and
    // another restart of 1000 ms arriving 2000 ms later, the device returns at about 3000 ms and
    // runs both actions.
    if (r.on_boot) node->on_boot.push_back(std::move(r.on_boot));
    Reconcile(*impl_, *this, *node);
    // Setting a new expiry cancels the wait of an earlier restart, whose handler then gets an
    // error and leaves the device down.
    node->timer.expires_after(r.downtime);
    node->timer.async_wait([this, node](error_code ec) {
      if (ec) return;  // a later restart took over the timer
      {
        std::lock_guard lock(node->dev->mu);
        // Boot actions finish before the listeners reopen, so new connections meet the device in
        // its state after the boot.
        for (auto& f : node->on_boot) f(*node->dev);
      }
      node->on_boot.clear();
      node->rebooting = false;
      Reconcile(*impl_, *this, *node);
      // Back on the network, a device announces itself.
      if (lan_) lan_->Announce(node->index, true);
    });
  });
}

}  // namespace nw::devicesim
