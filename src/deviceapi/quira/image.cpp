#include "deviceapi/quira/image.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include <turbojpeg.h>

#include "util/format.hpp"

namespace nw::quira {

namespace {

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct Header {
  int width, height, subsamp, colorspace;
};

Result<Header> ReadHeader(tjhandle h, std::string_view data) {
  if (data.size() < 3 || static_cast<uint8_t>(data[0]) != 0xFF || static_cast<uint8_t>(data[1]) != 0xD8)
    return Err("not a JPEG image");
  Header hd{};
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<unsigned long>(data.size()), &hd.width, &hd.height, &hd.subsamp,
                          &hd.colorspace) != 0)
    return Err("%s", tjGetErrorStr2(h));
  if (hd.width <= 0 || hd.height <= 0 || static_cast<int64_t>(hd.width) * hd.height > kMaxImagePixels)
    return Err("image size %dx%d out of range", hd.width, hd.height);
  return hd;
}

double Lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output position along one axis: the first input index and the
// normalised weights of the inputs from there on.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

Taps MakeTaps(int in, int out) {
  Taps t;
  double scale = static_cast<double>(in) / out;
  double widen = std::max(scale, 1.0);
  double support = 3.0 * widen;
  for (int o = 0; o < out; ++o) {
    double center = (o + 0.5) * scale;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, in - 1);
    std::vector<float> w;
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      double v = Lanczos3((i + 0.5 - center) / widen);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum != 0)
      for (auto& v : w) v = static_cast<float>(v / sum);
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

}  // namespace

bool IsJPEG(std::string_view data) {
  TjHandle h(tjInitDecompress());
  return h && ReadHeader(h.get(), data).has_value();
}

Result<Image> DecodeJPEG(std::string_view data) {
  TjHandle h(tjInitDecompress());
  if (!h) return Err("%s", tjGetErrorStr2(nullptr));
  auto hd = ReadHeader(h.get(), data);
  if (!hd) return Unexpected(hd.error());
  Image img;
  img.Width = hd->width;
  img.Height = hd->height;
  img.Channels = hd->colorspace == TJCS_GRAY ? 1 : 3;
  img.Pixels.resize(static_cast<size_t>(img.Width) * img.Height * img.Channels);
  // A progressive image of more than 500 scans is refused: each scan costs a
  // pass over the whole picture, so a small file could take minutes.
  int pf = img.Channels == 1 ? TJPF_GRAY : TJPF_RGB;
  if (tjDecompress2(h.get(), reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<unsigned long>(data.size()), img.Pixels.data(), img.Width, 0, img.Height, pf,
                    TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS) != 0) {
    // A warning (such as a premature end of the data) still gives an image.
    if (tjGetErrorCode(h.get()) != TJERR_WARNING) return Err("%s", tjGetErrorStr2(h.get()));
  }
  return img;
}

Result<std::string> EncodeJPEG(const Image& image, int quality) {
  if (image.Width <= 0 || image.Height <= 0 || (image.Channels != 1 && image.Channels != 3) ||
      image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * image.Channels)
    return Err("invalid image");
  TjHandle h(tjInitCompress());
  if (!h) return Err("%s", tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int pf = image.Channels == 1 ? TJPF_GRAY : TJPF_RGB;
  int samp = image.Channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  if (tjCompress2(h.get(), image.Pixels.data(), image.Width, 0, image.Height, pf, &out, &size, samp, quality,
                  TJFLAG_ACCURATEDCT) != 0) {
    tjFree(out);
    return Err("%s", tjGetErrorStr2(h.get()));
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

Image ResizeLanczos3(const Image& in, int width, int height) {
  const int c = in.Channels;
  Taps tx = MakeTaps(in.Width, width);
  Taps ty = MakeTaps(in.Height, height);
  // Rows first, into floats, then columns.
  std::vector<float> mid(static_cast<size_t>(width) * in.Height * c);
  for (int y = 0; y < in.Height; ++y) {
    const uint8_t* row = in.Pixels.data() + static_cast<size_t>(y) * in.Width * c;
    float* dst = mid.data() + static_cast<size_t>(y) * width * c;
    for (int x = 0; x < width; ++x) {
      const auto& w = tx.weights[x];
      for (int k = 0; k < c; ++k) {
        float acc = 0;
        for (size_t i = 0; i < w.size(); ++i) acc += w[i] * row[(tx.first[x] + i) * c + k];
        dst[x * c + k] = acc;
      }
    }
  }
  Image out;
  out.Width = width;
  out.Height = height;
  out.Channels = c;
  out.Pixels.resize(static_cast<size_t>(width) * height * c);
  for (int y = 0; y < height; ++y) {
    const auto& w = ty.weights[y];
    uint8_t* dst = out.Pixels.data() + static_cast<size_t>(y) * width * c;
    for (int x = 0; x < width * c; ++x) {
      float acc = 0;
      for (size_t i = 0; i < w.size(); ++i) acc += w[i] * mid[(ty.first[y] + i) * static_cast<size_t>(width) * c + x];
      dst[x] = static_cast<uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return out;
}

std::pair<int, int> FitSize(int w, int h, int W, int H) {
  if (w <= W && h <= H) return {w, h};
  int64_t nw = w, nh = h;
  if (w > W) {
    nh = std::max<int64_t>(1, static_cast<int64_t>(h) * W / w);
    nw = W;
  }
  if (nh > H) {
    nw = std::max<int64_t>(1, nw * H / nh);
    nh = H;
  }
  return {static_cast<int>(nw), static_cast<int>(nh)};
}

}  // namespace nw::quira
