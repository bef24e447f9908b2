#pragma once
// What a device tells the LAN about itself when it answers discovery: a
// copy of its identity, its discovery parameters and its discovery
// variants, taken under the device's lock so that the answer can be built
// and sent without it.

#include <cstdint>
#include <string>

#include "devicesim/device.hpp"
#include "devicesim/variants.hpp"

namespace nw::devicesim {

struct LanIdentity {
  std::string serial;
  std::string address;
  uint16_t http_port = 0;
  uint16_t https_port = 0;
  std::string host_label;    // the host name parameter: "vexo-0a7700000001"
  std::string bonjour_name;  // the Bonjour friendly-name parameter
  std::string upnp_name;     // the UPnP friendly-name parameter
  bool bonjour = true;       // the Bonjour and UPnP switches of the device
  bool upnp = true;
  std::string manufacturer = "VEXO";
  std::string short_name;    // "VEXO P7101"
  std::string full_name;     // "VEXO P7101 Network Camera"
  std::string prod_nbr;      // "P7101"
  std::string firmware;
  bool camera = true;        // has an image
  bool recorder = false;
  MdnsVariant mdns;
  SsdpVariant ssdp;

  bool MdnsOn() const { return bonjour && mdns.enabled; }
  bool SsdpOn() const { return upnp && ssdp.enabled; }
};

// The device's identity with the ports it listens on. The device's lock is
// held.
LanIdentity IdentityOf(const Device& d);

}  // namespace nw::devicesim
