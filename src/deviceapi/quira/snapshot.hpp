#pragma once
// Still images from a device in three sizes: a thumbnail that fits 80 by 64
// pixels, a normal snapshot that fits 352 by 352 (both re-encoded at
// quality 25), and the device's own large image.

#include <chrono>
#include <memory>
#include <string>

#include "deviceapi/quira/cgi.hpp"

namespace nw::quira::snapshot {

inline constexpr std::chrono::seconds kTimeout{10};
inline constexpr int kQuality = 25;

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::CgiHandler> cgiClient) : CgiClient(std::move(cgiClient)) {}

  Result<std::string> GetThumbnailSnapshot(const Context& ctx, const Device& device) const;
  Result<std::string> GetSnapshot(const Context& ctx, const Device& device) const;
  Result<std::string> GetBigSnapshot(const Context& ctx, const Device& device) const;

  std::shared_ptr<const cgi::CgiHandler> CgiClient;

 private:
  struct Box {
    int Width, Height;
  };
  Result<std::string> getSnapshotImage(const Context& ctx, const Device& device, std::string_view query,
                                       std::optional<Box> box) const;
};

// The image shrunk to fit the box and re-encoded at quality 25; the image
// as it came when it cannot be decoded, shrunk or encoded.
std::string resizeToThumbnail(const std::string& jpeg, int width, int height);

}  // namespace nw::quira::snapshot
