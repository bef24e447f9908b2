#pragma once
// The Uvro apps on a device: the installed apps (two list CGIs and the
// package manager), app commands (start, stop, restart, remove) and the
// upload of an app package, streamed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/jsonread.hpp"

namespace nw::quira::uvro {

inline constexpr std::chrono::seconds kListTimeout{30};
inline constexpr std::chrono::seconds kCommandTimeout{45};
inline constexpr std::chrono::seconds kUploadTimeout{600};

// One "application" of "vexo-cgi/applications/list.cgi".
struct DetailedApplication {
  std::string Name;  // package name
  std::string NiceName;
  std::string Vendor;
  std::string Version;
  int64_t ApplicationID = 0;
  std::string License;
  std::string Status;
  std::string ConfigurationPage;
  std::string VendorHomePage;
  bool operator==(const DetailedApplication&) const = default;
};

// One "application" of "vexo-cgi/vaconfig.cgi?action=list".
struct Application {
  std::string Name;
  bool operator==(const Application&) const = default;
};

using PackageManagerSignedStatus = std::string;
using PackageManagerState = std::string;

struct CopyProtectionLicense {
  std::string Description;
  std::string Expires;
  std::string State;
  bool operator==(const CopyProtectionLicense&) const = default;
};

struct PackageManagerGetInfoItem {
  uint8_t Generation = 0;
  std::string ID;
  std::string VersionName;
  int64_t VersionCode = 0;
  std::string LicenseName;
  PackageManagerSignedStatus SignedStatus;
  PackageManagerState State;
  std::string MainPage;
  std::optional<uvro::CopyProtectionLicense> CopyProtectionLicense;
  std::string Name;
  std::string MaintainerName;

  // Name, or ID when the name is empty.
  const std::string& String() const { return Name.empty() ? ID : Name; }
  bool operator==(const PackageManagerGetInfoItem&) const = default;
};

struct PackageManagerGetInfoData {
  std::vector<PackageManagerGetInfoItem> Items;
  // The items of generation 3, in order.
  std::vector<PackageManagerGetInfoItem> Generation3Apps() const;
};

using PackageManagerError = jsonread::APIError;

// The whole answer of "vexo-cgi/packagemanager.cgi".
struct packageManagerGetInfoResp {
  std::string APIVersion;
  std::string Context;
  std::string Method;
  PackageManagerGetInfoData Data;
  std::optional<PackageManagerError> Error;  // absent on success
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> cgiClient) : CgiClient(std::move(cgiClient)) {}

  Result<std::vector<DetailedApplication>> ListDetails(const Context& ctx, const Device& device) const;
  Result<std::vector<Application>> List(const Context& ctx, const Device& device) const;

  // A 200 answer with an error line is a failure too.
  Result<void> Start(const Context& ctx, const Device& device, const std::string& package) const;
  Result<void> Stop(const Context& ctx, const Device& device, const std::string& package) const;
  Result<void> Restart(const Context& ctx, const Device& device, const std::string& package) const;
  Result<void> Remove(const Context& ctx, const Device& device, const std::string& package) const;

  Result<PackageManagerGetInfoData> PackageManagerGetInfo(const Device& device) const;

  // Streams the package as the form part "file" with the given file name.
  // The stream stays the caller's. A stream that fails, or ends before
  // `size` bytes, fails the upload: the device never sees it as complete.
  Result<void> SendUvroToDevice(const Device& device, std::shared_ptr<httpclient::BodyReader> stream, int64_t size,
                                const std::string& fileName) const;

  std::shared_ptr<const cgi::CgiHandler> CgiClient;

 private:
  Result<cgi::Answer> get(const Context& ctx, const Device& device, const std::string& path,
                          std::chrono::nanoseconds timeout) const;
  Result<void> doCmd(const Context& ctx, const Device& device, std::string_view verb,
                     const std::string& package) const;
};

Result<std::vector<DetailedApplication>> ParseDetailedReply(std::string_view xml, const Device& device);
Result<std::vector<Application>> ParseReply(std::string_view xml, const Device& device);
Result<packageManagerGetInfoResp> ParsePackageManagerGetInfo(std::string_view json);

// The upload answer: success without "Error"; otherwise a device error with
// status 200 naming the device's error number.
Result<void> parseDeployUvroErr(std::string_view answer, const Device& device);

}  // namespace nw::quira::uvro
