#pragma once
// The provisioning API's answers: the proto3 JSON of ProvisionHostResponse,
// and the classification of a flow's failure into a code, a retry policy
// and an HTTP status.

#include <string>
#include <vector>

#include "provision/otp_provision.pb.h"
#include "util/error.hpp"

namespace nw::provisioning {

inline constexpr const char* kProvisioningSucceeded = "Provisioning completed successfully";

struct ErrorMapping {
  otp::ErrorCode Code;
  otp::RetryPolicy Policy;
  int HTTPStatus;
};

// The provisioning errors in the order the classification looks for them;
// the first one found anywhere in a failure's cause chain gives its answer.
struct ErrorMappingRow {
  const Error* Err;
  ErrorMapping Mapping;
};
const std::vector<ErrorMappingRow>& errorMappings();
extern const ErrorMapping defaultErrorMapping;  // INTERNAL, BACKOFF_RETRY, 500

ErrorMapping Classify(const Error& err);
// The answer message of a failure: its class's code and retry policy, and
// the complete error text as details.
otp::ProvisionHostResponse createErrorResponse(const Error& err);
int errorToHTTPStatusCode(const Error& err);
otp::ProvisionHostResponse createSuccessResponse();

// The message's proto3 JSON form (members holding their default left out,
// enum values by name); "" when it cannot be written.
std::string ResponseJSON(const otp::ProvisionHostResponse& m);

}  // namespace nw::provisioning
