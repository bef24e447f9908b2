/*
 * Defines, once for the whole program, the sentinel errors that flows wrap and callers match by
 * identity. The include matters: a namespace-scope const has internal linkage by default, and the
 * header's extern declarations make these visible to other translation units.
 */
#include "cloudlink/provisioning/errors.hpp"

namespace nw::provisioning {

const Error ErrConnectivity = Error::Sentinel("connectivity error, could not connect to the cloud");
const Error ErrInvalidParameters = Error::Sentinel("invalid parameters, check the request");
const Error ErrInternal = Error::Sentinel("internal error, something went wrong");
const Error ErrUnauthorized = Error::Sentinel("unauthorized, check the OTP token");
const Error ErrInvalidOTP = Error::Sentinel("invalid OTP, could not decode or parse the OTP");
const Error ErrOngoingOperation = Error::Sentinel("ongoing operation, another provisioning request is in progress");
const Error ErrAlreadyProvisioned = Error::Sentinel("NW is already provisioned");
const Error ErrFailedPrecondition = Error::Sentinel("failed precondition, check the NW state");

}  // namespace nw::provisioning
