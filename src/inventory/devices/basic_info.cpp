#include "inventory/devices/basic_info.hpp"

#include "deviceapi/quira/jsonread.hpp"
#include "host/deviceauth/auth.hpp"
#include "util/format.hpp"

namespace nw::devices {

const Error ErrUnexpected401 = Error::Sentinel("unexpected 401 status code");
const Error ErrServiceAccount401 = Error::Sentinel("401 when checking if the service account works");
const Error ErrLacksCGIUnsupported = Error::Sentinel("the device lacks this CGI - Unsupported");

Result<BasicDeviceInfo> ParseBasicDeviceInfo(std::string_view body) {
  namespace jr = quira::jsonread;
  auto answer = jr::ParseAnswer(body);
  if (!answer) return Err("failed to parse response: %w", answer.error());
  if (answer->Error) return Err("cgi response error: %d, %s", answer->Error->Code, answer->Error->Message);
  BasicDeviceInfo info;
  if (!answer->Data) return info;
  const nlohmann::json* list = jr::Member(*answer->Data, "propertyList");
  if (list == nullptr) return info;
  if (!list->is_object())
    return Err("failed to parse response: json: cannot unmarshal %s into field \"propertyList\"", list->type_name());
  const std::pair<std::string_view, std::string*> fields[] = {
      {"Brand", &info.Brand},
      {"BuildDate", &info.BuildDate},
      {"HardwareID", &info.HardwareID},
      {"ProdFullName", &info.ProdFullName},
      {"ProdNbr", &info.ProdNbr},
      {"ProdShortName", &info.ProdShortName},
      {"ProdType", &info.ProdType},
      {"SerialNumber", &info.SerialNumber},
      {"Soc", &info.SystemOnChip},
      {"Version", &info.Version},
      {"WebURL", &info.WebURL},
  };
  for (const auto& [name, field] : fields)
    if (auto r = jr::String(*list, name, *field); !r) return Err("failed to parse response: %w", r.error());
  return info;
}

httpclient::Client InspectionProbeClient() {
  return deviceauth::NoProxyShortKeepAliveClientWithHTTPS(std::chrono::seconds(10));
}

}  // namespace nw::devices
