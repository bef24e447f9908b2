#pragma once
// Request checks and bounded body reading.
//
// The rule sets (rules.hpp) name, for each guarded device API path, a
// request check: a function that looks at the request about to be forwarded
// (method, query, headers and, where needed, the body) and says whether the
// rule matches. Bodies are read within kBodyLimit and put back on the
// request, so that an inspected request is still forwarded unchanged.
//
// Failures are nw::Error values carrying a rule error code (RuleErrorCode);
// the authorization layer answers them by code and forwards nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessproxy/deviceaccess/form.hpp"
#include "httpclient/http.hpp"
#include "util/error.hpp"

namespace nw::deviceaccess {

// Every body read here, and the capture for the response filters.
inline constexpr int64_t kBodyLimit = 1000000;

// The rule error codes.
enum class ErrorCode : int {
  None = 0,
  BodyUnreadable = 1,      // request body absent, unreadable or not drained
  ResponseUnreadable = 2,  // the device's answer unreadable
  BodyTooLarge = 3,        // request body longer than the limit
  BodyUnparsable = 4,      // body text not decodable
  ResponseUnencodable = 5, // a rewritten answer not encodable
  QueryUnparsable = 6,     // URL query not parsable, or a key repeated
};

// A rule error: its text, and the code as payload.
Error newError(std::string text, ErrorCode code);
// The code of a rule error anywhere in the chain; None for other errors.
ErrorCode Code(const Error& err);

// The request judged by the proxy. One per proxied request, used by the
// thread that serves it.
class RequestContext {
 public:
  // NewRequestContext: no captured body. The request must outlive the
  // context.
  explicit RequestContext(httpclient::Request& req);

  httpclient::Request& Req() { return *req_; }
  const httpclient::Request& Req() const { return *req_; }
  // The request's decoded URL path and raw query (without "?").
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return rawQuery_; }

  // The captured body; empty until a check or the caller captured it.
  const std::string& Body() const { return body_; }
  void SetRequestBody(std::string body) { body_ = std::move(body); }
  // readRequestBody with kBodyLimit; the bytes (empty on failure) are
  // stored.
  std::optional<Error> ReadRequestBody();

 private:
  httpclient::Request* req_;
  std::string path_;
  std::string rawQuery_;
  std::string body_;
};

// Whether the request carries a body (its length is unknown or not zero).
bool HasBody(const httpclient::Request& req);
// Whether "Content-Type" contains "multipart/form-data".
bool IsMultipart(const httpclient::Request& req);

// Reads the body within `limit` bytes and gives the request a body that
// yields exactly those bytes again.
Result<std::string> readRequestBody(httpclient::Request& req, int64_t limit);
// As readRequestBody, storing the bytes in the context.
Result<std::string> getRawBody(RequestContext& ctx, int64_t limit);

// The strict form body: every key once, every value non-empty.
Result<FormValues> GetQueryBodyWithoutDuplicate(RequestContext& ctx, int64_t limit);

// The envelope of the device's JSON APIs.
struct JSONAPI {
  std::string apiVersion;
  std::string method;
  nlohmann::json data = nlohmann::json::object();
  struct Params {
    std::string id;
    int64_t generation = 0;
  } params;
};
// Decodes JSON text as the envelope (unknown keys ignored); fails with the
// decoder's text.
Result<JSONAPI> DecodeJSONAPI(std::string_view text);
Result<JSONAPI> GetJSONBody(RequestContext& ctx, int64_t limit);

// The body itself when at most 100 bytes long, else its first 50 bytes,
// " <snip> " and its last 50 bytes.
std::string bodySummary(std::string_view body);

// The query's parse failure or its first repeated key, with code 6.
std::optional<Error> findDuplicate(std::string_view rawQuery);

// --- the fixed lists ------------------------------------------------------------

// Name fragments of the system's own on-device apps.
extern const std::vector<std::string> kProtectedUVROs;
// The system's own device accounts.
extern const std::vector<std::string> kSystemAccounts;
// Those and "root".
extern const std::vector<std::string> kSystemAccountsAndRoot;
// Prefixes of the accounts the cloud's account management keeps.
extern const std::vector<std::string> kManagedAccountPrefixes;

// Any fragment occurs anywhere in `name` (the empty text never).
bool IsProtectedUVRO(std::string_view name);
// Every needle occurs in the text, both compared in lower case.
bool checkSubStrings(std::string_view text, const std::vector<std::string>& needles);
bool HasManagedPrefix(std::string_view user);

// --- the checks --------------------------------------------------------------------

struct CheckResult {
  bool match = false;
  std::optional<Error> err;
};
using filterReqFunc = CheckResult (*)(RequestContext& ctx);

CheckResult matchAll(RequestContext& ctx);
CheckResult discardBodyAndBlock(RequestContext& ctx);
CheckResult allowOnlyParamListRoot(RequestContext& ctx);
CheckResult captureModeAllowFunc(RequestContext& ctx);
CheckResult blockSystemUsers(RequestContext& ctx);
CheckResult allowNonSystemUsers(RequestContext& ctx);
CheckResult blockUserAPIAction(RequestContext& ctx);
CheckResult blockFirmwareManagement(RequestContext& ctx);
CheckResult blockApplicationConfig(RequestContext& ctx);
CheckResult blockPackageManager(RequestContext& ctx);
CheckResult blockManagedUVROPackagemanager(RequestContext& ctx);
CheckResult blockParamResetRoot(RequestContext& ctx);
CheckResult blockONVIFUpgradeFirmware(RequestContext& ctx);
CheckResult blockManagedUVROControl(RequestContext& ctx);

}  // namespace nw::deviceaccess
