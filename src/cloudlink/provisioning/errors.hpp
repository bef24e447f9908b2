#pragma once
// The failures the provisioning flows share. A flow's error wraps at most
// one of them (two for an invalid requested track), at the start of its
// text, so that the provisioning API classifies a failure by identity
// anywhere in its cause chain.

#include "util/error.hpp"

namespace nw::provisioning {

extern const Error ErrConnectivity;        // "connectivity error, could not connect to the cloud"
extern const Error ErrInvalidParameters;   // "invalid parameters, check the request"
extern const Error ErrInternal;            // "internal error, something went wrong"
extern const Error ErrUnauthorized;        // "unauthorized, check the OTP token"
extern const Error ErrInvalidOTP;          // "invalid OTP, could not decode or parse the OTP"
extern const Error ErrOngoingOperation;    // "ongoing operation, another provisioning request is in progress"
extern const Error ErrAlreadyProvisioned;  // "NW is already provisioned"
extern const Error ErrFailedPrecondition;  // "failed precondition, check the NW state"

}  // namespace nw::provisioning
