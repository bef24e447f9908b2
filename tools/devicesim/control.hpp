#pragma once
// The control endpoint: a small JSON API on its own loopback port through
// which tests read and change the fleet while it runs. See README.md.

#include <string>

namespace nw::devicesim {

class Fleet;

struct ControlAnswer {
  int status = 200;
  std::string body;
};

ControlAnswer HandleControl(Fleet& fleet, const std::string& method, const std::string& target, const std::string& body);

}  // namespace nw::devicesim
