#pragma once
// The device API handle of a stored device record.

#include "deviceapi/quira/device.hpp"
#include "storage/types/device.hpp"

namespace nw::devices {

// The base URL is the stored PresentationURL with a "/" appended unless it
// ends in one; user name and password are the stored ones (empty when
// unset).
quira::Device ToQuiraDevice(const types::Device& device);

}  // namespace nw::devices
