// The provisioning API: four routes on the API port of an unprovisioned
// nodeward, each answer a ProvisionHostResponse (or the CSRs and the
// versions), each provisioning route behind a token bucket of its own.

#include "cloudlink/provisioning/api.hpp"

#include <google/protobuf/util/json_util.h>

#include "cloudlink/provisioning/handler.hpp"
#include "host/mode/mode.hpp"
#include "http/body.hpp"
#include "log/log.hpp"
#include "ratelimit/token_bucket.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::provisioning {

const std::vector<ErrorMappingRow>& errorMappings() {
  using namespace otp;
  static const std::vector<ErrorMappingRow> rows = {
      {&ErrConnectivity, {ERROR_CODE_CONNECTIVITY, RETRY_POLICY_NOT_APPLICABLE, 503}},
      {&ErrInvalidParameters, {ERROR_CODE_INVALID_REQUEST, RETRY_POLICY_NO_RETRY, 400}},
      {&ErrInternal, {ERROR_CODE_INTERNAL, RETRY_POLICY_BACKOFF_RETRY, 500}},
      {&ErrUnauthorized, {ERROR_CODE_AUTHENTICATION_FAILED, RETRY_POLICY_NO_RETRY, 401}},
      {&ErrInvalidOTP, {ERROR_CODE_INVALID_REQUEST, RETRY_POLICY_NO_RETRY, 400}},
      {&ErrOngoingOperation, {ERROR_CODE_ONGOING_OPERATION, RETRY_POLICY_BACKOFF_RETRY, 409}},
      {&ErrAlreadyProvisioned, {ERROR_CODE_INVALID_REQUEST, RETRY_POLICY_NO_RETRY, 409}},
      {&ErrFailedPrecondition, {ERROR_CODE_CONNECTIVITY, RETRY_POLICY_NO_RETRY, 412}},
  };
  return rows;
}

const ErrorMapping defaultErrorMapping = {otp::ERROR_CODE_INTERNAL, otp::RETRY_POLICY_BACKOFF_RETRY, 500};

ErrorMapping Classify(const Error& err) {
  for (const auto& row : errorMappings())
    if (err.Is(*row.Err)) return row.Mapping;
  return defaultErrorMapping;
}

otp::ProvisionHostResponse createErrorResponse(const Error& err) {
  ErrorMapping m = Classify(err);
  otp::ProvisionHostResponse r;
  auto* e = r.mutable_error();
  e->set_code(m.Code);
  e->set_details(err.Message());
  e->set_retry_policy(m.Policy);
  return r;
}

int errorToHTTPStatusCode(const Error& err) { return Classify(err).HTTPStatus; }

otp::ProvisionHostResponse createSuccessResponse() {
  otp::ProvisionHostResponse r;
  r.set_message(kProvisioningSucceeded);
  return r;
}

std::string ResponseJSON(const otp::ProvisionHostResponse& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;  // compact, defaults left out, enums by name
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) return "";
  return out;
}

namespace {

void writeHTTPSuccess(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto r = w.Write(ResponseJSON(createSuccessResponse())); !r)
    nw::log::Errorf("Failed to write response: %v", r.error());
}

void writeHTTPError(http::ResponseWriter& w, const Error& err) {
  nw::log::Warnf("return HTTP error: %s", err.Message());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(errorToHTTPStatusCode(err));
  if (auto r = w.Write(ResponseJSON(createErrorResponse(err))); !r)
    nw::log::Errorf("Failed to write response: %v", r.error());
}

// Every request of the router: "Received request to %q from %q".
http::Middleware RequestLog() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      nw::log::Infof("Received request to %q from %q", r.URL.RequestURI(), r.RemoteAddr);
      next(w, r);
    };
  };
}

http::Handler Limited(std::shared_ptr<ratelimit::TokenBucket> bucket, http::Handler h) {
  return [bucket = std::move(bucket), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!bucket->Allow()) {
      http::WriteError(w, 400, "too many requests");
      return;
    }
    h(w, r);
  };
}

}  // namespace

std::pair<std::string, http::Router> Handler::Routes() {
  // Three tokens, one more every ten seconds, full at start; one bucket per
  // route.
  auto bucket = [this] { return std::make_shared<ratelimit::TokenBucket>(0.1, 3, time_); };
  // The routes do not keep the handler alive.
  std::weak_ptr<Handler> weak = weak_from_this();
  auto self = [weak] { return weak.lock(); };

  http::Router router;
  router.Use(RequestLog());

  router.Handle("GET", "/csr", Limited(bucket(), [self](http::ResponseWriter& w, http::Request& r) {
    auto h = self();
    if (!h) return http::WriteError(w, 503, "shutting down");
    std::string org = http::QueryValue(r.URL.RawQuery, "orgId");
    std::string site = http::QueryValue(r.URL.RawQuery, "siteId");
    if (org.empty()) return writeHTTPError(w, Errorf("%w: empty orgID", ErrInvalidParameters));
    if (site.empty()) return writeHTTPError(w, Errorf("%w: empty siteID", ErrInvalidParameters));
    auto csrs = h->handleCSRRequest(org, site);
    if (!csrs) {
      nw::log::Errorf("Unsuccessful CSR request: %v", csrs.error());
      return writeHTTPError(w, csrs.error());
    }
    std::string body = EncodeCSRResponse(*csrs);
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (auto wr = w.Write(body); !wr) nw::log::Errorf("Failed to write response: %v", wr.error());
  }));

  // The flows are not tied to the request: a client that goes away
  // mid-flow must not leave it half done (the token of the cloud call is
  // spent by the cloud's answer, so a spent token still provisions).
  auto flowRoute = [self](auto decode, auto flow) {
    return [self, decode, flow](http::ResponseWriter& w, http::Request& r) {
      auto h = self();
      if (!h) return http::WriteError(w, 503, "shutting down");
      auto body = http::ReadAll(r.Body(), kMaxRequestBodyBytes);
      if (!body) return writeHTTPError(w, Errorf("%w: failed to decode request body: %w", ErrInvalidParameters, body.error()));
      auto req = decode(*body);
      if (!req) return writeHTTPError(w, Errorf("%w: failed to decode request body: %w", ErrInvalidParameters, req.error()));
      if (auto p = ((*h).*flow)(Context::Background(), *req); !p) {
        nw::log::Errorf("Unsuccessful provision request: %v", p.error());
        return writeHTTPError(w, p.error());
      }
      writeHTTPSuccess(w);
    };
  };
  router.Handle("POST", "/provision",
                Limited(bucket(), flowRoute(&DecodeProvisionRequest, &Handler::handleProvisionRequest)));
  router.Handle("POST", "/provision/otp",
                Limited(bucket(), flowRoute(&DecodeOTPRequest, &Handler::handleProvisionOTPRequest)));

  std::string info;
  try {
    nlohmann::ordered_json j;
    j["Version"] = std::string(mode::kVersion);
    j["GQLVersion"] = std::string(mode::kAPISchemaVersion);
    info = j.dump();
  } catch (const std::exception& e) {
    nw::log::Errorf("Failed to serialize info response: %v", std::string(e.what()));
  }
  router.Handle("GET", "/info", [info](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    if (auto r = w.Write(info); !r) nw::log::Errorf("Failed to write response: %v", r.error());
  });
  return {"/", router};
}

}  // namespace nw::provisioning
