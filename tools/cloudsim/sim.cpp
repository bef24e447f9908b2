/*
 * Sets up a simulated cloud in one process and runs its listeners on a small thread pool. Start
 * loads the kept state, prepares TLS, configures the modules and binds the ports before the pool
 * runs; Stop closes the sockets and waits for the coroutines before joining the threads.
 * AcceptLoop spawns a Session for an accepted socket, Session hands the stream to Serve, and
 * requests for the services come back through Dispatch, which picks the module and applies
 * injected faults. Organisations and site keys are shared between threads under a mutex each, and
 * AddOrganization and AddSite follow their change with Save.
 */
#include "cloudsim/sim_internal.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nw::cloudsim {

namespace {

void Log(const std::string& s) { std::fprintf(stderr, "cloudsim: %s\n", s.c_str()); }

// The state file holds private keys: written owner-only, whole under a
// temporary name and then renamed, so that a reader never sees half of it.
Status WritePrivateFile(const std::string& path, const std::string& text) {
  // Writers of one path share this temporary name, so calls must not overlap; Save holds saveMu
  // around its call.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot write " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop resumes at done; an interrupting signal
  // (EINTR) is no failure.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail("cannot write " + tmp + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file with the old keys gone.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail("cannot write " + tmp + ": " + std::strerror(errno));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Fail("cannot rename " + tmp + ": " + std::strerror(errno));
  return {};
}

// The state file's content, or null when there is none yet.
Expected<nlohmann::json> ReadStateFile(const std::string& path) {
  // Only a missing file counts as none yet. One that cannot be read or parsed, an empty one
  // included, makes Start fail, so that kept keys are not replaced by new ones.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return nlohmann::json();
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(path + " is not a JSON object");
  return j;
}

// The form KeptOrNewCA reads back. Save adds an organisation's id, name and key type to the same
// object.
nlohmann::json KeptCA(const CA& ca) { return {{"key", PrivateKeyPEM(ca.key.get())}, {"cert", ca.certPEM}}; }

// A CA from the state file's member, checked, or a new one.
Expected<CA> KeptOrNewCA(const nlohmann::json& kept, const std::string& commonName, KeyType t,
                         const std::string& organization) {
  // Null means nothing was kept. A damaged entry fails below instead of yielding a new CA, which
  // clients trusting the old one would reject.
  if (kept.is_null()) return NewCA(commonName, t, organization);
  if (!kept.is_object() || !kept.contains("key") || !kept.contains("cert") || !kept["key"].is_string() ||
      !kept["cert"].is_string())
    return Fail("a kept CA is {\"key\", \"cert\"}");
  return LoadCA(kept["key"].get<std::string>(), kept["cert"].get<std::string>());
}

// Keeps a counter raised while the object lives, so a coroutine that returns, throws or has its
// frame destroyed counts down alike. The counter must outlive the frame: Impl declares io after
// its counters, so io is destroyed first.
struct Counted {
  explicit Counted(std::atomic<int>& c) : c(c) { ++c; }
  ~Counted() { --c; }
  std::atomic<int>& c;
};

}  // namespace

// --- Services -------------------------------------------------------------------

std::shared_ptr<const Organization> Sim::Impl::Org(const std::string& id) const {
  // The lock covers the lookup alone: a stored organisation is const and shared, so callers read
  // it without one.
  std::lock_guard l(orgsMu);
  auto it = orgs.find(id);
  return it == orgs.end() ? nullptr : it->second;
}

void Sim::Impl::AddSite(const std::string& org, const std::string& site, const std::string& pem) {
  {
    // The block releases sitesMu before Save, which locks it again; std::mutex is not recursive,
    // so saving inside it would deadlock.
    std::lock_guard l(sitesMu);
    siteKeys[org + "/" + site] = pem;
  }
  Save();
}

std::optional<std::string> Sim::Impl::SiteKey(const std::string& org, const std::string& site) const {
  std::lock_guard l(sitesMu);
  auto it = siteKeys.find(org + "/" + site);
  if (it == siteKeys.end()) return std::nullopt;
  return it->second;
}

// Does not save by itself: Start adds several organisations and saves once at its end, while
// AddOrganization saves after its one.
Expected<std::shared_ptr<const Organization>> Sim::Impl::AddOrg(const nlohmann::json& j, const nlohmann::json& kept) {
  if (!j.is_object()) return Fail("an organization is an object");
  auto id = j.value("id", std::string());
  if (id.empty() || id.find(':') != std::string::npos) return Fail("organization id: a text without ':'");
  auto type = KeyTypeFromText(j.value("caKeyType", std::string("EC")));
  if (!type) return Fail(type.error());
  auto org = std::make_shared<Organization>();
  org->id = id;
  org->name = j.value("name", id);
  org->caKeyType = *type;
  // Made before taking the lock, since generating a key takes time and would hold up lookups by
  // running requests.
  auto ca = KeptOrNewCA(kept, "cloudsim org CA " + id, *type, id);
  if (!ca) return Fail(ca.error());
  org->ca = std::move(*ca);
  // The duplicate check and the insertion share one lock, so of two concurrent calls with the same
  // id one fails and drops its CA.
  std::lock_guard l(orgsMu);
  if (orgs.count(id)) return Fail("organization " + id + " exists");
  orgs[id] = org;
  return org;
}

// --- SimState -------------------------------------------------------------------

Expected<nlohmann::json> Sim::Impl::AddOrganization(const nlohmann::json& j) {
  auto o = AddOrg(j);
  if (!o) return Fail(o.error());
  Save();
  return nlohmann::json{{"id", (*o)->id}, {"name", (*o)->name}, {"caKeyType", KeyTypeText((*o)->caKeyType)},
                        {"caPem", (*o)->ca.certPEM}};
}

// Of use after Start: a port is 0 until Listen has bound it, and BaseURL is built from one.
nlohmann::json Sim::Impl::InfoJSON() const {
  return {{"port", port},
          {"controlPort", controlPort},
          {"upgraderPort", upgraderPort},
          {"baseURL", BaseURL()},
          {"caPem", serverCA.certPEM},
          {"cloudClientCaPem", cloudClientCA.certPEM},
          {"modules", [&] {
             nlohmann::json names = nlohmann::json::array();
             for (const auto& m : modules) names.push_back(m->Name());
             return names;
           }()}};
}

// Copies the state under the locks, then writes the file with orgsMu and sitesMu released, so that
// disk work does not hold up lookups. Callers must hold none of the three mutexes.
void Sim::Impl::Save() {
  if (options.stateFile.empty()) return;
  nlohmann::json j = {{"serverCA", KeptCA(serverCA)}, {"cloudClientCA", KeptCA(cloudClientCA)}};
  {
    std::lock_guard l(orgsMu);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, o] : orgs) {
      nlohmann::json entry = KeptCA(o->ca);
      entry["id"] = o->id;
      entry["name"] = o->name;
      entry["caKeyType"] = KeyTypeText(o->caKeyType);
      list.push_back(std::move(entry));
    }
    j["organizations"] = std::move(list);
  }
  {
    std::lock_guard l(sitesMu);
    j["sites"] = siteKeys;
  }
  std::lock_guard l(saveMu);
  if (auto r = WritePrivateFile(options.stateFile, j.dump(2) + "\n"); !r) Log(r.error());
}

nlohmann::json Sim::Impl::OrgsJSON() const {
  std::lock_guard l(orgsMu);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, o] : orgs)
    out.push_back({{"id", o->id}, {"name", o->name}, {"caKeyType", KeyTypeText(o->caKeyType)}, {"caPem", o->ca.certPEM}});
  return out;
}

// --- requests -------------------------------------------------------------------

Module* Sim::Impl::Resolve(Request& r) {
  // If "prod" is a known environment and "foo" a module, "/prod/foo/rest?x=1" gives query "x=1",
  // first "prod" (e1 = 5), second "foo" (e2 = 9) and path "/rest". With nothing after the service,
  // the path is "/".
  std::string path = r.target.substr(0, r.target.find('?'));
  if (auto q = r.target.find('?'); q != std::string::npos) r.query = r.target.substr(q + 1);
  auto seg = [&](size_t from, size_t* end) {
    size_t e = path.find('/', from);
    *end = e == std::string::npos ? path.size() : e;
    return path.substr(from, *end - from);
  };
  size_t e1 = 0, e2 = 0;
  std::string first = path.size() > 1 ? seg(1, &e1) : "";
  std::string second = e1 < path.size() ? seg(e1 + 1, &e2) : "";
  // The trace collector's OTLP path stands at the root of its host.
  bool otlp = path.rfind("/otlp/", 0) == 0;
  // This path names no service, so the module is set here, and below it keeps its whole path
  // instead of losing two segments.
  if (otlp) second = "tracecollector";
  auto it = byName.find(second);
  bool fixed = first == "fixed" || otlp;
  // A module is reachable in one form: under "fixed" or the OTLP path if Fixed() is true, under an
  // environment if not.
  if (it == byName.end() || (!fixed && !KnownEnv(first)) || it->second->Fixed() != fixed) {
    r.service = "";
    return nullptr;
  }
  r.env = fixed ? "" : first;
  r.service = second;
  r.path = otlp ? path : e2 < path.size() ? path.substr(e2) : "/";
  return it->second;
}

// Turns a request into an Outcome for Serve to carry out: an answer, a wait and then an answer, or
// neither, which closes the connection. Each path adds one record, with status 0 for a close or an
// injected stall.
Sim::Impl::Outcome Sim::Impl::Dispatch(Request& r) {
  Module* m = Resolve(r);
  if (m == nullptr) {
    recorder.Add(r, 404, "");
    return {Answer::Message(404, "no such service"), 0, {}};
  }
  // Done before the faults are looked at, so that a request met by an injected fault is recorded
  // with its checks too.
  r.checks = m->Check(r);
  if (auto f = faults.Take(r.service)) {
    if (f->close) {
      recorder.Add(r, 0, "close");
      return {std::nullopt, 0, {}};
    }
    if (f->stallMs > 0) {
      recorder.Add(r, 0, "stall");
      // The module runs after the wait. The lambda holds r by reference, so the Request must
      // outlive the call; Serve keeps it in its frame meanwhile.
      return {std::nullopt, f->stallMs, [m, r] { return m->Serve(r); }};
    }
    recorder.Add(r, f->status, "status");
    return {Answer{f->status, f->contentType, f->body, {}}, 0, {}};
  }
  Answer a = m->Serve(r);
  if (a.close) {
    recorder.Add(r, 0, "close");
    return {std::nullopt, 0, {}};
  }
  if (a.stallMs > 0) {
    // Here the module has already run, so its real status is recorded before the wait.
    recorder.Add(r, a.status, "stall");
    int ms = std::exchange(a.stallMs, 0);
    return {std::nullopt, ms, [a] { return a; }};
  }
  recorder.Add(r, a.status, "");
  return {std::move(a), 0, {}};
}

// --- listeners ------------------------------------------------------------------

awaitable<void> Sim::Impl::Session(tcp::socket sock, Listener kind) {
  // Stop waits for running to fall to 0; AcceptLoop holds open against maxConnections.
  Counted alive(running);
  Counted serving(open);
  auto conn = std::make_shared<Conn>(sock.get_executor());
  {
    std::lock_guard l(connsMu);
    // Dropping ended connections here keeps the list from growing with each one ever accepted.
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](auto& w) { return w.expired(); }), conns.end());
    conns.push_back(conn);
  }
  error_code ec;
  if (kind != Listener::Cloud) {
    beast::tcp_stream stream(std::move(sock));
    conn->sock = &stream.socket();
    co_await Serve(*conn, stream, stream, kind, std::nullopt, false);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    // The choice is made per connection: switching the fault affects new ones, while open ones
    // keep their certificate.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), faults.untrustedTLS ? untrusted : tls);
    conn->sock = &beast::get_lowest_layer(stream).socket();
    beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(options.headerTimeoutMs));
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      std::optional<std::string> subject;
      bool verified = false;
      if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
        subject = NameText(X509_get_subject_name(peer));
        // The callback set in SetUpTLS lets a bad chain through the handshake, but OpenSSL still
        // keeps the verification error, and that is read here.
        verified = SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
        X509_free(peer);
      }
      co_await Serve(*conn, stream, beast::get_lowest_layer(stream), Listener::Cloud, subject, verified);
      // Bounds the wait for the client's part of the TLS closing, so that a silent client cannot
      // keep the session alive.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }
  }
  // The pointer led into the stream, which ended with its block. Nothing suspends between the two,
  // so a Close posted to this strand cannot run while it dangles.
  conn->sock = nullptr;
}

// The strand made for a socket carries both its Session and what Conn::Close posts, so the two do
// not touch the socket at once although several threads run io.
awaitable<void> Sim::Impl::AcceptLoop(std::shared_ptr<tcp::acceptor> acc, Listener kind) {
  Counted alive(running);
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(io), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acc->is_open() || stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: a moment's pause rather than a spin.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Linger with zero seconds makes close send a reset. The three listeners share open, so the
    // limit covers them together.
    if (open.load() >= options.maxConnections) {
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    // Let out of this handler, an exception would leave io.run and end the process; logged here,
    // it costs one connection.
    asio::co_spawn(ex, Session(std::move(sock), kind), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Log(std::string("a connection failed: ") + x.what());
      }
    });
  }
}

// With wanted 0 the system picks the port, and port receives the real one. The accept loop is
// merely queued here: until Start's threads run io, clients wait in the backlog.
Status Sim::Impl::Listen(std::shared_ptr<tcp::acceptor>& acc, int& port, int wanted, Listener kind) {
  error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  if (ec) return Fail("bad address " + options.address);
  // The control endpoint hands out tokens and keys to anyone who asks.
  if (!addr.is_loopback()) return Fail("only loopback addresses are served, not " + options.address);
  acc = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint ep(addr, static_cast<uint16_t>(wanted));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen on " + options.address + ":" + std::to_string(wanted) + ": " + ec.message());
  port = acc->local_endpoint().port();
  asio::co_spawn(io, AcceptLoop(acc, kind), asio::detached);
  return {};
}

// cloudClientCA must be set before this runs: both contexts load it to judge client certificates,
// whichever CA signs the server's own.
Status Sim::Impl::SetUpTLS(ssl::context& ctx, const CA& ca) {
  auto key = NewKey(KeyType::EC);
  if (!key) return Fail(key.error());
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("cloudsim"), -1, -1, 0);
  auto cert = Issue(ca, key->get(), name, {.serverAuth = true, .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  X509_NAME_free(name);
  if (!cert) return Fail(cert.error());
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(c, cert->get()) != 1 || SSL_CTX_use_PrivateKey(c, key->get()) != 1)
    return Fail("the server certificate does not load");
  // Client certificates are asked for, never required; whether one
  // chains to the cloud-client CA is kept for the mutual-TLS routes.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(c), cloudClientCA.cert.get());
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // The context takes over the list and frees the names in it, hence a copy.
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cloudClientCA.cert.get())));
  SSL_CTX_set_client_CA_list(c, names);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // With peer verification on, OpenSSL refuses to resume sessions unless an id context is set; 8
  // is the length of "cloudsim".
  SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>("cloudsim"), 8);
  return {};
}

Sim::Sim(SimOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}

// Stop does nothing if Start failed, so the acceptors and modules are released here, while io
// still exists.
Sim::~Sim() {
  Stop();
  impl_->acceptor.reset();
  impl_->controlAcceptor.reset();
  impl_->upgraderAcceptor.reset();
  impl_->modules.clear();
}

Status Sim::Start() {
  Impl& m = *impl_;
  nlohmann::json kept;
  if (!m.options.stateFile.empty()) {
    auto read = ReadStateFile(m.options.stateFile);
    if (!read) return Fail(read.error());
    kept = std::move(*read);
  }
  // Null for a fresh start and for an absent member alike; KeptOrNewCA then makes a new CA.
  auto member = [&](const char* name) { return kept.is_object() ? kept.value(name, nlohmann::json()) : nlohmann::json(); };
  auto ca = KeptOrNewCA(member("serverCA"), "cloudsim test CA", KeyType::EC, "cloudsim");
  auto bad = NewCA("cloudsim untrusted CA", KeyType::EC, "cloudsim");
  auto client = KeptOrNewCA(member("cloudClientCA"), "cloudsim cloud-client CA", KeyType::EC, "cloudsim");
  for (auto* c : {&ca, &bad, &client})
    if (!*c) return Fail(c->error());
  m.serverCA = std::move(*ca);
  m.untrustedCA = std::move(*bad);
  m.cloudClientCA = std::move(*client);
  if (auto r = m.SetUpTLS(m.tls, m.serverCA); !r) return r;
  if (auto r = m.SetUpTLS(m.untrusted, m.untrustedCA); !r) return r;

  const nlohmann::json& cfg = m.options.config;
  if (!cfg.is_object()) return Fail("the configuration is a JSON object");
  for (const auto& [k, _] : cfg.items())
    if (k != "organizations" && k != "modules") return Fail("configuration: unknown member " + k);
  // Without the member there is one default organisation; an empty array adds none.
  nlohmann::json orgs = cfg.value("organizations", nlohmann::json::array({{{"id", kDefaultOrganizationID}, {"name", "Organization 1"}}}));
  if (!orgs.is_array()) return Fail("organizations: an array");
  // The kept organisations first, with their CAs; the configuration's
  // come afresh unless kept.
  nlohmann::json keptOrgs = member("organizations");
  if (!keptOrgs.is_null() && !keptOrgs.is_array()) return Fail("state file: organizations is an array");
  for (const auto& o : keptOrgs.is_array() ? keptOrgs : nlohmann::json::array()) {
    if (!o.is_object()) return Fail("state file: an organization is an object");
    // Built even if key or cert is absent: the nulls make KeptOrNewCA fail, where a null in place
    // of the object would quietly give a new CA.
    nlohmann::json ca = {{"key", o.value("key", nlohmann::json())}, {"cert", o.value("cert", nlohmann::json())}};
    if (auto r = m.AddOrg(o, ca); !r) return Fail("state file: organizations: " + r.error());
  }
  for (const auto& o : orgs) {
    // The kept entry wins as a whole: a name or caKeyType changed in the configuration has no
    // effect while the state file holds that id.
    if (o.is_object() && o.contains("id") && o["id"].is_string() && m.Org(o["id"].get<std::string>())) continue;
    if (auto r = m.AddOrg(o); !r) return Fail("organizations: " + r.error());
  }
  nlohmann::json sites = member("sites");
  if (!sites.is_null()) {
    if (!sites.is_object()) return Fail("state file: sites is an object");
    for (const auto& [k, v] : sites.items()) {
      if (!v.is_string()) return Fail("state file: the key of site " + k + " is not a text");
      m.siteKeys[k] = v.get<std::string>();
    }
  }
  nlohmann::json modcfg = cfg.value("modules", nlohmann::json::object());
  if (!modcfg.is_object()) return Fail("modules: an object");
  for (const auto& reg : Registry()) {
    // byName borrows what modules owns; a growing vector moves the unique_ptrs, not the modules,
    // so the pointers stay valid.
    auto mod = reg.make(m);
    m.byName[mod->Name()] = mod.get();
    m.modules.push_back(std::move(mod));
  }
  for (const auto& [k, _] : modcfg.items())
    if (!m.byName.count(k)) return Fail("modules: no module " + k);
  for (auto& mod : m.modules)
    if (auto r = mod->Configure(modcfg.value(mod->Name(), nlohmann::json())); !r) return r;

  // Bound before the modules start, so that BaseURL and UpgraderURL already carry the real ports.
  if (auto r = m.Listen(m.acceptor, m.port, m.options.port, Impl::Listener::Cloud); !r) return r;
  if (auto r = m.Listen(m.controlAcceptor, m.controlPort, m.options.controlPort, Impl::Listener::Control); !r) return r;
  if (auto r = m.Listen(m.upgraderAcceptor, m.upgraderPort, m.options.upgraderPort, Impl::Listener::Upgrader); !r) return r;
  for (auto& mod : m.modules)
    if (auto r = mod->Start(m.options.address); !r) return Fail(mod->Name() + ": " + r.error());
  m.Save();
  for (int i = 0; i < std::max(1, m.options.threads); ++i) m.threads.emplace_back([&m] { m.io.run(); });
  m.started = true;
  return {};
}

void Sim::Stop() {
  Impl& m = *impl_;
  // One caller gets through; a later one returns at once. A pool thread must not call this, as it
  // cannot join itself.
  if (!m.started || m.stopping.exchange(true)) return;
  asio::post(m.io, [&m] {
    error_code ec;
    if (m.acceptor) m.acceptor->close(ec);
    if (m.controlAcceptor) m.controlAcceptor->close(ec);
    if (m.upgraderAcceptor) m.upgraderAcceptor->close(ec);
  });
  std::vector<std::shared_ptr<Impl::Conn>> open;
  {
    std::lock_guard l(m.connsMu);
    for (auto& w : m.conns)
      if (auto c = w.lock()) open.push_back(c);
  }
  for (auto& c : open) c->Close();
  for (auto& mod : m.modules) mod->Stop();
  // The sessions end on their own once their sockets are closed.
  for (int i = 0; i < 500 && m.running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After at most 5 s (500 times 10 ms) the loop is stopped regardless; a coroutine still
  // suspended has its frame destroyed with io.
  m.io.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
}

int Sim::Port() const { return impl_->port; }
int Sim::ControlPort() const { return impl_->controlPort; }
int Sim::UpgraderPort() const { return impl_->upgraderPort; }
std::string Sim::CAPEM() const { return impl_->serverCA.certPEM; }
std::string Sim::CloudClientCAPEM() const { return impl_->cloudClientCA.certPEM; }

nlohmann::json Sim::Settings() const { return impl_->SettingsJSON(); }
nlohmann::json Sim::Info() const { return impl_->InfoJSON(); }

}  // namespace nw::cloudsim
