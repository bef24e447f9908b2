#pragma once
// The device proxy: an administrator of the site reaches a site device's
// web pages and device API through "/devices/<device ID>/<path>" of the
// local API, forwarded to "/<path>" on the device with the device's stored
// credentials; the device's answer streams back. Beside it, the round
// tripper of the device-access proxy, which names its device in the header
// "x-vexo-device-serial".
//
//   auto proxy = deviceproxy::NewProxy(devices, deviceproxy::NewCredentialTransport(), false);
//   mounts.push_back(deviceproxy::Routes(http::ReverseProxy::AsHandler(proxy)));
//
//   auto rt = std::make_shared<deviceproxy::ProxyRoundTripper>(credentials, devices, machineID);
//
// The device's credentials travel with each request to the authenticating
// transport (httpclient::Request::Credentials), never through a store shared
// per host, so two devices behind one address and concurrent requests keep
// theirs apart. Basic credentials never go over plain HTTP ("auth scheme not
// allowed"). A device without stored credentials gets the request without
// any, and its own 401 reaches the client. The caller's permission token
// ("x-vexo-user-permission") is never forwarded to a device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "deviceapi/deviceops/fetch.hpp"
#include "http/reverse_proxy.hpp"
#include "httpclient/http.hpp"
#include "storage/types/device.hpp"

namespace nw::deviceproxy {

// The registry's single-device look-up.
class DeviceGetter {
 public:
  virtual ~DeviceGetter() = default;
  // The device record and whether it was found.
  virtual std::pair<types::Device, bool> GetDevice(const std::string& deviceID) = 0;
};

inline constexpr std::string_view kDevicesPrefix = "/devices/";
inline constexpr const char* kDeviceSerialHeader = "x-vexo-device-serial";
inline constexpr const char* kPermissionHeader = "x-vexo-user-permission";
// Request bodies of these media types stream to the device instead of being
// held for a repeat after a challenge.
inline constexpr std::string_view kStreamingMediaTypes[] = {"application/x-rtsp-tunnelled", "audio/vexo-mulaw-128"};
// The default bound of a request body on the device route (every media
// type but the streaming ones): 413 beyond it. Firmware files go to the
// devices by other paths; the device pages' uploads stay far below. The
// settings file may change it ("deviceProxyMaxBodyBytes").
inline constexpr uint64_t kDefaultMaxBodyBytes = 64ull << 20;
inline constexpr const char* kMaxBodyBytesSetting = "deviceProxyMaxBodyBytes";
// A body up to this size is held in memory, so that it can go again after
// the device's challenge; a larger one, or one of unknown length, streams
// to the device once, after a bodiless HEAD has learnt the device's
// challenge.
inline constexpr uint64_t kMaxHeldBodyBytes = 1ull << 20;

// The device ID of a request target: the text after "/devices/" up to the
// next "/", or all of it (a query included) when no "/" follows.
std::optional<std::string> parseDeviceID(std::string_view target);
// `path` without `prefix` when it begins with it; "/" when nothing remains.
std::string deviceStripBasePathPrefix(std::string_view path, std::string_view prefix);

// The credential transport of the device route: the device authentication
// transport over the process's transport towards devices (or `inner`).
std::shared_ptr<deviceops::fetch::AuthTransport> NewCredentialTransport(
    std::shared_ptr<httpclient::RoundTripper> inner = nullptr);

// The pattern "/devices/" and the handler that takes every path below it,
// with request bodies bounded to maxBodyBytes (but those of the streaming
// media types).
std::pair<std::string, http::Handler> Routes(http::Handler proxy, uint64_t maxBodyBytes = kDefaultMaxBodyBytes);

// The transport of the device route over the credential transport: bodies
// of the streaming media types go as they come and repeat empty after a
// challenge; bodies above heldBytes or of unknown length go once, after a
// HEAD with the request's credentials has let the credential transport
// learn the device's challenge; smaller ones are held by the credential
// transport for its repeat.
std::shared_ptr<httpclient::RoundTripper> NewBodyTransport(std::shared_ptr<httpclient::RoundTripper> credentials,
                                                           uint64_t heldBytes = kMaxHeldBodyBytes);

// The device route's reverse proxy: its director sends a validated
// administrator's request to the device (any other request is left without
// a target), its error handler logs ERROR "network error: %s" and answers
// 502 with an empty body. With `allowUnauthorizedUser` the administrator
// check is skipped. The transport is taken into NewBodyTransport.
std::shared_ptr<http::ReverseProxy> NewProxy(std::shared_ptr<DeviceGetter> devices,
                                             std::shared_ptr<httpclient::RoundTripper> transport,
                                             bool allowUnauthorizedUser);

// The director alone (the start-up's proxy and the tests).
std::function<void(http::ProxyRequest&, http::Request&)> generateDirector(std::shared_ptr<DeviceGetter> devices,
                                                                           bool allowUnauthorizedUser);

// The header-addressed transport of the device-access proxy. Its refusals
// are complete plain-text answers: 400 "no device id in request", 404 "not
// found device id", 403 "device not part of site", 500 "failed to parse
// reverse proxy URL"; transport failures are returned as errors.
class ProxyRoundTripper : public httpclient::RoundTripper {
 public:
  ProxyRoundTripper(std::shared_ptr<httpclient::RoundTripper> authTransport, std::shared_ptr<DeviceGetter> deviceHandler,
                    std::string serial = {})
      : authTransport_(std::move(authTransport)), deviceHandler_(std::move(deviceHandler)), serial_(std::move(serial)) {}

  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override;

  // Steps 1 to 6 without sending: the request rewritten to its device with
  // the device's credentials in req.Credentials, or the refusal to answer.
  std::optional<httpclient::Response> Prepare(httpclient::Request& req);

  const std::string& Serial() const { return serial_; }

 private:
  std::shared_ptr<httpclient::RoundTripper> authTransport_;
  std::shared_ptr<DeviceGetter> deviceHandler_;
  std::string serial_;
};

}  // namespace nw::deviceproxy
