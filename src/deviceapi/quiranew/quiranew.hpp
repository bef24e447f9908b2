#pragma once
// A device client for callers that must not hand a device's credentials to
// the wrong device: before it adds credentials to a request it asks the
// device for its authentication challenge and requires that the challenge's
// realm names the serial number the caller expects. Every request built
// costs one probe. It also reads a device's serial from its challenge,
// restarts a device and tells whether a device answers.
//
//   quiranew::Quira q(quiranew::NewProductionClient());
//   q.AllowBasicAuth(site.AllowBasicAuth);
//   auto dev = q.Device("https://192.0.2.7/", "ACCC8E012345", "root", pw, os);
//   auto ok = dev.Restart(ctx);

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deviceapi/deviceops/support.hpp"
#include "httpclient/http.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::quiranew {

using VexoOS = deviceops::support::VexoOS;

// The probe and FetchSerial are bounded by this.
inline constexpr std::chrono::seconds kProbeTimeout{10};

// Failure kinds, found with err.As<T>(): the text embeds the cause's text.
struct StatusCodeNotOKError {  // "status code not ok, %d"
  int StatusCode = 0;
};
struct NewRequestError {};           // "error creating request, %w"
struct AddingAuthToRequestError {};  // "error adding auth headers to request, %w"
struct DoError {};                   // "error performing the request, %w"

// The HTTP client that every handle shares.
class Client {
 public:
  explicit Client(httpclient::Client http) : http_(std::move(http)) {}

  // Sends the request unchanged.
  Result<httpclient::Response> Do(httpclient::Request request) const { return http_.Do(std::move(request)); }
  // A GET without credentials, bounded by kProbeTimeout and `ctx`.
  Result<httpclient::Response> Get(std::string url, const Context& ctx = Context::Background()) const;

  // Probes the request's device and adds credentials fitted to its
  // challenge, only when the challenge's realm names `serialNumber` (any
  // letter case). Basic over plain http only when `basicAllowed`.
  Result<void> AddAuth(httpclient::Request& request, std::string_view serialNumber, std::string_view username,
                       std::string_view password, bool basicAllowed) const;

 private:
  httpclient::Client http_;
};

// Certificate check off, no proxy, no overall time-out.
std::shared_ptr<const Client> NewProductionClient();

class Device;

class Quira {
 public:
  explicit Quira(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  // Whether Basic credentials may travel over plain http (the site's
  // setting); handles made later take it over.
  void AllowBasicAuth(bool allowed) { allowBasicAuth_.store(allowed); }

  quiranew::Device Device(std::string baseURL, std::string serialNumber, std::string username, std::string password,
                          VexoOS os) const;
  // Adds credentials to the caller's request (Client::AddAuth with this
  // client's Basic permission).
  Result<void> AddAuth(httpclient::Request& request, std::string_view serialNumber, std::string_view username,
                       std::string_view password) const;

 private:
  std::shared_ptr<const Client> client_;
  std::atomic<bool> allowBasicAuth_{false};
};

// One device. Used by one caller at a time.
class Device {
 public:
  Device(std::shared_ptr<const Client> client, bool allowBasicAuth, std::string serialNumber, std::string baseURL,
         std::string username, std::string password, VexoOS os);

  // A request to `path` under the device's root (with or without a "/"
  // between them), with credentials and the marker header.
  Result<httpclient::Request> NewRequestWithContext(const Context& ctx, std::string_view method, std::string_view path,
                                                    std::optional<std::string> body = std::nullopt) const;
  // Sends it; a request whose context has ended is not sent.
  Result<httpclient::Response> Do(httpclient::Request request) const;

  const quiranew::VexoOS& VexoOS() const { return vexoOS_; }
  Result<void> Restart(const Context& ctx) const;
  // Replaces what is given.
  void UpdateHandlerAuth(std::optional<std::string> username, std::optional<std::string> password);
  // True for any answer; a failure only when no request could be built (a
  // device whose challenge names another serial among them).
  Result<bool> Reachable(const Context& ctx) const;
  // The serial in the device's challenge, asked without credentials.
  Result<std::string> FetchSerial() const;

 private:
  std::string URL(std::string_view path) const;

  std::shared_ptr<const Client> client_;
  bool allowBasicAuth_;
  std::string serialNumber_;
  std::string baseURL_;
  std::string username_, password_;
  quiranew::VexoOS vexoOS_;
};

}  // namespace nw::quiranew
