// The diagnostics app's data page, which every simulated device carries: a
// plain-text report of the device's own state, as the metrics collection
// reads it (whole, with its length announced).

#include <chrono>

#include "devicesim/cgi.hpp"
#include "devicesim/text.hpp"

namespace nw::devicesim {

Response DiagnosticsDataCgi(CgiCall& c) {
  Fields f = c.req.QueryFields();
  const std::string* track = FindField(f, "track");
  const Device& d = c.dev;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(c.now.time_since_epoch()).count();
  std::string page;
  auto line = [&](const std::string& key, const std::string& value) { page += key + "=\"" + value + "\"\n"; };
  line("SerialNumber", d.Serial());
  line("ProdNbr", d.GetModel().prod_nbr);
  line("HardwareID", d.GetModel().hardware_id);
  line("Firmware", d.firmware.active);
  line("FirmwarePart", d.firmware.part);
  line("Track", track == nullptr ? "" : *track);
  line("Apps", std::to_string(d.apps.size()));
  line("Disks", std::to_string(d.disks.size()));
  line("CollectedAt", std::to_string(since));
  return Response::Text(200, page, "text/plain");
}

}  // namespace nw::devicesim
