#include "deviceapi/dvcops/dvcops.hpp"

#include <string>

#include "deviceapi/quira/form.hpp"

namespace nw::dvcops {

std::shared_ptr<deviceops::fetch::AuthTransport> Transport() {
  static const std::shared_ptr<deviceops::fetch::AuthTransport> t =
      std::make_shared<deviceops::fetch::AuthTransport>(deviceops::fetch::DeviceTransport());
  return t;
}

Result<deviceops::ops::Client> NewClient(const Context& ctx, std::string_view username, std::string_view password,
                                         std::string_view baseURL) {
  std::string base(baseURL);
  if (auto ok = nw::quira::ParseURL(base); !ok) return Unexpected(ok.error());
  deviceops::fetch::Client fc{.BaseURL = std::move(base),
                              .DefaultHeaders = {{"Vexo-Orig-sw", "true"}},
                              .Password = std::string(password),
                              .Username = std::string(username),
                              .AuthTransport = Transport(),
                              .Timeout = kTimeout};
  return deviceops::ops::NewClientFromFetch(ctx, std::move(fc));
}

}  // namespace nw::dvcops
