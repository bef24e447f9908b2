#pragma once
// The software the simulated cloud offers unless its configuration or a
// control call replaces it: for each model of the demo fleet (the simulated
// devices' default models, each with its default firmware) and for the
// modular camera on 9.10.1 a newer firmware image, and one app for every
// one of these models. The software-delivery module lists them, the
// download module serves them.
//
// Each firmware image is a simulated device's image (its JSON line first)
// in the signed container the site checks before an upload: version 2,
// every byte before the 328-byte signature block signed with RSASSA-PSS
// (SHA-256, MGF1-SHA-256, 32-byte salt) by a key made once per process;
// its public key is the camera group's key of "get-pub-firmware-key".

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nw::cloudsim {

struct DemoFirmware {
  std::string model;         // the product number, "P7101"
  std::string majorHardwareID;  // "7A1"
  std::string fleetVersion;  // the demo fleet's version of the model
  std::string version;       // the newer one offered
  std::string file;          // its name on the download servers
};

struct DemoSoftware {
  std::vector<DemoFirmware> firmware;
  int appID = 0;
  std::string appName, appVersion, appFile;
  // Download name to content, and the key every download needs.
  std::map<std::string, std::string> files;
  std::string downloadKey;
  std::string cameraGroup;
  std::string publicKeyPEM;
  // The software-delivery module's state ("firmware", "firmwareMap",
  // "applications", "applicationMap", "supportedApps", "firmwareKeys");
  // download addresses are paths on the simulator's own listener
  // ("/fixed/downloads/NAME").
  nlohmann::json softwareDelivery;
  // Why there is none, when making the key or a signature failed.
  std::string error;
};

// Made on the first call, the same for the rest of the process.
const DemoSoftware& DefaultSoftware();

}  // namespace nw::cloudsim
