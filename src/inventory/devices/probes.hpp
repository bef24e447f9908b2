#pragma once
// The questions the inspection puts to a device, each turning the answer
// into fields of the inspection's record: whether and how the device
// answers (which fixes its presentation URL), its model name without
// credentials, its host name by reverse lookup, whether it is still in its
// factory setup state, its parameter list, and through the device
// operations client its memory cards, own address and the daily thumbnail.
// Plus the retryer that repeats a failed step.
//
// The probes never abort anything themselves: they return an error or leave
// fields unchanged, and the inspection decides what that means.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/deviceauth/observer.hpp"
#include "httpclient/http.hpp"
#include "storage/types/device.hpp"
#include "storage/types/loopback.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/workerpool.hpp"

namespace nw::devices {

// Device paths of the probes, appended to the presentation URL.
inline constexpr std::string_view kGetBrandPath = "vexo-cgi/prod_brand_info/getbrand.cgi";
inline constexpr std::string_view kBasicDeviceInfoProbePath = "vexo-cgi/basicdeviceinfo.cgi";
inline constexpr std::string_view kSetupStatePath = "vexo-cgi/admin/pwdgrp.cgi?action=get";
inline constexpr std::string_view kParamListPath = "vexo-cgi/param.cgi?action=list";
// The anonymous second try's body, exactly these 63 bytes.
inline constexpr std::string_view kUnrestrictedPropertiesBody =
    R"({"apiVersion": "1.0", "method": "getAllUnrestrictedProperties"})";

// A parameter line longer than this is skipped.
inline constexpr size_t kMaxParamLine = 65536;
// The parameter list is read up to this size; beyond it the reading ends
// with ErrBodyTooLarge (a device lists a few hundred kilobytes).
inline constexpr size_t kMaxParamList = 16u << 20;
// Anonymous model-name answers are read up to this size.
inline constexpr size_t kMaxModelNameAnswer = 1u << 20;
// The parameter list's time limit, through the device authentication.
inline constexpr std::chrono::seconds kParamListTimeout{15};
// Each call of the device operations client in fillDeviceInfo.
inline constexpr std::chrono::seconds kDeviceInfoTimeout{10};
// The thumbnail: its size and JPEG quality.
inline constexpr int kThumbnailWidth = 80;
inline constexpr int kThumbnailHeight = 60;
inline constexpr int kThumbnailQuality = 25;

extern const Error ErrDeviceNotReachable;  // "device not reachable"

// Reverse lookups (PTR) of address texts.
class ReverseResolver {
 public:
  virtual ~ReverseResolver() = default;
  // The names of `ip`, as the resolver gives them; bounded by `ctx`.
  virtual Result<std::vector<std::string>> LookupAddr(const Context& ctx, const std::string& ip) = 0;
};

// The system resolver (getnameinfo, so the hosts file and DNS as the system
// is set up). Each lookup runs on the resolver's own small pool, so a caller
// stops waiting when its context ends while the lookup finishes there.
class SystemResolver : public ReverseResolver {
 public:
  SystemResolver();
  ~SystemResolver() override;
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());
  Result<std::vector<std::string>> LookupAddr(const Context& ctx, const std::string& ip) override;

 private:
  WorkerPool pool_;
};

// --- the probes -----------------------------------------------------------

// Sets PresentationURL from where the device answers: https on HTTPSPort,
// else http on HTTPPort (any HTTP status counts); ErrDeviceNotReachable
// when neither answers. An IP that is no address is unreachable without a
// request; an address of this machine (`local`) is taken as reachable
// without one.
Result<void> checkReachable(const Context& ctx, const httpclient::Client& client, types::Device& device,
                            const types::AddressBlocks& local);

// ModelName from the brand CGI, else from the unrestricted properties;
// unchanged when neither gives a text that is not blank.
void fetchModelNameAnonymously(const Context& ctx, const httpclient::Client& client, types::Device& device);

// The value at a dot-separated path: the first value met that is not an
// object is the result, even when parts of the path remain; a missing key
// or a path that ends on an object gives none.
const nlohmann::json* fetchJSONMapVal(const nlohmann::json& object, std::string_view path);

// Hostname = the first name the resolver gives for IP; unchanged otherwise.
void updateHostname(const Context& ctx, ReverseResolver& resolver, types::Device& device);

// What the factory setup probe learned.
struct SetupStateAnswer {
  bool InSetupState = false;
  // The serial named by the challenge of a 401 answer, upper case; empty
  // when there was none or it did not read.
  std::string ChallengeSerial;
};

// One try of the factory setup probe: a transport failure is the error;
// a 401 with a "Vexo-Setup" value exactly "quira" is the setup state.
Result<SetupStateAnswer> probeSetupState(const Context& ctx, const httpclient::Client& client,
                                         const types::Device& device);

// The factory setup probe through the retryer: the last try's answer and
// the retryer's error.
std::pair<SetupStateAnswer, Result<void>> deviceInDefaultState(const Context& ctx, TimeSource& time,
                                                               const httpclient::Client& client,
                                                               const types::Device& device, int retries, Nanos pause);

// The parameter list with the stored credentials: name (with its "root."
// prefix) to value. ErrUnexpected401 on an answer 401, "getParamCGIMap
// returned N" on another status other than 200.
Result<std::map<std::string, std::string>> getParamCGIMap(const Context& ctx, const types::Device& device,
                                                          const deviceauth::IAuthenticationObserver& auth);
// The reading of a parameter list answer (lines "name=value").
std::map<std::string, std::string> ParseParamList(std::string_view body);

// Whether a thumbnail is due: the local hour is 12 and the last one was not
// taken today (local calendar dates).
bool shouldFetchSnapshot(const std::optional<TimePoint>& last, TimePoint now);

// SDCards, ExternalIP and (when allowed, for a site device, when due) the
// thumbnail through the device operations client; only the client's
// creation fails the call.
Result<void> fillDeviceInfo(const Context& ctx, TimeSource& time, const std::string& user,
                            const std::string& password, const std::string& baseURL, types::Device& device,
                            bool thumbnailsAllowed);

// Runs `step` until it succeeds, at most retries + 1 times, pausing after
// every failure; a cancelled context ends it with success (the caller tests
// the context). The record copy serves only the messages.
Result<void> retryer(const Context& ctx, TimeSource& time, const std::function<Result<void>()>& step, int retries,
                     Nanos pause, const types::Device& copy);

}  // namespace nw::devices
