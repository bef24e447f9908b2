#pragma once
// Named device parameters through the parameter CGI. Names are dotted paths
// ("Network.RTSP.AuthenticateRTSPOverHTTP"), values are text. The strict
// forms fail on a missing parameter or a refused update; the Try forms leave
// that judgement to the caller.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deviceapi/quira/cgi.hpp"

namespace nw::quira::param {

using ParameterMap = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kTimeout{10};

struct TryResult {
  std::string Value;
  bool Found = false;
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> cgiClient) : CgiClient(std::move(cgiClient)) {}

  Result<TryResult> TryGetParameter(const Context& ctx, const Device& device, const std::string& name) const;
  Result<std::string> GetParameter(const Context& ctx, const Device& device, const std::string& name) const;
  // The names the device reported.
  Result<ParameterMap> TryGetParameters(const Context& ctx, const Device& device,
                                        const std::vector<std::string>& names) const;
  // Every name, or a failure naming the missing ones.
  Result<ParameterMap> GetParameters(const Context& ctx, const Device& device,
                                     const std::vector<std::string>& names) const;

  Result<void> SetParameter(const Context& ctx, const Device& device, const std::string& name,
                            const std::string& value) const;
  Result<void> TrySetParameter(const Context& ctx, const Device& device, const std::string& name,
                               const std::string& value) const;
  Result<void> SetParameters(const Context& ctx, const Device& device, const ParameterMap& params) const;
  Result<void> TrySetParameters(const Context& ctx, const Device& device, const ParameterMap& params) const;

  std::shared_ptr<const cgi::CgiHandler> CgiClient;

 private:
  Result<ParameterMap> getParamsInternal(const Context& ctx, const Device& device,
                                         const std::vector<std::string>& names) const;
  Result<void> setParamsInternal(const Context& ctx, const Device& device, const ParameterMap& params,
                                 bool tryOnly) const;
};

// The group field of a list request: the names, each escaped as a form
// component, joined with ",".
std::string createPropertiesGetSegment(const std::vector<std::string>& names);

// The values of `names` in a list answer. A name matches only a whole answer
// name at the start of a line, optionally after "root.": a dot matches only a
// dot, and "B.C" never matches the tail of "A.B.C". A line needs its line
// end.
Result<ParameterMap> getParameterValues(std::string_view answer, const std::vector<std::string>& names);

}  // namespace nw::quira::param
