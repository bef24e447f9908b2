#include "inventory/devices/quira_device.hpp"

namespace nw::devices {

quira::Device ToQuiraDevice(const types::Device& device) {
  quira::Device d;
  d.URL = types::String(device.PresentationURL);
  if (!d.URL.ends_with('/')) d.URL += '/';
  d.Username = types::String(device.Username);
  d.Password = types::String(device.Password);
  return d;
}

}  // namespace nw::devices
