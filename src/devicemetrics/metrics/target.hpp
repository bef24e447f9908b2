#pragma once
// What the core-dump collection reads of a device besides its diagnostics:
// the long poll that answers with a core dump, the device's identity
// properties and its firmware feature flags that differ from their defaults.
//
//   TargetAdapter device{proxy};
//   auto props = device.GetTargetMetaData(unit);   // 15 s, its own limit
//   if (!props && props.error().Is(TargetNotFound)) ...
//
// The properties come from the parameter API; when its answer is not the
// complete six lines, the basic-device-info API decides. Every device answer
// is drained and closed before an operation returns; the operations keep no
// state and may run from many tasks at once.

#include <map>
#include <string>
#include <string_view>

#include "devicemetrics/metrics/diagnostics.hpp"
#include "devicemetrics/metrics/workunit.hpp"
#include "httpclient/http.hpp"

namespace nw::metrics {

// The device is not reachable behind the performer ("target not found").
extern const Error TargetNotFound;
// Marks a failure of the property reads that is not TargetNotFound; its text
// is the cause's.
extern const Error ErrServiceInternal;
Error serviceInternalError(const Error& e);

// Longest line of the parameter answer.
inline constexpr size_t kMaxPropertyLine = 64 * 1024;
// Longest JSON answer read from the device's property and flag APIs.
inline constexpr size_t kMaxDeviceJSON = 1u << 20;

struct PropertyMetadata {
  int ResponseCode = 0;
  std::string Body;  // only for status 404
  std::optional<Error> E;
};

struct PropertyList {
  std::string Arch;
  std::string Product;
  std::string ReleaseString;
  std::string SerialNumber;
  std::string HardwareID;
  std::string EmbSDKVersion;
  PropertyMetadata Metadata;
};

// Reads "root.X=value" lines into `list`: "Unexpected line received: '%s'",
// "unexpected data received: '%s'", "unexpected number of lines in response".
Result<void> readerToPropertyList(std::string_view stream, PropertyList& list);

// The changed flags of a feature-flag answer, separated by one space:
// "Could not decode the featureflags content: %w", "Device Error: %s with
// code: %d".
Result<std::string> getFeatureDiff(std::string_view stream);

// The basic-device-info answer's list: the decoding error, or "Device Error:
// %s with code: %d".
Result<void> decodeBasicDeviceInfo(std::string_view body, PropertyList& list);

bool deviceFound(const PropertyList& list);

Result<PropertyList> paramCGIItems(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit);
Result<PropertyList> BasicDeviceInfoItems(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit);
Result<bool> listUvrosWork(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit);
// The list and the result error (TargetNotFound, or ErrServiceInternal
// around the cause).
std::pair<PropertyList, std::optional<Error>> GetPropertyList(const Context& ctx, RequestPerformer& performer,
                                                              const WorkUnit& unit);
Result<std::string> FeatureFlagCGIItems(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit);

// Firmware 10.10 or later.
Result<bool> CheckFirmwareHasFeatureFlag(std::string_view firmwareVersion);

// The device side of a core-dump listener.
class TargetListener {
 public:
  virtual ~TargetListener() = default;
  // The long poll, with no thread waiting for the device: `done` gets the
  // answer once its head is in (its body then read on another thread), or
  // the failure, on the transport's thread; it must not block there.
  virtual void Listen(const Context& ctx, const WorkUnit& unit, httpclient::ResponseFunc done) = 0;
  virtual Result<std::map<std::string, std::string>> GetTargetMetaData(const WorkUnit& unit) = 0;
  virtual Result<std::string> GetTargetFeatureDiff(const WorkUnit& unit) = 0;
};

class TargetAdapter : public TargetListener {
 public:
  TargetAdapter(std::shared_ptr<RequestPerformer> proxy, TimeSourcePtr time = {})
      : DeviceProxyClient(std::move(proxy)), time_(time ? std::move(time) : SystemTime()) {}
  void Listen(const Context& ctx, const WorkUnit& unit, httpclient::ResponseFunc done) override;
  Result<std::map<std::string, std::string>> GetTargetMetaData(const WorkUnit& unit) override;
  Result<std::string> GetTargetFeatureDiff(const WorkUnit& unit) override;

  const std::shared_ptr<RequestPerformer> DeviceProxyClient;

 private:
  TimeSourcePtr time_;
};

}  // namespace nw::metrics
