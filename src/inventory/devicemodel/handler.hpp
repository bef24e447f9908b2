#pragma once
// The device model catalogue: what the site's devices do not report about
// themselves, from the cloud's software-delivery service.
//
//   - per hardware ID met among the site devices, the firmware releases
//     offered for it: one DeviceModel record keyed by the full hardware ID;
//   - per site device, its sales unit ID (the SalesUnitID of its Device
//     record), looked up by its serial number;
//   - per sales unit ID, the commercial model information (name, end of
//     life and support, replacements): one DeviceModelBySalesUnit record.
//
// The catalogue is the only writer of these records. Work comes from three
// sources: a check at start for site devices that lack their records, the
// change events of Device records (a device that joins the site or gets
// another hardware ID or model name), and a full refresh every two hours.
// Device changes are gathered for 5 s (at most 100 devices) so that a burst
// costs one cloud request per kind.
//
//   auto h = devicemodel::Handler::NewHandler(db, dsdBaseURL, cloudClient, track.String(), store, site,
//                                             {.SerialNumbersKey = ..., .DeviceSoftwareKey = ...});
//   h->Start(ctx);   // start-up check in the caller's thread, then the loops
//   ...
//   h->Stop();       // the batch closes, the loops end and are joined
//
// The three cloud operations (DSDCloud) are implemented on the handler
// itself (cloud.cpp); SetDSDCloud puts another implementation in their
// place.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "batching/batch.hpp"
#include "httpclient/http.hpp"
#include "record/fields.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::devicemodel {

// What the firmware look-up needs of one device; "" where a value is
// missing.
struct DeviceSoftwareInfoInput {
  std::string hardwareID;  // the full hardware ID
  std::string firmwareVersion;
  std::string systemOnChip;

  static constexpr std::string_view kTypeName = "DeviceSoftwareInfoInput";
  static auto FieldTable() {
    using I = DeviceSoftwareInfoInput;
    return std::tuple{record::F("hardwareID", &I::hardwareID), record::F("firmwareVersion", &I::firmwareVersion),
                      record::F("systemOnChip", &I::systemOnChip)};
  }
};

// One device waiting to have its model looked up: the data of a batch key.
struct pendingDeviceModel {
  std::string DeviceID;
  std::string ModelName;
  DeviceSoftwareInfoInput deviceSoftwareInfoInput;

  static constexpr std::string_view kTypeName = "pendingDeviceModel";
  static auto FieldTable() {
    using P = pendingDeviceModel;
    return std::tuple{record::F("DeviceID", &P::DeviceID), record::F("ModelName", &P::ModelName),
                      record::F("deviceSoftwareInfoInput", &P::deviceSoftwareInfoInput)};
  }
};

// Full hardware ID to its firmware lists.
using FirmwareByHardwareID = std::map<std::string, types::DeviceModelFirmware>;

// The three cloud look-ups of the catalogue.
class DSDCloud {
 public:
  virtual ~DSDCloud() = default;
  virtual Result<FirmwareByHardwareID> GetFirmware(const std::vector<DeviceSoftwareInfoInput>& inputs) = 0;
  // Sales unit IDs as decimal text.
  virtual Result<types::ModelInfoBySalesUnitMap> GetModelInfoV2(const std::vector<std::string>& salesUnitIDs) = 0;
  virtual Result<types::SalesUnitInfo> GetSalesUnitIDs(const std::vector<std::string>& serials) = 0;
};

// Checks a firmware download address; an error names what is wrong.
using HostVerifier = std::function<Result<void>(std::string_view url)>;

struct Options {
  TimeSourcePtr Time = SystemTime();
  // The access keys of the serial-number and device-software look-ups
  // (the cloud endpoint table's keys). Never logged, never in an error.
  std::string SerialNumbersKey{};
  std::string DeviceSoftwareKey{};
  // Null: VerifyIsVexoHost with the built-in download domain.
  HostVerifier VexoHostVerifier{};
  // The program's own version, sent with every request.
  std::string Version{};  // "": the release version
  std::chrono::nanoseconds RetrySleepDuration = std::chrono::seconds(5);
  std::chrono::nanoseconds RefreshFrequency = std::chrono::hours(2);
  std::chrono::nanoseconds BatchInterval = std::chrono::seconds(5);
  size_t BatchMaxSize = 100;
};

class Handler : public DSDCloud, public std::enable_shared_from_this<Handler> {
 public:
  // Builds the default headers from the site and the batch; no input or
  // output. `nodewardTrack` is the track's text ("experimental-<name>" on
  // an experimental track).
  static std::shared_ptr<Handler> NewHandler(std::shared_ptr<database::DB> db, std::string dsdCloudBaseURL,
                                             std::shared_ptr<const httpclient::Client> httpClient,
                                             std::string nodewardTrack,
                                             std::shared_ptr<eventsource::Handler> eventSource,
                                             const types::Site& site, Options options = {});
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Starts the refresh loop, runs the start-up check in the caller's
  // thread, then starts following device changes. Once.
  Result<void> Start(const Context& ctx);
  // Closes the batch (keys not handed over are dropped), cancels every
  // request and joins the loops.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Puts another implementation of the cloud look-ups in place of the
  // handler's own. Before Start.
  void SetDSDCloud(std::shared_ptr<DSDCloud> cloud);
  // Devices waiting in the open batch.
  size_t PendingDevices() { return batch_->Size(); }

  // The cloud look-ups (cloud.cpp).
  Result<FirmwareByHardwareID> GetFirmware(const std::vector<DeviceSoftwareInfoInput>& inputs) override;
  Result<types::ModelInfoBySalesUnitMap> GetModelInfoV2(const std::vector<std::string>& salesUnitIDs) override;
  Result<types::SalesUnitInfo> GetSalesUnitIDs(const std::vector<std::string>& serials) override;

  // The last answer or failure of up to five attempts; the pauses between
  // them end with `ctx`.
  Result<httpclient::Response> cloudRequestWithRetry(const Context& ctx, std::string_view method,
                                                     const std::string& url, const httpclient::Header& headers,
                                                     const std::string& body);

  const httpclient::Header& DefaultHeaders() const { return defaultHTTPClientHeaders_; }

  // One full refresh, as the refresh loop runs it (tests).
  void RefreshDeviceModels();

 private:
  Handler() = default;

  void periodicallyRefreshDeviceModels(const Context& ctx);
  void observeDeviceEvents(const Context& ctx, eventsource::EventStream stream);
  void handleDeviceEvent(const eventsource::Event& ev);
  void updateDeviceModels(std::vector<batching::KeyWithData> items);
  void checkIfDeviceModelsAreMissing();
  std::vector<std::string> setSalesUnitIDs(const std::vector<std::string>& serials);
  void setModelInfoBySalesUnit(const std::vector<std::string>& ids);
  void setDeviceModels(const std::vector<DeviceSoftwareInfoInput>& inputs);
  std::vector<std::string> getAllDeviceIDsWithMissingSalesUnitID();
  std::vector<std::string> getAllSalesUnitIDs();
  std::vector<std::string> getMissingDeviceModelsBySalesUnitIDs(const std::vector<std::string>& ids);
  std::vector<DeviceSoftwareInfoInput> getAllDeviceModelHWIDsAndFwVersions();
  void addPending(const pendingDeviceModel& p);
  Context serviceContext() const;

  // cloud.cpp
  struct cloudCall;
  Result<std::string> callCloud(const cloudCall& call, const std::string& body);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<eventsource::Handler> eventSource_;
  mutable std::mutex ctxMu_;
  Context serviceCtx_ = Context::Background();  // guarded by ctxMu_ until Start has set it
  CancelFunc serviceCancelFunc_;
  bool started_ = false;
  std::string dsdCloudBaseURL_;
  std::shared_ptr<const httpclient::Client> httpClient_;
  httpclient::Header defaultHTTPClientHeaders_;
  std::string nodewardTrack_;
  std::shared_ptr<batching::Batch> batch_;
  HostVerifier vexoHostVerifier_;
  Options options_;
  DSDCloud* dsdCloud_ = this;
  std::shared_ptr<DSDCloud> otherCloud_;
  Group group_;
};

// The text of a hardware ID up to its first "." (all of it without one).
std::string MajorHardwareID(std::string_view hardwareID);

// The check of firmware download addresses where the endpoint table names
// download hosts: an https address on the built-in download domain, as
// VerifyIsVexoHost checks it, or on one of `hosts` (or below one). The
// domain's refusal is the error.
HostVerifier DownloadHostVerifier(std::vector<std::string> hosts);

// The device-software request body for the inputs (members in this order:
// "key", "nwTrack", "trackedVexoOS", "models", "socs"; maps sorted). Of
// inputs that share a major hardware ID the later one counts.
nlohmann::ordered_json buildDeviceSwInfoRequest(const std::vector<DeviceSoftwareInfoInput>& inputs,
                                                const std::string& track, bool trackedVexoOS,
                                                const std::string& key);

// What the catalogue reads of the device-software answer.
struct deviceSwInfoFirmwares {
  std::vector<std::string> final;            // firmware keys
  std::map<std::string, std::string> daily;  // build key to firmware key
};
struct deviceSwInfoFirmware {
  int64_t firmwareId = 0;
  std::string firmwareVersion, track, externalLtsName, urlToBin, apiKeyToBin, hash;
  bool isLatest = false;
  std::string releaseNotesPath;
};
struct deviceSwInfoAnswer {
  std::map<std::string, deviceSwInfoFirmwares> models;  // major hardware ID to its lists
  std::map<std::string, deviceSwInfoFirmware> firmwareMap;
};
// Reads the answer's "models" and "firmwareMap" (other members are the
// deployer's or nobody's); a member of the wrong type fails.
Result<deviceSwInfoAnswer> decodeDeviceSwInfo(std::string_view text);

// The firmware lists of each hardware ID from the answer; a download
// address that fails `check` fails the whole answer.
Result<FirmwareByHardwareID> parseResponse(const std::vector<std::string>& hardwareIDs,
                                           const deviceSwInfoAnswer& answer, const HostVerifier& check);

// The strict reading of the serial-number answer: an object with the one
// member "salesUnitIds", serial number to integer.
Result<types::SalesUnitInfo> decodeSalesUnitInfo(std::string_view text);
// The model-information answer: one record per member, keyed by its "id".
Result<types::ModelInfoBySalesUnitMap> decodeModelInfoV2(std::string_view text);

}  // namespace nw::devicemodel
