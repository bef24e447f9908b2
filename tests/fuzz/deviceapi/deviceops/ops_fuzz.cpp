// Device answers and restore files through the parsers of the operations
// client and the configuration restore. The first byte picks the parser;
// the rest is the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deviceapi/deviceops/network_info.hpp"
#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/deviceops/recovery.hpp"
#include "util/strings.hpp"

namespace ops = nw::deviceops::ops;
namespace quira = nw::deviceops::quira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      // A profile's parameters text, and back.
      auto s = ops::parseSettings(in);
      if (s) (void)ops::parseSettings(ops::toParameters(*s));
      break;
    }
    case 1: {
      // A "StreamProfile" group listing.
      auto lines = quira::paramLines(in);
      if (lines) (void)ops::toStreamProfiles(*lines);
      break;
    }
    case 2: {
      auto config = nw::deviceops::recovery::ParseDeviceConfig(in);
      if (config && config->StreamProfiles)
        for (const auto& p : *config->StreamProfiles) (void)ops::toParameters(p.Settings);
      break;
    }
    case 3: {
      // One raw JSON token through each value form.
      ops::Role role{};
      ops::ZStrength z{};
      ops::Videocodec codec{};
      ops::Resolution res;
      (void)ops::UnmarshalJSON(in, role);
      (void)ops::UnmarshalJSON(in, z);
      (void)ops::UnmarshalJSON(in, codec);
      if (ops::UnmarshalJSON(in, res)) (void)ops::MarshalJSON(res);
      break;
    }
    case 4: {
      // A device's resolution list.
      auto list = ops::parseResolutions(nw::Split(in, ","));
      if (list && !list->empty()) (void)ops::closestSupportedResolution({80, 60}, *list);
      break;
    }
    case 5: {
      // An image answer, decoded and scaled as a thumbnail.
      auto picture = nw::quira::DecodeJPEG(in);
      if (picture) {
        (void)ops::resizeImage(*picture, {7, 3});
        (void)ops::resizeImage(std::move(*picture), {80, 60});
      }
      break;
    }
    case 6: {
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded()) {
        quira::NetworkInfo info;
        if (quira::DecodeNetworkInfo(j, info)) (void)ops::networkInfoFromSettings(info);
      }
      break;
    }
  }
  return 0;
}
