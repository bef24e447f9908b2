#include "deviceapi/quira/device.hpp"

#include "util/format.hpp"

namespace nw::quira {

std::string Error::String() const {
  return Sprintf("status %d%s, %s, %s", statusCode_, statusCode_ == 401 ? " unauthorized" : "", errorMessage_, uri_);
}

nw::Error NewError(std::string uri, int statusCode, std::string errorMessage, std::vector<nw::Error> causes) {
  Error e(std::move(uri), statusCode, std::move(errorMessage));
  std::string text = e.String();
  return nw::Error::WithPayload(std::move(text), std::move(e), std::move(causes));
}

}  // namespace nw::quira
