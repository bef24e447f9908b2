#include <cstring>
#include "cloudsim/sim.hpp"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "cloudsim/control.hpp"
#include "cloudsim/module.hpp"
#include "cloudsim/pki.hpp"
#include "cloudsim/record.hpp"

namespace nw::cloudsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 8u << 20;
constexpr auto kIoTimeout = std::chrono::seconds(60);

void Log(const std::string& s) { std::fprintf(stderr, "cloudsim: %s\n", s.c_str()); }

// The state file holds private keys: written owner-only, whole under a
// temporary name and then renamed, so that a reader never sees half of it.
Status WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot write " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail("cannot write " + tmp + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail("cannot write " + tmp + ": " + std::strerror(errno));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Fail("cannot rename " + tmp + ": " + std::strerror(errno));
  return {};
}

// The state file's content, or null when there is none yet.
Expected<nlohmann::json> ReadStateFile(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return nlohmann::json();
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(path + " is not a JSON object");
  return j;
}

nlohmann::json KeptCA(const CA& ca) { return {{"key", PrivateKeyPEM(ca.key.get())}, {"cert", ca.certPEM}}; }

// A CA from the state file's member, checked, or a new one.
Expected<CA> KeptOrNewCA(const nlohmann::json& kept, const std::string& commonName, KeyType t,
                         const std::string& organization) {
  if (kept.is_null()) return NewCA(commonName, t, organization);
  if (!kept.is_object() || !kept.contains("key") || !kept.contains("cert") || !kept["key"].is_string() ||
      !kept["cert"].is_string())
    return Fail("a kept CA is {\"key\", \"cert\"}");
  return LoadCA(kept["key"].get<std::string>(), kept["cert"].get<std::string>());
}

// One open connection, so that Stop can close it and end a stall.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex) : ex(std::move(ex)) {}
  asio::any_io_executor ex;
  tcp::socket* sock = nullptr;        // set and cleared on the strand
  asio::steady_timer* stall = nullptr;
  void Close() {
    asio::post(ex, [self = shared_from_this()] {
      error_code ec;
      if (self->sock != nullptr) {
        self->sock->shutdown(tcp::socket::shutdown_both, ec);
        self->sock->close(ec);
      }
      if (self->stall != nullptr) self->stall->cancel();
    });
  }
};

struct Counted {
  explicit Counted(std::atomic<int>& c) : c(c) { ++c; }
  ~Counted() { --c; }
  std::atomic<int>& c;
};

// What a dispatcher makes of one request.
// The three listeners: the services over HTTPS, the control endpoint and
// the upgrader app's stand-in, both plain HTTP.
enum class Listener { Cloud, Control, Upgrader };

struct Outcome {
  std::optional<Answer> answer;  // none: close without an answer
  int stallMs = 0;               // wait this long, then `then` answers
  std::function<Answer()> then;
};

}  // namespace

struct Sim::Impl : Services, SimState {
  explicit Impl(SimOptions o) : options(std::move(o)), tls(ssl::context::tls_server), untrusted(ssl::context::tls_server) {}

  SimOptions options;
  CA serverCA, untrustedCA, cloudClientCA;
  ssl::context tls, untrusted;
  std::vector<std::unique_ptr<Module>> modules;
  std::map<std::string, Module*> byName;
  mutable std::mutex orgsMu;
  std::map<std::string, std::shared_ptr<const Organization>> orgs;
  mutable std::mutex sitesMu;
  std::map<std::string, std::string> siteKeys;  // "org/site" -> MQTT public key
  // Serialises the writers of the state file, so that the last change is
  // the one on disk.
  std::mutex saveMu;
  Recorder recorder;
  Faults faults;

  std::shared_ptr<tcp::acceptor> acceptor, controlAcceptor, upgraderAcceptor;
  int port = 0, controlPort = 0, upgraderPort = 0;
  std::vector<std::thread> threads;
  std::mutex connsMu;
  std::vector<std::weak_ptr<Conn>> conns;
  std::atomic<int> open{0};     // connections being served
  std::atomic<int> running{0};  // coroutines alive
  std::atomic<bool> stopping{false};
  bool started = false;
  // Last, so that it goes first: its destruction ends the frames of
  // coroutines that never finished.
  asio::io_context io;

  // --- Services -----------------------------------------------------------------
  std::shared_ptr<const Organization> Org(const std::string& id) const override {
    std::lock_guard l(orgsMu);
    auto it = orgs.find(id);
    return it == orgs.end() ? nullptr : it->second;
  }
  const CA& CloudClientCA() const override { return cloudClientCA; }
  const CA& ServerCA() const override { return serverCA; }
  std::string BaseURL() const override { return "https://" + options.address + ":" + std::to_string(port); }
  std::string UpgraderURL() const override {
    return "http://" + options.address + ":" + std::to_string(upgraderPort) + "/update";
  }
  void AddSite(const std::string& org, const std::string& site, const std::string& pem) override {
    {
      std::lock_guard l(sitesMu);
      siteKeys[org + "/" + site] = pem;
    }
    Save();
  }
  std::optional<std::string> SiteKey(const std::string& org, const std::string& site) const override {
    std::lock_guard l(sitesMu);
    auto it = siteKeys.find(org + "/" + site);
    if (it == siteKeys.end()) return std::nullopt;
    return it->second;
  }

  // An organisation of the configuration, a control call or the state
  // file; `kept` is its CA from the state file (null: a new one).
  Expected<std::shared_ptr<const Organization>> AddOrg(const nlohmann::json& j, const nlohmann::json& kept = nullptr) {
    if (!j.is_object()) return Fail("an organization is an object");
    auto id = j.value("id", std::string());
    if (id.empty() || id.find(':') != std::string::npos) return Fail("organization id: a text without ':'");
    auto type = KeyTypeFromText(j.value("caKeyType", std::string("EC")));
    if (!type) return Fail(type.error());
    auto org = std::make_shared<Organization>();
    org->id = id;
    org->name = j.value("name", id);
    org->caKeyType = *type;
    auto ca = KeptOrNewCA(kept, "cloudsim org CA " + id, *type, id);
    if (!ca) return Fail(ca.error());
    org->ca = std::move(*ca);
    std::lock_guard l(orgsMu);
    if (orgs.count(id)) return Fail("organization " + id + " exists");
    orgs[id] = org;
    return org;
  }
  // --- SimState -----------------------------------------------------------------
  Recorder& Requests() override { return recorder; }
  Faults& FaultTable() override { return faults; }
  const std::vector<std::unique_ptr<Module>>& Modules() const override { return modules; }
  Expected<nlohmann::json> AddOrganization(const nlohmann::json& j) override {
    auto o = AddOrg(j);
    if (!o) return Fail(o.error());
    Save();
    return nlohmann::json{{"id", (*o)->id}, {"name", (*o)->name}, {"caKeyType", KeyTypeText((*o)->caKeyType)},
                          {"caPem", (*o)->ca.certPEM}};
  }
  nlohmann::json Organizations() const override { return OrgsJSON(); }
  std::shared_ptr<const Organization> FindOrganization(const std::string& id) const override { return Org(id); }
  nlohmann::json InfoJSON() const override {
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
  nlohmann::json SettingsJSON() const override { return SettingsFor(modules, serverCA.certPEM); }

  // Writes the state file (when there is one); a failure is logged, the
  // running simulator keeps its state.
  void Save() {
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

  nlohmann::json OrgsJSON() const {
    std::lock_guard l(orgsMu);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, o] : orgs)
      out.push_back({{"id", o->id}, {"name", o->name}, {"caKeyType", KeyTypeText(o->caKeyType)}, {"caPem", o->ca.certPEM}});
    return out;
  }

  // --- requests -----------------------------------------------------------------
  // The module of "/{env}/{service}/rest" or "/fixed/{service}/rest"
  // (env, service, path and query filled in), or null.
  Module* Resolve(Request& r) {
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
    if (otlp) second = "tracecollector";
    auto it = byName.find(second);
    bool fixed = first == "fixed" || otlp;
    if (it == byName.end() || (!fixed && !KnownEnv(first)) || it->second->Fixed() != fixed) {
      r.service = "";
      return nullptr;
    }
    r.env = fixed ? "" : first;
    r.service = second;
    r.path = otlp ? path : e2 < path.size() ? path.substr(e2) : "/";
    return it->second;
  }

  Outcome Dispatch(Request& r) {
    Module* m = Resolve(r);
    if (m == nullptr) {
      recorder.Add(r, 404, "");
      return {Answer::Message(404, "no such service"), 0, {}};
    }
    r.checks = m->Check(r);
    if (auto f = faults.Take(r.service)) {
      if (f->close) {
        recorder.Add(r, 0, "close");
        return {std::nullopt, 0, {}};
      }
      if (f->stallMs > 0) {
        recorder.Add(r, 0, "stall");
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
      recorder.Add(r, a.status, "stall");
      int ms = std::exchange(a.stallMs, 0);
      return {std::nullopt, ms, [a] { return a; }};
    }
    recorder.Add(r, a.status, "");
    return {std::move(a), 0, {}};
  }

  // The body into the sink as it arrives, then the sink's answer; the
  // connection closes after it.
  template <class Stream>
  awaitable<void> ReadIntoSink(Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buf,
                               http::request_parser<http::string_body>& head, Request& r, BodySink& sink) {
    if (sink.ResetAtStart()) {
      recorder.Add(r, 0, "reset");
      error_code ec;
      lowest.socket().set_option(asio::socket_base::linger(true, 0), ec);
      lowest.socket().close(ec);
      co_return;
    }
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the sink takes any size
    std::vector<char> chunk(256 * 1024);
    error_code ec;
    bool reset = false;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      lowest.expires_after(kIoTimeout);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      size_t got = chunk.size() - parser.get().body().size;
      if (got > 0 && !sink.Write(std::string_view(chunk.data(), got))) {
        reset = true;
        break;
      }
    }
    Answer a = sink.Finish(!ec && !reset);
    recorder.Add(r, reset || ec ? 0 : a.status, reset ? "reset" : "");
    if (reset) {
      lowest.socket().set_option(asio::socket_base::linger(true, 0), ec);
      lowest.socket().close(ec);
      co_return;
    }
    if (ec) co_return;
    http::response<http::string_body> res{static_cast<http::status>(a.status), parser.get().version()};
    res.set(http::field::server, "cloudsim");
    if (!a.body.empty()) res.set(http::field::content_type, a.contentType);
    res.body() = std::move(a.body);
    res.keep_alive(false);
    res.prepare_payload();
    lowest.expires_after(kIoTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  }

  template <class Stream>
  awaitable<void> Serve(Conn& conn, Stream& stream, beast::tcp_stream& lowest, Listener kind,
                        std::optional<std::string> subject, bool verified) {
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      // A module's sink takes any size: the limit is set once the head says
      // where the body goes.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      lowest.expires_after(std::chrono::milliseconds(first ? options.headerTimeoutMs : options.idleTimeoutMs));
      error_code ec;
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (!ec && !parser.is_done() && kind == Listener::Cloud) {
        // A module may take a large body as it arrives.
        Request head;
        head.method = std::string(parser.get().method_string());
        head.target = std::string(parser.get().target());
        for (const auto& f : parser.get()) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        Module* m = Resolve(head);
        std::unique_ptr<BodySink> sink = m ? m->StreamBody(head) : nullptr;
        if (sink) {
          co_await ReadIntoSink(stream, lowest, buf, parser, head, *sink);
          co_return;
        }
      }
      if (!ec && !parser.is_done()) {
        if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) ec = http::error::body_limit;
        parser.body_limit(kMaxBodyBytes);
      }
      if (!ec && !parser.is_done()) {
        lowest.expires_after(kIoTimeout);
        co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      }
      first = false;
      if (ec) {
        int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
        bool answerable = ec != http::error::end_of_stream && ec != beast::error::timeout &&
                          ec != asio::error::eof && ec != asio::error::operation_aborted &&
                          ec != asio::error::connection_reset && ec != http::error::partial_message &&
                          ec.category() != asio::error::get_ssl_category() && ec != ssl::error::stream_truncated;
        if (answerable) {
          // A request the server cannot read: say so and close.
          http::response<http::string_body> res{static_cast<http::status>(status), 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
          res.keep_alive(false);
          res.prepare_payload();
          lowest.expires_after(std::chrono::seconds(5));
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        }
        co_return;
      }
      auto& msg = parser.get();
      Request r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(msg.body());
      r.clientSubject = subject;
      r.clientVerified = verified;
      if (conn.sock) {
        error_code pe;
        auto remote = conn.sock->remote_endpoint(pe);
        if (!pe) r.peer = remote.address().to_string();
      }
      bool keepAlive = msg.keep_alive();
      unsigned version = msg.version();
      if (const std::string* enc = r.Header("Content-Encoding"); enc && *enc == "gzip" && !r.body.empty()) {
        auto plain = Gunzip(r.body, kMaxBodyBytes);
        if (!plain) {
          http::response<http::string_body> res{http::status::bad_request, version};
          res.body() = "the gzip body does not inflate\n";
          res.keep_alive(false);
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
          co_return;
        }
        r.body = std::move(*plain);
      }

      Outcome out;
      if (kind == Listener::Control) {
        out.answer = HandleControl(*this, r);
      } else if (kind == Listener::Upgrader) {
        r.service = "upgraderapp";
        r.path = r.target.substr(0, r.target.find('?'));
        Answer a = ServeUpgraderApp(*byName.at("update"), r);
        recorder.Add(r, a.status, "");
        out.answer = std::move(a);
      } else {
        out = Dispatch(r);
      }
      if (out.stallMs > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(out.stallMs));
        conn.stall = &t;
        lowest.expires_never();
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        conn.stall = nullptr;
        if (stopping || conn.sock == nullptr || !conn.sock->is_open()) co_return;
        out.answer = out.then();
      }
      if (!out.answer) co_return;  // closed without an answer
      if (out.answer->streamBytes > 0) {
        co_await WriteStreamed(conn, stream, lowest, *out.answer, version);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(out.answer->status), version};
      res.set(http::field::server, "cloudsim");
      res.set(http::field::content_type, out.answer->contentType);
      for (const auto& [k, v] : out.answer->headers) res.insert(k, v);
      res.body() = std::move(out.answer->body);
      res.keep_alive(keepAlive);
      res.prepare_payload();
      if (r.method == "HEAD") res.body().clear();
      lowest.expires_after(kIoTimeout);
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      if (ec || !keepAlive) co_return;
    }
  }

  // A large answer in pieces of 64 KiB, so that its size costs no memory;
  // the connection closes after it.
  template <class Stream>
  awaitable<void> WriteStreamed(Conn& conn, Stream& stream, beast::tcp_stream& lowest, const Answer& a,
                                unsigned version) {
    http::response<http::buffer_body> res{static_cast<http::status>(a.status), version};
    res.set(http::field::server, "cloudsim");
    res.set(http::field::content_type, a.contentType);
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    if (a.noContentLength) {
      res.chunked(true);
    } else {
      res.content_length(a.streamBytes);
    }
    res.keep_alive(false);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    error_code ec;
    lowest.expires_after(kIoTimeout);
    co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    size_t pieceSize = a.pieceBytes > 0 ? a.pieceBytes : 64 * 1024;
    std::string piece(pieceSize, 'x');
    std::string buf(pieceSize, '\0');
    bool held = false;
    uint64_t sent = 0;
    uint64_t end = a.cutAfter > 0 && a.cutAfter < a.streamBytes ? a.cutAfter : a.streamBytes;
    while (!ec && sent < end) {
      if (a.holdAfter > 0 && !held && sent >= a.holdAfter) {
        // A body that stops flowing with the connection open; Stop ends it.
        held = true;
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(a.holdMs));
        conn.stall = &t;
        lowest.expires_never();
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        conn.stall = nullptr;
        if (ec || stopping) co_return;
      }
      uint64_t limit = a.holdAfter > 0 && !held && a.holdAfter > sent ? a.holdAfter - sent : piece.size();
      size_t n = static_cast<size_t>(std::min<uint64_t>({piece.size(), end - sent, limit}));
      const char* data = piece.data();
      if (sent < a.body.size() || a.fill) {
        size_t head = sent < a.body.size() ? static_cast<size_t>(std::min<uint64_t>(n, a.body.size() - sent)) : 0;
        if (head) std::memcpy(buf.data(), a.body.data() + sent, head);
        if (a.fill) {
          a.fill(sent + head, buf.data() + head, n - head);
        } else {
          std::memset(buf.data() + head, 'x', n - head);
        }
        data = buf.data();
      }
      if (a.pieceDelayMs > 0 && sent > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(a.pieceDelayMs));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec || stopping) co_return;
      }
      res.body().data = const_cast<char*>(data);
      res.body().size = n;
      res.body().more = sent + n < a.streamBytes;
      lowest.expires_after(kIoTimeout);
      co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      sent += n;
    }
    // A body cut short ends with the connection, without its last bytes.
  }

  awaitable<void> Session(tcp::socket sock, Listener kind) {
    Counted alive(running);
    Counted serving(open);
    auto conn = std::make_shared<Conn>(sock.get_executor());
    {
      std::lock_guard l(connsMu);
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
      beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), faults.untrustedTLS ? untrusted : tls);
      conn->sock = &beast::get_lowest_layer(stream).socket();
      beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(options.headerTimeoutMs));
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      if (!ec) {
        std::optional<std::string> subject;
        bool verified = false;
        if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
          subject = NameText(X509_get_subject_name(peer));
          verified = SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
          X509_free(peer);
        }
        co_await Serve(*conn, stream, beast::get_lowest_layer(stream), Listener::Cloud, subject, verified);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
      }
    }
    conn->sock = nullptr;
  }

  awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, Listener kind) {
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
      if (open.load() >= options.maxConnections) {
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto ex = sock.get_executor();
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

  Status Listen(std::shared_ptr<tcp::acceptor>& acc, int& port, int wanted, Listener kind) {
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

  Status SetUpTLS(ssl::context& ctx, const CA& ca) {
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
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cloudClientCA.cert.get())));
    SSL_CTX_set_client_CA_list(c, names);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>("cloudsim"), 8);
    return {};
  }
};

Sim::Sim(SimOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}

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
  nlohmann::json orgs = cfg.value("organizations", nlohmann::json::array({{{"id", kDefaultOrganizationID}, {"name", "Organization 1"}}}));
  if (!orgs.is_array()) return Fail("organizations: an array");
  // The kept organisations first, with their CAs; the configuration's
  // come afresh unless kept.
  nlohmann::json keptOrgs = member("organizations");
  if (!keptOrgs.is_null() && !keptOrgs.is_array()) return Fail("state file: organizations is an array");
  for (const auto& o : keptOrgs.is_array() ? keptOrgs : nlohmann::json::array()) {
    if (!o.is_object()) return Fail("state file: an organization is an object");
    nlohmann::json ca = {{"key", o.value("key", nlohmann::json())}, {"cert", o.value("cert", nlohmann::json())}};
    if (auto r = m.AddOrg(o, ca); !r) return Fail("state file: organizations: " + r.error());
  }
  for (const auto& o : orgs) {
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
    auto mod = reg.make(m);
    m.byName[mod->Name()] = mod.get();
    m.modules.push_back(std::move(mod));
  }
  for (const auto& [k, _] : modcfg.items())
    if (!m.byName.count(k)) return Fail("modules: no module " + k);
  for (auto& mod : m.modules)
    if (auto r = mod->Configure(modcfg.value(mod->Name(), nlohmann::json())); !r) return r;

  if (auto r = m.Listen(m.acceptor, m.port, m.options.port, Listener::Cloud); !r) return r;
  if (auto r = m.Listen(m.controlAcceptor, m.controlPort, m.options.controlPort, Listener::Control); !r) return r;
  if (auto r = m.Listen(m.upgraderAcceptor, m.upgraderPort, m.options.upgraderPort, Listener::Upgrader); !r) return r;
  for (auto& mod : m.modules)
    if (auto r = mod->Start(m.options.address); !r) return Fail(mod->Name() + ": " + r.error());
  m.Save();
  for (int i = 0; i < std::max(1, m.options.threads); ++i) m.threads.emplace_back([&m] { m.io.run(); });
  m.started = true;
  return {};
}

void Sim::Stop() {
  Impl& m = *impl_;
  if (!m.started || m.stopping.exchange(true)) return;
  asio::post(m.io, [&m] {
    error_code ec;
    if (m.acceptor) m.acceptor->close(ec);
    if (m.controlAcceptor) m.controlAcceptor->close(ec);
    if (m.upgraderAcceptor) m.upgraderAcceptor->close(ec);
  });
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard l(m.connsMu);
    for (auto& w : m.conns)
      if (auto c = w.lock()) open.push_back(c);
  }
  for (auto& c : open) c->Close();
  for (auto& mod : m.modules) mod->Stop();
  // The sessions end on their own once their sockets are closed.
  for (int i = 0; i < 500 && m.running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
