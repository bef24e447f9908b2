// The cloud's and the devices' answers the catalogue and the feature-flag
// synchronisation read: the serial-number, model-information and
// device-software answers (with the firmware lists made of them), the
// device's flag list and the feature-flag service's answer. The first
// byte chooses the reader; any input gives a value or an error.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inventory/devicemodel/handler.hpp"
#include "inventory/fwfeatures/handler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace dm = nw::devicemodel;
  switch (data[0] % 5) {
    case 0:
      (void)dm::decodeSalesUnitInfo(text);
      break;
    case 1:
      if (auto m = dm::decodeModelInfoV2(text))
        for (const auto& [id, rec] : *m)
          if (id != rec.SalesUnitID) std::abort();
      break;
    case 2:
      if (auto a = dm::decodeDeviceSwInfo(text)) {
        std::vector<std::string> hwids;
        for (const auto& [major, _] : a->models) hwids.push_back(major + ".1");
        auto check = [](std::string_view url) { return nw::types::VerifyIsVexoHost(url); };
        (void)dm::parseResponse(hwids, *a, check);
      }
      break;
    case 3:
      if (auto f = nw::fwfeatures::parseFlagList(text)) (void)nw::fwfeatures::diffFlags(*f, *f);
      break;
    default:
      (void)nw::fwfeatures::parseFlagsmithAnswer(text);
      break;
  }
  return 0;
}
