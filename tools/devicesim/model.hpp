#pragma once
// Device models the simulator knows: what a product reports about itself
// (brand texts, hardware ID, processor) and what it can do (image sizes,
// memory card). A fleet file may define its own models or adjust these.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/error.hpp"

namespace nw::devicesim {

struct Model {
  std::string prod_nbr;         // product number, such as "P7101"; its first letter gives the product category
  std::string short_name;       // "VEXO P7101"
  std::string full_name;        // "VEXO P7101 Network Camera"
  std::string prod_type;        // "Network Camera"
  std::string prod_variant;
  std::string hardware_id;      // "7A1.1": three hexadecimal digits, a dot, a revision
  std::string architecture;     // "aarch64" or "armv7hf"
  std::string soc;
  bool has_image = true;        // a camera: image CGI, image parameters, stream profiles
  std::vector<std::string> resolutions;  // largest first, "WxH"
  int max_fps = 30;
  bool has_sd_card = true;
  bool dynamic_overlay = true;  // reports the dynamic-overlay capability
  int audio_channels = 1;       // audio channels A0, A1, ... (0: no audio at all)
  bool audio_duplex = false;    // has a duplex mode (speakers)
};

// The models built into the simulator, in a fixed order.
const std::vector<Model>& BuiltinModels();
const Model* FindBuiltinModel(const std::string& prod_nbr);

// A model from a fleet-file entry: a product number of a built-in model, or
// an object with "base" (a built-in product number) and fields to change, or
// a whole new model.
Result<Model> ModelFromJSON(const nlohmann::json& j);
nlohmann::ordered_json ModelToJSON(const Model& m);

}  // namespace nw::devicesim
