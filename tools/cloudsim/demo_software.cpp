#include "cloudsim/demo_software.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "cloudsim/base.hpp"
#include "cloudsim/pki.hpp"

namespace nw::cloudsim {

namespace {

using J = nlohmann::json;

// The simulated devices' default fleet (models in turn with firmware in
// turn, so that each model has one version), and the modular camera on an
// older firmware line, whose images the site checks itself before it sends
// them.
const DemoFirmware kFleet[] = {
    {"P7101", "7A1", "12.2.41", "12.3.10", ""},
    {"M5102", "6B2", "11.11.73", "11.11.80", ""},
    {"Q9104", "8C4", "10.12.220", "10.12.230", ""},
    {"F4105", "5D5", "9.10.1", "9.10.10", ""},
};
constexpr int kFirstFirmwareID = 91001;
constexpr int kAppID = 415001;
constexpr const char* kCameraGroup = "cloudsim-demo";
constexpr size_t kPayloadBytes = 64 * 1024;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexText(std::string_view(reinterpret_cast<const char*>(md), len));
}

// RSASSA-PSS over the SHA-256 of `data`.
Expected<std::string> SignPSS(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1)
    return Fail("the firmware signature's set-up failed");
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail("the firmware signature failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail("the firmware signature failed");
  sig.resize(len);
  return sig;
}

// A signed version 2 image: the device's JSON line padded to 512 bytes, the
// 12-byte image header at 512, a payload, then the signature block (the
// 72-byte header naming the camera group, and the signature).
Expected<std::string> Image(EVP_PKEY* key, const DemoFirmware& f) {
  std::string image = J{{"version", f.version}, {"model", f.majorHardwareID}}.dump();
  image.resize(511, ' ');
  image += '\n';
  image += std::string("\xF3\xEB\x30\xA9\x02\0\0\0\0\0\0\0", 12);  // magic and version, little-endian
  for (size_t i = 0; i < kPayloadBytes; ++i) image += static_cast<char>((i * 131 + f.version.size()) % 253);
  auto sig = SignPSS(key, image);
  if (!sig) return Fail(sig.error());
  std::string header = "pgnf" + std::string("\x24\x91\xD9\x6C", 4) + kCameraGroup;
  header.resize(72, '\0');
  return image + header + *sig;
}

DemoSoftware Make() {
  DemoSoftware s;
  s.cameraGroup = kCameraGroup;
  s.downloadKey = RandomHex(16);
  auto key = NewKey(KeyType::RSA);
  if (!key) {
    s.error = key.error();
    return s;
  }
  s.publicKeyPEM = PublicKeyPEM(key->get());
  s.appID = kAppID;
  s.appName = "Vexo Line Counter";
  s.appVersion = "1.2.0";
  s.appFile = "linecounter_1_2_0.eap";
  s.files[s.appFile] = J{{"name", "linecounter"},
                         {"niceName", s.appName},
                         {"vendor", "Vexo"},
                         {"version", s.appVersion},
                         {"applicationId", s.appID}}
                           .dump() +
                       "\n" + std::string(32 * 1024, 'a');
  const std::string appKey = "app-" + std::to_string(s.appID);
  J firmware = J::object(), firmwareMap = J::object(), applications = J::object();
  int id = kFirstFirmwareID;
  for (DemoFirmware f : kFleet) {
    f.file = "firmware/" + f.model + "_" + f.version + ".bin";
    auto image = Image(key->get(), f);
    if (!image) {
      std::string why = image.error();
      s = DemoSoftware{};
      s.error = std::move(why);
      return s;
    }
    const std::string fwKey = "fw-" + f.majorHardwareID + "-" + f.version;
    firmware[f.majorHardwareID] = {{"final", J::array({fwKey})}, {"daily", J::object()}};
    firmwareMap[fwKey] = {{"firmwareId", id++},
                          {"firmwareVersion", f.version},
                          {"track", "ACTIVE"},
                          {"externalLtsName", ""},
                          {"urlToBin", "/fixed/downloads/" + f.file},
                          {"apiKeyToBin", s.downloadKey},
                          {"hash", Sha256Hex(*image)},
                          {"isLatest", true},
                          {"releaseNotesPath", ""}};
    // The app for the fleet's version and the new one alike.
    applications[f.majorHardwareID] = {{f.fleetVersion, J::array({appKey})}, {f.version, J::array({appKey})}};
    s.files[f.file] = std::move(*image);
    s.firmware.push_back(std::move(f));
  }
  s.softwareDelivery = {
      {"firmware", firmware},
      {"firmwareMap", firmwareMap},
      {"applications", applications},
      {"applicationMap",
       {{appKey,
         {{"appId", s.appID},
          {"name", s.appName},
          {"version", s.appVersion},
          {"urlToBin", "/fixed/downloads/" + s.appFile},
          {"apiKeyToBin", s.downloadKey},
          {"hash", Sha256Hex(s.files[s.appFile])}}}}},
      {"supportedApps",
       J::array({{{"id", s.appID}, {"name", s.appName}, {"hidden", false}, {"allowDowngrade", false},
                  {"isPrebundled", false}}})},
      {"firmwareKeys", {{s.cameraGroup, s.publicKeyPEM}}}};
  return s;
}

}  // namespace

const DemoSoftware& DefaultSoftware() {
  static const DemoSoftware s = Make();
  return s;
}

}  // namespace nw::cloudsim
