#pragma once
// Warranty registration: registers the site's devices for extended warranty
// with the software-delivery service and stores the warranty facts it
// answers on the device records.
//
//   auto w = warranty::Handler::New(es, siteID, orgID, siteVersion);
//   w->SetTLSPublisher(publisher->TLSPublisher());
//   w->Start(ctx);                  // the worker and the system-log observer
//   w->RegisterDevices({"ACCC8E000001"});
//
// Calls hand their device IDs to one worker, which merges every ID handed
// over while it is busy into its next run: one run at a time, with the
// service's waits (the estimate, at least 20 s after the first request, a
// 24 h pause after every eleven requests), and no thread per call. IDs
// handed over before Start wait for it.
//
// What is still to register is in the database: a site device whose
// warranty part is missing or marked not registered. After the IDs handed
// over, every run (the first one at Start, one per user attaching to the
// nodeward: system-log kind 19 with a user) goes through those devices a
// page of SweepPage at a time. A run that fails is tried again after a
// pause that doubles from RetryMin up to RetryMax.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudlink/cloud/publisher.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/signal.hpp"

namespace nw::warranty {

struct Warranty {
  int64_t warrantyYears = 0;
  bool infoMissing = false;
  std::string startDate, endDate;
};
struct ResponseDevice {
  std::string serial;
  Warranty warranty;
};
struct RegisterResponse {
  std::vector<ResponseDevice> devices;
  int64_t estimatedSecondsUntilRegistrationIsReady = 0;
};
// Members missing from the answer read as zero, false or empty.
Result<RegisterResponse> ParseRegisterResponse(std::string_view body);
// {"devices": [{"serial", "model", "firmware"}], "orgId", "nwVersion"}.
std::string RegisterBody(const std::vector<types::Device>& devices, const std::string& orgID,
                         const std::string& nwVersion);
// The stored facts of an answer: registered, with the state its dates give.
types::Warranty WarrantyFacts(const Warranty& w);

struct HandlerOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds MinimumRetryDuration{std::chrono::seconds(20)};
  std::chrono::nanoseconds LongPause{std::chrono::hours(24)};
  // The service's base URL; "" takes it from the publisher's table.
  std::string BaseURL{};
  // The pause after a failed run: RetryMin, doubling up to RetryMax.
  std::chrono::nanoseconds RetryMin{std::chrono::minutes(1)};
  std::chrono::nanoseconds RetryMax{std::chrono::hours(1)};
  // At most this many devices a request of the search for unregistered ones.
  int64_t SweepPage = 100;
};

class Handler {
 public:
  using Options = HandlerOptions;

  static std::shared_ptr<Handler> New(std::shared_ptr<eventsource::Handler> events, std::string siteID,
                                      std::string organizationID, std::string siteVersion, Options opts = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void SetTLSPublisher(cloud::TLSPublisher p);
  // The worker and the system-log observer (observeSystemLogEvents).
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // Hands the IDs to the worker and returns at once.
  void RegisterDevices(const std::vector<std::string>& ids);
  // Up to `limit` site devices after `after` (in ID order) whose warranty
  // part is missing or marked not registered.
  std::vector<std::string> UnregisteredDevices(const std::string& after = "", int64_t limit = -1);

  // The request cycles of one run, on the caller's thread.
  Result<void> registerDevicesRequest(const Context& ctx, const std::vector<types::Device>& devices);
  Result<RegisterResponse> registerDevicesSingleRequest(const Context& ctx, const std::vector<types::Device>& devices);
  // Runs handed over and not yet finished (tests wait for 0).
  size_t Busy() const;

 private:
  Handler() = default;
  void worker(const Context& ctx);
  // One run: the IDs handed over, then the search; false when a request
  // failed (logged).
  bool run(const Context& ctx);
  void observeSystemLogEvents(const Context& ctx);
  std::vector<types::Device> readDevices(const std::vector<std::string>& ids);

  std::shared_ptr<eventsource::Handler> events_;
  std::string siteID_, organizationID_, siteVersion_;
  Options opts_;
  std::optional<eventsource::EventStream> logStream_;

  mutable std::mutex mu_;
  std::optional<cloud::TLSPublisher> tlsPublisher_;  // guarded by mu_
  bool started_ = false;                              // guarded by mu_
  std::vector<std::string> pending_;                 // guarded by mu_; in the order handed over
  size_t busy_ = 0;                                  // guarded by mu_
  Signal wake_;
  Group group_;
};

}  // namespace nw::warranty
