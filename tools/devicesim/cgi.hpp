#pragma once
// The device's web server behind the socket: finds the CGI of a request,
// asks for and checks credentials as the device does, applies the device's
// variants (missing CGIs, fixed answers) and runs the CGI on the device's
// state.

#include <optional>
#include <string>

#include "devicesim/auth.hpp"
#include "devicesim/device.hpp"
#include "devicesim/exchange.hpp"
#include "devicesim/jpeg.hpp"

namespace nw::devicesim {

enum class Level { kAnonymous = 0, kViewer = 1, kOperator = 2, kAdmin = 3 };

// What one CGI call sees. The device's lock is held.
struct CgiCall {
  Device& dev;
  Request& req;
  Level level;       // what the caller's account may do
  std::string user;  // empty for anonymous calls
  SystemClock::time_point now;
  JpegMaker& jpegs;
};

class Router {
 public:
  Router(const NonceSource& nonces, JpegMaker& jpegs) : nonces_(nonces), jpegs_(jpegs) {}

  // Whether the body of this request is read as a streamed multipart form.
  static bool StreamsBody(const Request& req);
  // For a streamed body: the answer that refuses the request before its
  // body is read, if any.
  std::optional<Response> Admit(Device& dev, Request& req, SystemClock::time_point now) const;
  // Answers a request whose body has been read.
  Response Handle(Device& dev, Request& req, SystemClock::time_point now) const;
  // A websocket upgrade: the answer that refuses it (the CGIs'
  // authentication, any viewer), if any.
  std::optional<Response> AdmitWebSocket(Device& dev, Request& req, SystemClock::time_point now) const;

 private:
  struct Gate;
  Gate Check(Device& dev, Request& req, SystemClock::time_point now) const;
  // Under the device's lock: the caller's credentials against `need`; the
  // refusal, or none with the caller in `g`.
  std::optional<Response> Authorize(Device& dev, Request& req, SystemClock::time_point now, Level need, Gate& g) const;

  const NonceSource& nonces_;
  JpegMaker& jpegs_;
};

// The access level of an account by its groups.
Level AccountLevel(const Account& a);

// CGI families, one per file.
Response AccountsCgi(CgiCall& c, bool older_path);
Response ParamCgi(CgiCall& c);
Response BasicDeviceInfoCgi(CgiCall& c);
Response BrandCgi(CgiCall& c);
Response ImageCgi(CgiCall& c);
Response RestartCgi(CgiCall& c);
Response FactoryDefaultCgi(CgiCall& c);
Response DisksCgi(CgiCall& c);
Response AppListCgi(CgiCall& c);
Response AppControlCgi(CgiCall& c);
Response AppUploadCgi(CgiCall& c);
Response PackageManagerCgi(CgiCall& c);
Response VaConfigCgi(CgiCall& c);
Response FirmwareManagementCgi(CgiCall& c);
Response FirmwareUpgradeCgi(CgiCall& c);
Response NetworkSettingsCgi(CgiCall& c);
Response NtpCgi(CgiCall& c);
Response TimeCgi(CgiCall& c);
Response DynamicOverlayCgi(CgiCall& c);
Response StreamProfileCgi(CgiCall& c);
Response FeatureFlagCgi(CgiCall& c);
// The core-dump long poll ("?listen"): held by the session (Response::core_poll).
Response DebugArchiveCgi(CgiCall& c);
Response DescriptionCgi(CgiCall& c);
Response WebRTCConfigCgi(CgiCall& c);
Response DiagnosticsDataCgi(CgiCall& c);

// Rolls the firmware back to the inactive version: after a rollback command,
// or when an uncommitted upgrade was not committed in time.
void RollBack(Device& d);

// The answer a device gives to a well-formed request its account may not
// make.
Response Forbidden();

}  // namespace nw::devicesim
