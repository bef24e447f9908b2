#pragma once
// JPEG decoding and encoding (libjpeg-turbo) and Lanczos resampling for
// device snapshots.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace nw::quira {

// 8-bit samples, rows top to bottom, `Channels` interleaved samples a pixel
// (1 grey, 3 RGB).
struct Image {
  int Width = 0;
  int Height = 0;
  int Channels = 3;
  std::vector<uint8_t> Pixels;
};

// Larger images (beyond 8K video) are refused rather than decoded.
inline constexpr int64_t kMaxImagePixels = 40'000'000;

// Whether `data` begins with a JPEG header that names the image's size.
bool IsJPEG(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);
// Baseline JPEG at `quality` (1 to 100), 4:2:0 for colour.
Result<std::string> EncodeJPEG(const Image& image, int quality);

// Lanczos resampling with three lobes (the kernel widened by the scale when
// shrinking).
Image ResizeLanczos3(const Image& in, int width, int height);

// The size that fits `w` by `h` into a `W` by `H` box keeping the aspect
// ratio (integer arithmetic, never below 1); unchanged when it fits.
std::pair<int, int> FitSize(int w, int h, int W, int H);

}  // namespace nw::quira
