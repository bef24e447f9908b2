// The image and the disk list.

#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/deviceops/xml.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::quira {

namespace {

constexpr const char* kImage = "/vexo-cgi/jpg/image.cgi";
constexpr const char* kDisks = "/vexo-cgi/disks/list.cgi";

// Attribute values as the XML decoder reads them into numbers and flags:
// surrounding white space is ignored, an empty value is zero.
Result<int64_t> IntAttr(const pugi::xml_node& n, const char* name) {
  std::string_view v = TrimSpace(n.attribute(name).value());
  if (v.empty()) return 0;
  auto i = ParseDecimal(v);
  if (!i) return Err("strconv.ParseInt: parsing %q: invalid syntax", v);
  return *i;
}

Result<bool> BoolAttr(const pugi::xml_node& n, const char* name) {
  std::string_view v = TrimSpace(n.attribute(name).value());
  if (v.empty()) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return Err("strconv.ParseBool: parsing %q: invalid syntax", v);
}

Result<Disk> ReadDisk(const pugi::xml_node& n) {
  Disk d;
  struct {
    const char* name;
    int64_t* out;
  } ints[] = {{"cleanuplevel", &d.CleanupLevel}, {"cleanupmaxage", &d.CleanupMaxAge},
              {"freesize", &d.FreeSize},         {"totalsize", &d.TotalSize}};
  for (auto& [name, out] : ints) {
    auto v = IntAttr(n, name);
    if (!v) return Unexpected(v.error());
    *out = *v;
  }
  struct {
    const char* name;
    bool* out;
  } bools[] = {{"diskencrypted", &d.DiskEncrypted}, {"encryptionenabled", &d.EncryptionEnabled}};
  for (auto& [name, out] : bools) {
    auto v = BoolAttr(n, name);
    if (!v) return Unexpected(v.error());
    *out = *v;
  }
  struct {
    const char* name;
    std::string* out;
  } texts[] = {{"cleanuppolicy", &d.CleanupPolicy}, {"diskid", &d.DiskID},
               {"filesystem", &d.FileSystem},       {"full", &d.Full},
               {"group", &d.Group},                 {"locked", &d.Locked},
               {"name", &d.Name},                   {"readonly", &d.ReadOnly},
               {"requiredfilesystem", &d.RequiredFileSystem}, {"status", &d.Status}};
  for (auto& [name, out] : texts) *out = n.attribute(name).value();
  return d;
}

}  // namespace

Result<std::string> GetJPEGImage(const Context& ctx, const Client& c, int64_t width, int64_t height) {
  auto resp = c.Fetch(ctx, std::string(kImage) + "?" + EncodeValues({{"resolution", Sprintf("%dx%d", width, height)}}),
                      "GET");
  if (!resp) return Unexpected(resp.error());
  return std::move(resp->Body);
}

Result<Disks> ParseDisks(std::string_view text) {
  auto decoded = [&]() -> Result<Disks> {
    auto doc = xml::Load(text, /*latin1Allowed=*/false);
    if (!doc) return Unexpected(doc.error());
    Disks out;
    pugi::xml_node disks = (*doc)->document_element().child("disks");
    auto n = IntAttr(disks, "numberofdisks");
    if (!n) return Unexpected(n.error());
    out.NumberOfDisks = *n;
    for (pugi::xml_node d = disks.child("disk"); d; d = d.next_sibling("disk")) {
      auto disk = ReadDisk(d);
      if (!disk) return Unexpected(disk.error());
      out.Disk.push_back(std::move(*disk));
    }
    return out;
  }();
  if (!decoded) return Err("failed to decode disks XML data, %w", decoded.error());
  return decoded;
}

Result<Disks> GetAllDisks(const Context& ctx, const Client& c) {
  auto resp = c.Fetch(ctx, std::string(kDisks) + "?" + EncodeValues({{"diskid", "all"}}), "GET");
  if (!resp) return Unexpected(resp.error());
  auto disks = ParseDisks(resp->Body);
  if (!disks) return Err("failed to parse disks from XML response, %w", disks.error());
  return disks;
}

}  // namespace nw::deviceops::quira
