#pragma once
// The simulator's insides, shared by its files: sim.cpp sets it up, runs
// its listeners and dispatches the requests; the sessions of connections
// (sim_sessions.hpp) are compiled once for plain HTTP (sim_plain.cpp) and
// once for TLS (sim_tls.cpp): each is a large unit to compile on its own.

#include "cloudsim/sim.hpp"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct Sim::Impl : Services, SimState {
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxBodyBytes = 8u << 20;
  static constexpr auto kIoTimeout = std::chrono::seconds(60);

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

  // The three listeners: the services over HTTPS, the control endpoint and
  // the upgrader app's stand-in, both plain HTTP.
  enum class Listener { Cloud, Control, Upgrader };

  // What a dispatcher makes of one request.
  struct Outcome {
    std::optional<Answer> answer;  // none: close without an answer
    int stallMs = 0;               // wait this long, then `then` answers
    std::function<Answer()> then;
  };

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
  std::shared_ptr<const Organization> Org(const std::string& id) const override;
  const CA& CloudClientCA() const override { return cloudClientCA; }
  const CA& ServerCA() const override { return serverCA; }
  std::string BaseURL() const override { return "https://" + options.address + ":" + std::to_string(port); }
  std::string UpgraderURL() const override {
    return "http://" + options.address + ":" + std::to_string(upgraderPort) + "/update";
  }
  void AddSite(const std::string& org, const std::string& site, const std::string& pem) override;
  std::optional<std::string> SiteKey(const std::string& org, const std::string& site) const override;

  // An organisation of the configuration, a control call or the state
  // file; `kept` is its CA from the state file (null: a new one).
  Expected<std::shared_ptr<const Organization>> AddOrg(const nlohmann::json& j, const nlohmann::json& kept = nullptr);
  // --- SimState -----------------------------------------------------------------
  Recorder& Requests() override { return recorder; }
  Faults& FaultTable() override { return faults; }
  const std::vector<std::unique_ptr<Module>>& Modules() const override { return modules; }
  Expected<nlohmann::json> AddOrganization(const nlohmann::json& j) override;
  nlohmann::json Organizations() const override { return OrgsJSON(); }
  std::shared_ptr<const Organization> FindOrganization(const std::string& id) const override { return Org(id); }
  nlohmann::json InfoJSON() const override;
  nlohmann::json SettingsJSON() const override { return SettingsFor(modules, serverCA.certPEM); }

  // Writes the state file (when there is one); a failure is logged, the
  // running simulator keeps its state.
  void Save();
  nlohmann::json OrgsJSON() const;

  // --- requests -----------------------------------------------------------------
  // The module of "/{env}/{service}/rest" or "/fixed/{service}/rest"
  // (env, service, path and query filled in), or null.
  Module* Resolve(Request& r);
  Outcome Dispatch(Request& r);

  // --- sessions (sim_sessions.hpp, compiled for each kind of stream) ------------
  // One connection's requests until it closes.
  template <class Stream>
  awaitable<void> Serve(Conn& conn, Stream& stream, beast::tcp_stream& lowest,
                        Listener kind, std::optional<std::string> subject, bool verified);
  // The body into the sink as it arrives, then the sink's answer; the
  // connection closes after it.
  template <class Stream>
  awaitable<void> ReadIntoSink(Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buf,
                               http::request_parser<http::string_body>& head, Request& r, BodySink& sink);
  // A large answer in pieces of 64 KiB, so that its size costs no memory;
  // the connection closes after it.
  template <class Stream>
  awaitable<void> WriteStreamed(Conn& conn, Stream& stream, beast::tcp_stream& lowest, const Answer& a,
                                unsigned version);

  // --- listeners ----------------------------------------------------------------
  awaitable<void> Session(tcp::socket sock, Listener kind);
  awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, Listener kind);
  Status Listen(std::shared_ptr<tcp::acceptor>& acc, int& port, int wanted, Listener kind);
  Status SetUpTLS(ssl::context& ctx, const CA& ca);
};

}  // namespace nw::cloudsim
