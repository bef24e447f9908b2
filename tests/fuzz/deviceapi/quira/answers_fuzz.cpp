// Device answers through every parser of the device API client. The first
// byte picks the parser; the rest is the answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"
#include "deviceapi/quira/image.hpp"
#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "deviceapi/quira/uvro.hpp"

// Hands one answer to one parser of the client, chosen by the first byte modulo 9, and drops the
// result, so a fault shows as a crash, a sanitizer report or a hang. Parsed users go on to the
// conversion into device users if the first step succeeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Cases 2, 3 and 5 need a device beside the answer; its address is from a range reserved for
  // documentation.
  const nw::quira::Device device{"http://192.0.2.1/", "", ""};
  switch (data[0] % 9) {
    case 0: (void)nw::quira::param::getParameterValues(in, {"Network.Bonjour.Enabled", "A", "root.B(x)"}); break;
    case 1: {
      auto g = nw::quira::users::ParseGetUsers(in);
      if (g) (void)nw::quira::users::QuiraUsersToDeviceUsers(*g);
      break;
    }
    case 2: (void)nw::quira::uvro::ParseDetailedReply(in, device); break;
    case 3: (void)nw::quira::uvro::ParseReply(in, device); break;
    case 4: (void)nw::quira::uvro::ParsePackageManagerGetInfo(in); break;
    case 5:
      (void)nw::quira::firmwaredeploy::parseManagementErr(in);
      (void)nw::quira::firmwaredeploy::parseUpgradeErr(in);
      (void)nw::quira::uvro::parseDeployUvroErr(in, device);
      break;
    case 6: (void)nw::quira::snapshot::resizeToThumbnail(std::string(in), 80, 64); break;
    case 7: {
      nw::httpclient::Header h;
      // The whole input is one header value, line feeds included, and the same bytes then serve as
      // a body for HasErrorLine.
      h.Add("WWW-Authenticate", in);
      (void)nw::quira::cgi::ParseSerial(401, h);
      (void)nw::quira::cgi::HasErrorLine(in);
      break;
    }
    case 8: (void)nw::quira::users::UnquoteString(in); break;
  }
  return 0;
}
