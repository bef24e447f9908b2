#include "deviceapi/quira/snapshot.hpp"

#include "deviceapi/quira/image.hpp"
#include "log/log.hpp"

namespace nw::quira::snapshot {

namespace {
constexpr std::string_view kPath = "vexo-cgi/jpg/image.cgi";
}

std::string resizeToThumbnail(const std::string& jpeg, int width, int height) {
  auto img = DecodeJPEG(jpeg);
  if (!img) {
    nw::log::Debugf("could not decode image: %v", img.error());
    return jpeg;
  }
  auto [w, h] = FitSize(img->Width, img->Height, width, height);
  Image small = (w == img->Width && h == img->Height) ? std::move(*img) : ResizeLanczos3(*img, w, h);
  auto out = EncodeJPEG(small, kQuality);
  if (!out) {
    nw::log::Debugf("could not encode image: %v", out.error());
    return jpeg;
  }
  return std::move(*out);
}

Result<std::string> Handler::getSnapshotImage(const Context& ctx, const Device& device, std::string_view query,
                                              std::optional<Box> box) const {
  auto image = CgiClient->GetTextRequest(ctx, kTimeout, device, std::string(kPath) + std::string(query));
  if (!image && cgi::IsBadRequestError(image.error())) {
    // Devices that do not know the resolution answer 400: ask for their
    // default image.
    image = CgiClient->GetTextRequest(ctx, kTimeout, device, kPath);
  }
  if (!image) return Unexpected(image.error());
  if (!IsJPEG(*image)) return Unexpected(NewError(device.URL, 200, "the answer is not a JPEG image"));
  if (!box) return image;
  return resizeToThumbnail(*image, box->Width, box->Height);
}

Result<std::string> Handler::GetThumbnailSnapshot(const Context& ctx, const Device& device) const {
  return getSnapshotImage(ctx, device, "?resolution=CIF", Box{80, 64});
}

Result<std::string> Handler::GetSnapshot(const Context& ctx, const Device& device) const {
  return getSnapshotImage(ctx, device, "?resolution=CIF", Box{352, 352});
}

Result<std::string> Handler::GetBigSnapshot(const Context& ctx, const Device& device) const {
  return getSnapshotImage(ctx, device, "?resolution=4CIF", std::nullopt);
}

}  // namespace nw::quira::snapshot
