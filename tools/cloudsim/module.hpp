#pragma once
// A service module of the simulated cloud: one cloud service, served under
// "/{env}/{name}/..." (or "/fixed/{name}/..." for an endpoint with one URL
// for every environment). Each module is one source file that registers
// itself in the table of modules.cpp; the server records every request,
// applies the faults set for the service, and hands the rest to Serve.
//
// A module keeps its own state behind its own lock (Serve runs on any I/O
// thread), may answer control calls of its own (Control), shows its state
// to tests (State), and writes its entries of the nodeward's
// "settings.json" (Settings) so that the nodeward finds it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudsim/base.hpp"
#include "cloudsim/pki.hpp"

namespace nw::cloudsim {

// One request to a service, as the module sees it.
struct Request {
  std::string method;
  std::string target;  // as received: "/prod/hostprovisioning/hosts/provision?x=1"
  std::string env;     // "dev", "stage", "prod"; "" for a fixed endpoint
  std::string service;
  std::string path;   // below the service: "/hosts/provision" ("/" when none)
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded (gzip inflated) when it was compressed
  // The client's address ("127.0.0.1").
  std::string peer;
  // The client certificate, when the client sent one.
  std::optional<std::string> clientSubject;
  // The client certificate chains to the cloud-client CA (what mutual-TLS
  // routes require).
  bool clientVerified = false;
  // What the module's Check found (null: it checks nothing), recorded with
  // the request.
  nlohmann::json checks = nullptr;

  // The first value of a header (any letter case), or none.
  const std::string* Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A module's own faults: close the connection without an answer; wait
  // this long before answering; or send a body of `streamBytes` bytes (the
  // text `body`, then "x" up to that size), written in pieces.
  bool close = false;
  int stallMs = 0;
  uint64_t streamBytes = 0;
  // Of a streamed body: send it chunked, without a length; close the
  // connection after this many bytes (0: send all); pause between the
  // 64 KiB pieces.
  bool noContentLength = false;
  uint64_t cutAfter = 0;
  int pieceDelayMs = 0;
  // Of a streamed body: the bytes after `body` come from this function
  // (offset, buffer, size) instead of "x".
  std::function<void(uint64_t, char*, size_t)> fill{};
  // Of a streamed body: the size of its pieces (0: 64 KiB); after
  // `holdAfter` bytes (0: never) nothing is sent for `holdMs`.
  size_t pieceBytes = 0;
  uint64_t holdAfter = 0;
  int holdMs = 0;

  static Answer JSON(int status, const nlohmann::json& body);
  static Answer Text(int status, std::string body);
  // {"message": text}, the way the cloud's gateways answer a refusal.
  static Answer Message(int status, const std::string& text);
};

// An organisation of the simulated cloud, with its organisation CA.
struct Organization {
  std::string id;
  std::string name;
  KeyType caKeyType = KeyType::EC;
  CA ca;
};

// What the simulator offers every module.
class Services {
 public:
  virtual ~Services() = default;
  // Null when there is no such organisation.
  virtual std::shared_ptr<const Organization> Org(const std::string& id) const = 0;
  // Signs the cloud certificates of sites; mutual-TLS routes accept a
  // client certificate issued by it.
  virtual const CA& CloudClientCA() const = 0;
  // The CA of the HTTPS listener's certificate, for modules that serve on
  // listeners of their own.
  virtual const CA& ServerCA() const = 0;
  // "https://127.0.0.1:PORT": the HTTPS listener.
  virtual std::string BaseURL() const = 0;
  // "http://127.0.0.1:PORT/update": the upgrader app's stand-in.
  virtual std::string UpgraderURL() const = 0;
  // The MQTT public keys (PEM) of provisioned sites, which check the site
  // tokens of their requests.
  virtual void AddSite(const std::string& org, const std::string& site, const std::string& mqttPublicKeyPEM) = 0;
  virtual std::optional<std::string> SiteKey(const std::string& org, const std::string& site) const = 0;
};

// A request body taken piece by piece as it arrives (an upload too large to
// hold): Write gets each piece (false: reset the connection at once), Finish
// the end (`complete` false when the client went away) and gives the answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool Write(std::string_view piece) = 0;
  virtual Answer Finish(bool complete) = 0;
  // Reset the connection before reading any of the body.
  virtual bool ResetAtStart() const { return false; }
};

class Module {
 public:
  virtual ~Module() = default;
  // A sink for the body of this request (only its head is filled), or null
  // to have the body read whole into Request::body as usual.
  virtual std::unique_ptr<BodySink> StreamBody(const Request& head) {
    (void)head;
    return nullptr;
  }
  // The path segment and the name under which requests are recorded and
  // faults are set.
  virtual std::string Name() const = 0;
  // Served under "/fixed/" instead of once per environment.
  virtual bool Fixed() const { return false; }
  // The member of the --config file's "modules" object named after the
  // module (null when absent): its initial state.
  virtual Status Configure(const nlohmann::json&) { return {}; }
  virtual Answer Serve(const Request& r) = 0;
  // Checks every request before any fault or Serve sees it; the result is
  // kept with the recorded request ("checks").
  virtual nlohmann::json Check(const Request& r) const {
    (void)r;
    return nullptr;
  }
  // The module's state, for GET /control/state.
  virtual nlohmann::json State() const { return nlohmann::json::object(); }
  // A control call the generic routes did not take ("POST /control/otp").
  virtual std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    (void)method, (void)path, (void)body;
    return std::nullopt;
  }
  // A module with listeners of its own starts them here, once the main
  // listeners listen, on `address`; Stop closes them and joins their
  // threads.
  virtual Status Start(const std::string& address) {
    (void)address;
    return {};
  }
  virtual void Stop() {}
  // Adds the module's entries to the "cloud" member of the nodeward's
  // settings file: "services", "apiKeys", "fixed".
  virtual void Settings(nlohmann::json& cloud) const { (void)cloud; }
};

using ModuleFactory = std::function<std::unique_ptr<Module>(Services&)>;
struct ModuleRegistration {
  const char* name;
  ModuleFactory make;
};
// Every module, in the order they were added (modules.cpp).
const std::vector<ModuleRegistration>& Registry();

// The upgrader app's answer to a request on its own port (module "update").
Answer ServeUpgraderApp(Module& update, const Request& r);

}  // namespace nw::cloudsim
