/*
 * Flattens a device's parameters, model data and discovery variants into one self-contained value
 * that no longer refers to the device.
 */
#include "devicesim/lan_identity.hpp"

#include "util/strings.hpp"

namespace nw::devicesim {

LanIdentity IdentityOf(const Device& d) {
  LanIdentity id;
  const Model& m = d.GetModel();
  // The fallback stands in only for a parameter that is absent; one that is present but empty
  // yields the empty string.
  auto param = [&](const char* name, const std::string& fallback) {
    const Param* p = d.params.Find(name);
    return p != nullptr ? p->value : fallback;
  };
  id.serial = d.Serial();
  id.address = d.Address();
  // A port of 0 on the device means none was set, so its spec decides.
  id.http_port = d.http_port != 0 ? d.http_port : d.Spec().http_port;
  id.https_port = d.https_port != 0 ? d.https_port : d.Spec().https_port;
  id.host_label = param("Network.HostName", "vexo-" + ToLower(d.Serial()));
  id.bonjour_name = param("Network.Bonjour.FriendlyName", m.short_name + " - " + d.Serial());
  // Falls back to the Bonjour name, so bonjour_name has to be filled in first.
  id.upnp_name = param("Network.UPnP.FriendlyName", id.bonjour_name);
  id.bonjour = param("Network.Bonjour.Enabled", "yes") == "yes";
  id.upnp = param("Network.UPnP.Enabled", "yes") == "yes";
  id.manufacturer = param("Brand.Brand", "VEXO");
  id.short_name = m.short_name;
  id.full_name = m.full_name;
  id.prod_nbr = m.prod_nbr;
  id.firmware = d.firmware.active;
  id.camera = m.has_image;
  id.recorder = !m.prod_nbr.empty() && m.prod_nbr[0] == 'S';
  id.mdns = d.variants.mdns;
  id.ssdp = d.variants.ssdp;
  return id;
}

}  // namespace nw::devicesim
