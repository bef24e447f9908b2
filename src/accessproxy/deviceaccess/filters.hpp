#pragma once
// Response filters: device answers rewritten before a restricted caller sees
// them, so that the system's own accounts and on-device apps stay out of
// sight and the device manager sees device accounts grouped by cloud role.
//
// A filter takes the device's answer and the request context (whose
// captured body holds the request's parameters) and returns the answer to
// pass on, with a rule error beside it when something failed. A filter that
// applies but cannot read, parse or re-encode a 2xx answer fails closed: it
// returns 502 with an empty body, never the device's bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessproxy/deviceaccess/checks.hpp"
#include "httpclient/http.hpp"

namespace nw::deviceaccess {

struct FilterResult {
  httpclient::Response resp;
  std::optional<Error> err;
};
using filterRespFunc = FilterResult (*)(httpclient::Response resp, RequestContext& ctx);

FilterResult ModPwdgrpHideProtUsers(httpclient::Response resp, RequestContext& ctx);
FilterResult ModPwdgrpShowManagedUsers(httpclient::Response resp, RequestContext& ctx);
FilterResult ModListHideProtUVROs(httpclient::Response resp, RequestContext& ctx);
FilterResult ModPackageManagerHideProtUVROs(httpclient::Response resp, RequestContext& ctx);

// One account line "group=\"a,b\"": the group and the names not in
// `hidden`, joined by ",".
Result<std::pair<std::string, std::string>> removeServiceAccounts(std::string_view line, const std::vector<std::string>& hidden);
// Every line with the hidden names removed, joined by "\r\n"; lines that do
// not parse are logged and left out.
std::string hideAccounts(const std::vector<std::string>& hidden, std::string_view text);

// The filters' rewrites on their own (fuzzing, tests): the new body, or the
// parse failure.
Result<std::string> HideProtectedApps(std::string_view xml);
Result<std::string> HideProtectedPackages(std::string_view json, bool* rewritten);
std::string ShowManagedUsers(std::string_view text);

// Gives the answer a body that yields `body`, with its length.
void SetResponseBody(httpclient::Response& resp, std::string body);

}  // namespace nw::deviceaccess
