// The managed-device service of the software-delivery back end: what the
// host device of a "cellbox" site should run. A site request over mutual
// TLS (a client certificate of the cloud-client CA, else 401) with the site
// headers and the cached site token; no digest, no compression. It is
// reached through a listener of its own that passes connections on to the
// HTTPS listener, so that a test can make it refuse connections.
//
//   POST https://ADDR:PORT/{env}/manageddevice/get-managed-device-info
//        {"dvTrack", "vexoOsPolicyRule", "appIds": [ids], "setup": [{"hardwareId", "vexoOsVersion", "soc"}]}
//        -> 200 {"deviceSoftware": {"<hardwareId>_<vexoOsVersion>": state's entry, for each set-up entry
//                 the state has}, "appInfo": {id: state's entry, for each asked ID the state has}}
//        400 for another body
//   PUT  /control/manageddevice {"deviceSoftware": {"<hw>_<os>": {"upgradePaths": [...], "appReleases": {...}}},
//                                "appInfo": {id: {"name", "isDisruptive", "allowDowngrade", "isPrebundled"}}}
//        (members given replace the module's; also the --config member)
//   POST /control/manageddevice {"refuse": true | false}  the listener closes (connections are refused)
//        or listens again on its port
//
// State: the answers' sources, "queries" (the request bodies in order) and "refusing".
// Faults: the generic ones (a 500, a 200 with a body that is no JSON, ...).

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <array>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes one way until either side ends; then both close.
struct Pipe : std::enable_shared_from_this<Pipe> {
  explicit Pipe(tcp::socket a, asio::io_context& io) : client(std::move(a)), server(io) {}
  void Pump(tcp::socket& from, tcp::socket& to, std::shared_ptr<std::array<char, 16384>> buf) {
    from.async_read_some(asio::buffer(*buf), [self = shared_from_this(), &from, &to, buf](error_code ec, size_t n) {
      if (ec) return self->Close();
      asio::async_write(to, asio::buffer(buf->data(), n), [self, &from, &to, buf](error_code ec2, size_t) {
        if (ec2) return self->Close();
        self->Pump(from, to, buf);
      });
    });
  }
  void Close() {
    error_code ec;
    client.close(ec);
    server.close(ec);
  }
  tcp::socket client, server;
};

class ManagedDevice : public Module {
 public:
  explicit ManagedDevice(Services& s) : services_(s) {}
  std::string Name() const override { return "manageddevice"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = false, .token = true}, services_);
  }

  Status Configure(const nlohmann::json& cfg) override {
    if (cfg.is_null()) return {};
    if (!cfg.is_object()) return Fail("manageddevice: an object");
    std::lock_guard l(mu_);
    Merge(cfg);
    return {};
  }

  Answer Serve(const Request& r) override {
    if (r.method != "POST" || r.path != "/get-managed-device-info") return Answer::Message(404, "Not Found");
    if (!r.clientVerified) return Answer::Message(401, "a client certificate of the cloud is required");
    auto q = nlohmann::json::parse(r.body, nullptr, false);
    if (!q.is_object() || !q.value("appIds", nlohmann::json()).is_array() ||
        !q.value("setup", nlohmann::json()).is_array() || !q.value("dvTrack", nlohmann::json()).is_string() ||
        !q.value("vexoOsPolicyRule", nlohmann::json()).is_string())
      return Answer::Message(400, "the body is not a managed-device query");
    std::lock_guard l(mu_);
    if (queries_.size() < 1000) queries_.push_back(q);
    nlohmann::json software = nlohmann::json::object(), apps = nlohmann::json::object();
    for (const auto& s : q["setup"]) {
      if (!s.is_object() || !s.value("hardwareId", nlohmann::json()).is_string() ||
          !s.value("vexoOsVersion", nlohmann::json()).is_string())
        return Answer::Message(400, "a set-up entry lacks hardwareId or vexoOsVersion");
      const std::string key = s["hardwareId"].get<std::string>() + "_" + s["vexoOsVersion"].get<std::string>();
      if (deviceSoftware_.contains(key)) software[key] = deviceSoftware_[key];
    }
    for (const auto& id : q["appIds"]) {
      if (!id.is_number_integer()) return Answer::Message(400, "an app ID is not an integer");
      const std::string key = std::to_string(id.get<int64_t>());
      if (appInfo_.contains(key)) apps[key] = appInfo_[key];
    }
    return Answer::JSON(200, {{"deviceSoftware", software}, {"appInfo", apps}});
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/manageddevice") return std::nullopt;
    if (!body.is_object()) return Answer::Message(400, "an object");
    if (method == "PUT") {
      std::lock_guard l(mu_);
      Merge(body);
      return Answer::JSON(200, nlohmann::json::object());
    }
    if (method == "POST" && body.contains("refuse") && body["refuse"].is_boolean()) {
      if (auto r = Refuse(body["refuse"].get<bool>()); !r) return Answer::Message(500, r.error());
      return Answer::JSON(200, nlohmann::json::object());
    }
    return Answer::Message(405, "PUT the state or POST {\"refuse\"}");
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"deviceSoftware", deviceSoftware_}, {"appInfo", appInfo_}, {"queries", queries_},
            {"refusing", refusing_}, {"port", port_}};
  }

  void Settings(nlohmann::json& cloud) const override {
    std::lock_guard l(mu_);
    cloud["services"]["managedDevice"] = "https://" + address_ + ":" + std::to_string(port_) + "/{env}/manageddevice";
  }

  Status Start(const std::string& address) override {
    const std::string base = services_.BaseURL();  // https://ADDR:PORT
    target_ = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    address_ = address;
    error_code ec;
    addr_ = asio::ip::make_address(address, ec);
    if (ec) return Fail("bad address " + address);
    if (auto r = Listen(0); !r) return r;
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      error_code ec;
      if (acceptor_) acceptor_->close(ec);
      for (auto& w : pipes_)
        if (auto p = w.lock()) p->Close();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  void Merge(const nlohmann::json& body) {
    if (body.contains("deviceSoftware") && body["deviceSoftware"].is_object()) deviceSoftware_ = body["deviceSoftware"];
    if (body.contains("appInfo") && body["appInfo"].is_object()) appInfo_ = body["appInfo"];
  }

  // On the I/O thread only, or before it runs.
  Status Listen(uint16_t port) {
    error_code ec;
    acceptor_.emplace(io_);
    tcp::endpoint ep(addr_, port);
    acceptor_->open(ep.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("cannot listen: " + ec.message());
    {
      std::lock_guard l(mu_);
      port_ = acceptor_->local_endpoint().port();
    }
    Accept();
    return {};
  }

  void Accept() {
    acceptor_->async_accept([this](error_code ec, tcp::socket sock) {
      if (ec) return;  // closed
      auto pipe = std::make_shared<Pipe>(std::move(sock), io_);
      std::erase_if(pipes_, [](const auto& w) { return w.expired(); });
      pipes_.push_back(pipe);
      pipe->server.async_connect(tcp::endpoint(addr_, target_), [pipe](error_code ec2) {
        if (ec2) return pipe->Close();
        pipe->Pump(pipe->client, pipe->server, std::make_shared<std::array<char, 16384>>());
        pipe->Pump(pipe->server, pipe->client, std::make_shared<std::array<char, 16384>>());
      });
      Accept();
    });
  }

  Status Refuse(bool refuse) {
    std::promise<Status> done;
    asio::post(io_, [&] {
      Status r;
      error_code ec;
      if (refuse) {
        // Open connections go too: a client's kept-alive one would
        // otherwise still get through.
        if (acceptor_) acceptor_->close(ec);
        for (auto& w : pipes_)
          if (auto p = w.lock()) p->Close();
      } else if (!refuse && (!acceptor_ || !acceptor_->is_open())) {
        uint16_t port;
        {
          std::lock_guard l(mu_);
          port = static_cast<uint16_t>(port_);
        }
        r = Listen(port);
      }
      {
        std::lock_guard l(mu_);
        refusing_ = refuse;
      }
      done.set_value(r);
    });
    return done.get_future().get();
  }

  Services& services_;
  mutable std::mutex mu_;
  nlohmann::json deviceSoftware_ = nlohmann::json::object();
  nlohmann::json appInfo_ = nlohmann::json::object();
  nlohmann::json queries_ = nlohmann::json::array();
  bool refusing_ = false;
  int port_ = 0;

  std::string address_;
  asio::ip::address addr_;
  uint16_t target_ = 0;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::weak_ptr<Pipe>> pipes_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Module> NewManagedDevice(Services& s) { return std::make_unique<ManagedDevice>(s); }

}  // namespace nw::cloudsim
