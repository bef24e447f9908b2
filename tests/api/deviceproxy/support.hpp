#pragma once
// Stand-ins around the device proxy: the registry and a transport that
// records what it was handed.

#include <map>
#include <mutex>

#include "api/deviceproxy/deviceproxy.hpp"

namespace nw::deviceproxy::testing {

class Devices : public DeviceGetter {
 public:
  std::pair<types::Device, bool> GetDevice(const std::string& id) override {
    std::lock_guard l(mu);
    auto it = devices.find(id);
    if (it == devices.end()) return {{}, false};
    return {it->second, true};
  }
  void Add(const std::string& id, const std::string& url, std::optional<std::string> user,
           std::optional<std::string> pw, bool partOfSite = true) {
    types::Device d;
    d.DeviceID = id;
    d.PresentationURL = url;
    d.Username = std::move(user);
    d.Password = std::move(pw);
    d.IsPartOfSite = partOfSite;
    std::lock_guard l(mu);
    devices[id] = d;
  }
  std::mutex mu;
  std::map<std::string, types::Device> devices;
};

}  // namespace nw::deviceproxy::testing
