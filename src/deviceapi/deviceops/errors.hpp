#pragma once
// The error convention of the device operations library: every failure it
// reports is one of a few fixed kinds, made once, that callers test by
// identity (err.Is(fetch::ErrNetwork)) anywhere in the cause chain. A kind
// may carry details after a comma and a blank ("unexpected response, 404");
// the detailed error still wraps its kind.
//
//   const DetailedError ErrUnexpectedResponse("unexpected response");
//   return Unexpected(ErrUnexpectedResponse.Detail(status));

#include <string>

#include "util/error.hpp"
#include "util/format.hpp"

namespace nw::deviceops {

class DetailedError {
 public:
  explicit DetailedError(std::string text) : err_(Error::Sentinel(std::move(text))) {}

  // The bare kind.
  operator const Error&() const { return err_; }  // NOLINT: a kind is used where an error is
  const Error& Bare() const { return err_; }
  const std::string& Message() const { return err_.Message(); }

  // The kind's text, ", " and the details in their print form (a blank
  // between two details of which neither is a text). Only the text of a
  // detail that is itself an error is kept, not its identity.
  template <class... A>
  Error Detail(const A&... details) const {
    return Error::Wrapping(err_.Message() + ", " + Sprint(details...), {err_});
  }

 private:
  Error err_;
};

}  // namespace nw::deviceops
