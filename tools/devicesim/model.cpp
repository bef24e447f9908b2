/*
 * Supplies the device models of a simulated fleet: a fixed table built on first use, and a parser
 * that turns a fleet-file entry into a checked model. Small builders fill the table from shared
 * defaults, and lookups hand out pointers into it. The parser copies a built-in model or starts
 * from the defaults, lays the entry's fields over that, fills in missing names and then validates.
 * The writer uses the parser's keys, so its output reads back as a whole model.
 */
#include "devicesim/model.hpp"

#include "util/format.hpp"

namespace nw::devicesim {

namespace {

// Sizes of 16:9, and of 4:3 in the next list. Each model gets its own copy of a list.
const std::vector<std::string> kWide = {"1920x1080", "1280x720", "1024x576", "800x450", "640x360",
                                        "480x270",   "320x180",  "160x90"};
const std::vector<std::string> kFourThree = {"2592x1944", "1920x1440", "1280x960", "1024x768", "800x600",
                                             "640x480",   "480x360",   "320x240",  "160x120"};

Model Camera(std::string nbr, std::string kind, std::string hw, std::string arch, std::string soc,
             std::vector<std::string> res) {
  Model m;
  m.prod_nbr = nbr;
  m.short_name = "VEXO " + nbr;
  m.full_name = "VEXO " + nbr + " " + kind;
  m.prod_type = kind;
  m.hardware_id = std::move(hw);
  m.architecture = std::move(arch);
  m.soc = std::move(soc);
  m.resolutions = std::move(res);
  return m;
}

// Starts from a camera without sizes and switches the camera abilities off; max_fps keeps its
// default of 30 until MakeModels clears it.
Model Other(std::string nbr, std::string kind, std::string hw) {
  Model m = Camera(std::move(nbr), std::move(kind), std::move(hw), "armv7hf", "Vexo V6", {});
  m.has_image = false;
  m.has_sd_card = false;
  m.dynamic_overlay = false;
  m.audio_channels = 0;
  return m;
}

std::vector<Model> MakeModels() {
  std::vector<Model> v;
  v.push_back(Camera("P7101", "Network Camera", "7A1.1", "aarch64", "Vexo V8", kWide));
  v.push_back(Camera("M5102", "Mini Dome Camera", "6B2.2", "armv7hf", "Vexo V6", kFourThree));
  v.push_back(Camera("Q9104", "PTZ Network Camera", "8C4.1", "aarch64", "Vexo V8", kWide));
  v.push_back(Camera("F4105", "Modular Camera", "5D5.1", "armv7hf", "Vexo V6", kFourThree));
  v.push_back(Camera("I7106", "Network Intercom", "9E6.1", "aarch64", "Vexo V7", kFourThree));
  v.push_back(Other("S7107", "Network Video Recorder", "4F7.1"));
  v.back().has_sd_card = false;
  v.push_back(Other("C7108", "Network Speaker", "3A8.1"));
  v.back().audio_channels = 8;
  v.back().audio_duplex = true;
  v.push_back(Other("A7109", "Network Door Controller", "2B9.1"));
  v.push_back(Other("D7110", "Network Radar", "1CA.1"));
  v.push_back(Other("T7111", "I/O Module", "0DB.1"));
  for (auto& m : v) {
    if (!m.has_image) m.max_fps = 0;
  }
  return v;
}

// An absent key leaves `out` as it was, so base or default values survive. A JSON null counts as
// present and fails for the field types read here.
template <class T>
Result<void> Read(const nlohmann::json& j, const char* key, T& out) {
  if (!j.contains(key)) return {};
  try {
    out = j.at(key).get<T>();
  } catch (const nlohmann::json::exception&) {
    return Err("model field %q has the wrong type", key);
  }
  return {};
}

}  // namespace

const std::vector<Model>& BuiltinModels() {
  // Built once, on the first call, and never changed afterwards, so the pointers from
  // FindBuiltinModel stay valid.
  static const std::vector<Model> models = MakeModels();
  return models;
}

const Model* FindBuiltinModel(const std::string& prod_nbr) {
  for (const auto& m : BuiltinModels()) {
    if (m.prod_nbr == prod_nbr) return &m;
  }
  return nullptr;
}

Result<Model> ModelFromJSON(const nlohmann::json& j) {
  if (j.is_string()) {
    const Model* m = FindBuiltinModel(j.get<std::string>());
    if (m == nullptr) return Err("unknown model %q", j.get<std::string>());
    return *m;
  }
  if (!j.is_object()) return Err("a model is a product number or an object");
  // Without "base" the entry starts from the defaults of Model, where has_image is true, so a new
  // model must list resolutions or set "image" to false.
  Model m;
  if (j.contains("base")) {
    if (!j["base"].is_string()) return Err("model field \"base\" must be a product number");
    const Model* base = FindBuiltinModel(j["base"].get<std::string>());
    if (base == nullptr) return Err("unknown base model %q", j["base"].get<std::string>());
    m = *base;
  }
  // Every field is read before the loop starts; with several bad ones, the first in this list is
  // reported. A new "prodNbr" over a base keeps the base's names: P7101 changed to P9999 is still
  // "VEXO P7101".
  for (auto r : {Read(j, "prodNbr", m.prod_nbr), Read(j, "shortName", m.short_name), Read(j, "fullName", m.full_name),
                 Read(j, "prodType", m.prod_type), Read(j, "prodVariant", m.prod_variant),
                 Read(j, "hardwareId", m.hardware_id), Read(j, "architecture", m.architecture), Read(j, "soc", m.soc),
                 Read(j, "image", m.has_image), Read(j, "resolutions", m.resolutions), Read(j, "maxFps", m.max_fps),
                 Read(j, "sdCard", m.has_sd_card), Read(j, "dynamicOverlay", m.dynamic_overlay),
                 Read(j, "audioChannels", m.audio_channels), Read(j, "audioDuplex", m.audio_duplex)}) {
    if (!r) return Unexpected(r.error());
  }
  if (m.prod_nbr.empty()) return Err("a model needs a \"prodNbr\"");
  // short_name comes first because full_name falls back on it: "X1" alone gives "VEXO X1" for
  // both.
  if (m.short_name.empty()) m.short_name = "VEXO " + m.prod_nbr;
  if (m.full_name.empty()) m.full_name = m.short_name;
  if (m.hardware_id.empty()) return Err("model %q needs a \"hardwareId\"", m.prod_nbr);
  if (m.audio_channels < 0 || m.audio_channels > 8) return Err("model %q: \"audioChannels\" is 0 to 8", m.prod_nbr);
  if (m.has_image && m.resolutions.empty()) return Err("camera model %q needs \"resolutions\"", m.prod_nbr);
  for (const auto& r : m.resolutions) {
    unsigned w = 0, h = 0;
    char tail = 0;
    // The %c catches trailing text: "640x480" converts 2 items and passes, "640x480p" converts 3
    // and fails, "640" converts 1 and fails.
    if (std::sscanf(r.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) {
      return Err("model %q: resolution %q is not WxH", m.prod_nbr, r);
    }
  }
  return m;
}

// A field added here needs a Read in ModelFromJSON under the same key, or it is lost on the way
// back.
nlohmann::ordered_json ModelToJSON(const Model& m) {
  return {{"prodNbr", m.prod_nbr},       {"shortName", m.short_name},       {"fullName", m.full_name},
          {"prodType", m.prod_type},     {"prodVariant", m.prod_variant},   {"hardwareId", m.hardware_id},
          {"architecture", m.architecture}, {"soc", m.soc},                {"image", m.has_image},
          {"resolutions", m.resolutions}, {"maxFps", m.max_fps},           {"sdCard", m.has_sd_card},
          {"dynamicOverlay", m.dynamic_overlay}, {"audioChannels", m.audio_channels},
          {"audioDuplex", m.audio_duplex}};
}

}  // namespace nw::devicesim
