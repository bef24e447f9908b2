#pragma once
// What the core settings handlers share besides the parameter access: the
// bounded retry of a device call, and how a failed call becomes a check or
// an adjust result.

#include <functional>
#include <string>

#include "policies/policy/settings_handler.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::coresettings {

// Retries after the first call: at most 11 calls.
inline constexpr int kRetryCount = 10;

// Makes `call` until it succeeds, at most count + 1 times, and waits `delay`
// on `time` after every failed call, the last one included. Every error is
// retried alike; the last one is returned unchanged. A wait that `ctx` ends
// (the process stops) ends the retries with the last error.
Result<void> retryer(const std::function<Result<void>()>& call, int count, Nanos delay, const std::string& deviceID,
                     TimeSource& time, const Context& ctx);

// Whether the error is itself a device error (not one wrapped by another)
// with status 0: the device did not answer.
bool deviceDidNotAnswer(const Error& err);

// A failed call as a check: status 5 without text when the device did not
// answer, otherwise status 3 with the error's text.
policy::CheckResult checkFailure(const Error& err);
// A failed call as an adjustment: status 2 when the device did not answer,
// otherwise status 1; both with the error's text.
policy::AdjustResult adjustFailure(const Error& err);

}  // namespace nw::coresettings
