// Image operations of the operations client: snapshots at a size, frame
// rate, the closest supported resolution and the Z strength.

#include <cstdlib>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/ops_internal.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::deviceops::ops {

namespace {

__extension__ typedef __int128 Wide;

Wide Area(const Resolution& r) { return static_cast<Wide>(r.Width) * r.Height; }
Wide Distance(const Resolution& a, const Resolution& b) {
  Wide d = Area(a) - Area(b);
  return d < 0 ? -d : d;
}

// Go's approximate bilinear scaling along one axis: the two source samples
// around the centre of each destination sample and their weights, clamped
// at the edges.
struct Tap {
  int64_t i0, i1;
  double f0, f1;  // weights of i1 and i0
};

std::vector<Tap> Taps(int64_t in, int64_t out) {
  std::vector<Tap> taps(static_cast<size_t>(out));
  double scale = static_cast<double>(in) / static_cast<double>(out);
  for (int64_t o = 0; o < out; ++o) {
    double s = (static_cast<double>(o) + 0.5) * scale - 0.5;
    int64_t i0 = static_cast<int64_t>(s);
    Tap t{i0, i0 + 1, s - static_cast<double>(i0), 1 - (s - static_cast<double>(i0))};
    if (s < 0) {
      t = Tap{0, 0, 0, 1};
    } else if (t.i1 > in - 1) {
      t = Tap{in - 1, in - 1, 1, 0};
    }
    taps[static_cast<size_t>(o)] = t;
  }
  return taps;
}

}  // namespace

Result<Resolution> closestSupportedResolution(const Resolution& wanted, const std::vector<Resolution>& supported) {
  if (supported.empty()) return Err("expected at least 1 supported resolution");
  const Resolution* best = nullptr;
  Wide bestDistance = 0;
  for (const auto& r : supported) {
    if (r == wanted) return r;
    Wide d = Distance(r, wanted);
    if (best == nullptr || d < bestDistance) {
      best = &r;
      bestDistance = d;
    }
  }
  return *best;
}

Result<Resolution> parseResolution(std::string_view text) {
  size_t x = text.find('x');
  std::string_view w = text.substr(0, x), h = x == std::string_view::npos ? std::string_view() : text.substr(x + 1);
  auto width = Atoi(w);
  if (!width) return Unexpected(width.error());
  auto height = Atoi(h);
  if (!height) return Unexpected(height.error());
  return Resolution{*width, *height};
}

Result<std::vector<Resolution>> parseResolutions(const std::vector<std::string>& texts) {
  std::vector<Resolution> out;
  for (const auto& t : texts) {
    auto r = parseResolution(t);
    if (!r) return Unexpected(r.error());
    out.push_back(*r);
  }
  return out;
}

Image resizeImage(Image picture, const Resolution& size) {
  if (picture.Width == size.Width && picture.Height == size.Height) return picture;
  const int c = picture.Channels;
  const int64_t sw = picture.Width, sh = picture.Height;
  std::vector<Tap> xs = Taps(sw, size.Width), ys = Taps(sh, size.Height);
  Image out;
  out.Width = static_cast<int>(size.Width);
  out.Height = static_cast<int>(size.Height);
  out.Channels = c;
  out.Pixels.resize(static_cast<size_t>(size.Width) * static_cast<size_t>(size.Height) * static_cast<size_t>(c));
  auto at = [&](int64_t x, int64_t y, int k) {
    // Samples widened to 16 bits, as the scaler works.
    return static_cast<double>(picture.Pixels[static_cast<size_t>((y * sw + x) * c + k)]) * 0x101;
  };
  uint8_t* dst = out.Pixels.data();
  for (const Tap& ty : ys) {
    for (const Tap& tx : xs) {
      for (int k = 0; k < c; ++k) {
        double top = tx.f1 * at(tx.i0, ty.i0, k) + tx.f0 * at(tx.i1, ty.i0, k);
        double bottom = tx.f1 * at(tx.i0, ty.i1, k) + tx.f0 * at(tx.i1, ty.i1, k);
        double v = ty.f1 * top + ty.f0 * bottom;
        *dst++ = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
      }
    }
  }
  return out;
}

Result<Image> Client::GetSnapshot(const Context& ctx, Resolution size) const {
  if (kind(optable::kImage) != support::OpKind::CGI) return Unexpected(ErrDeviceNotSupported.Bare());
  // A picture of no pixels, or of more than a decoded one may have, is no
  // size to ask for.
  if (size.Width < 1 || size.Height < 1 || Area(size) > nw::quira::kMaxImagePixels)
    return Unexpected(ErrInvalidArgument.Detail(Sprintf("invalid picture size %s", size.String())));

  auto formats = quira::ParamListValue(ctx, fetchClient_, "Properties.Image.Format");
  if (!formats) return Unexpected(ErrUnexpectedDeviceResponse.Detail(formats.error()));
  if (!HasString(Split(*formats, ","), "jpeg"))
    return Unexpected(ErrDeviceNotSupported.Detail("image format JPEG not supported"));

  auto listed = quira::ParamListValue(ctx, fetchClient_, "Properties.Image.Resolution");
  if (!listed) return Unexpected(ErrUnexpectedDeviceResponse.Detail(listed.error()));
  auto supported = parseResolutions(Split(*listed, ","));
  if (!supported) return Unexpected(ErrFailedParsingResponse.Detail(supported.error()));
  auto chosen = closestSupportedResolution(size, *supported);
  if (!chosen) return Unexpected(ErrFatal.Detail(chosen.error()));

  auto jpeg = quira::GetJPEGImage(ctx, fetchClient_, chosen->Width, chosen->Height);
  if (!jpeg) return Unexpected(ErrUnexpectedDeviceResponse.Detail(jpeg.error()));
  // Only a JPEG within the decoder's limits is decoded.
  auto picture = nw::quira::DecodeJPEG(*jpeg);
  if (!picture) return Unexpected(ErrFailedParsingResponse.Detail(picture.error()));
  jpeg->clear();
  jpeg->shrink_to_fit();
  return resizeImage(std::move(*picture), size);
}

Result<void> Client::SetFPS(const Context& ctx, std::string_view fps) const {
  if (kind(optable::kImage) != support::OpKind::CGI) return Unexpected(ErrDeviceNotSupported.Bare());
  auto updated = quira::ParamUpdate(ctx, fetchClient_, {{"Image.I0.Stream.FPS", std::string(fps)}});
  if (updated) return {};
  auto bounds = quira::ParamListDefinitionsBounds(ctx, fetchClient_, "Image.I0.Stream.FPS");
  if (!bounds) return updated;
  return Unexpected(
      Error::Join({updated.error(), Errorf("must be in range %s to %s", bounds->Min, bounds->Max)}));
}

Result<std::vector<Resolution>> Client::GetSupportedResolutions(const Context& ctx) const {
  auto entries = quira::ParamListDefinitionsEntries(ctx, fetchClient_, "Image.I0.Appearance.Resolution");
  if (!entries) return Unexpected(ErrUnexpectedDeviceResponse.Detail(entries.error()));
  auto supported = parseResolutions(*entries);
  if (!supported) return Unexpected(ErrFailedParsingResponse.Detail(supported.error()));
  return supported;
}

Result<void> Client::SetClosestResolution(const Context& ctx, Resolution wanted) const {
  if (kind(optable::kImage) != support::OpKind::CGI) return Unexpected(ErrDeviceNotSupported.Bare());
  auto supported = GetSupportedResolutions(ctx);
  if (!supported) return Unexpected(supported.error());
  auto chosen = closestSupportedResolution(wanted, *supported);
  if (!chosen) return Unexpected(ErrInvalidArgument.Detail(chosen.error()));
  auto updated = quira::ParamUpdate(ctx, fetchClient_, {{"Image.I0.Appearance.Resolution", chosen->String()}});
  if (!updated) return Unexpected(ErrUnexpectedDeviceResponse.Detail(updated.error()));
  return {};
}

Result<void> Client::SetZStrength(const Context& ctx, ZStrength strength) const {
  if (kind(optable::kImage) != support::OpKind::CGI) return Unexpected(ErrDeviceNotSupported.Bare());
  std::string value = DeviceValue(strength);
  if (value.empty()) return Unexpected(ErrInvalidArgument.Detail("invalid Z strength"));
  return quira::ParamUpdate(ctx, fetchClient_, {{"Image.I0.MPEG.ZStrength", value}});
}

}  // namespace nw::deviceops::ops
