/*
 * Paints an RGB picture from the size and the seed, compresses it with TurboJPEG and keeps the
 * bytes in a map under a mutex. Make looks in the map first and encodes on a miss with the mutex
 * free, so a slow encode does not hold up callers whose picture is cached.
 */
#include "devicesim/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace nw::devicesim {

namespace {

constexpr size_t kMaxCached = 256;

std::string Encode(int width, int height, uint32_t seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  const int r0 = static_cast<int>(seed & 0xff), g0 = static_cast<int>((seed >> 8) & 0xff),
            b0 = static_cast<int>((seed >> 16) & 0xff);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
      // A diagonal gradient over the device's colour and a grid of bars, so
      // that scaled copies still show structure.
      bool bar = ((x * 8 / width) + (y * 6 / height)) % 2 == 0;
      // Red starts at the seed's low byte and wraps: with 200 there, column 320 of 640 gives 200 +
      // 127 = 327, stored as 71.
      p[0] = static_cast<unsigned char>((r0 + x * 255 / width) & 0xff);
      p[1] = static_cast<unsigned char>((g0 + y * 255 / height) & 0xff);
      p[2] = static_cast<unsigned char>(bar ? b0 : 255 - b0);
    }
  }
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) throw std::runtime_error("cannot start the JPEG encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, TJFLAG_FASTDCT) != 0) {
    if (out != nullptr) tjFree(out);
    throw std::runtime_error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get()));
  }
  // TurboJPEG allocated out, so its bytes are copied before tjFree releases them.
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

}  // namespace

std::string JpegMaker::Make(int width, int height, uint32_t seed) {
  auto key = std::make_tuple(width, height, seed);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  std::string jpeg = Encode(width, height, seed);
  std::lock_guard lock(mu_);
  // A full cache is emptied whole, so the map never holds more than 256 pictures. Two threads that
  // missed the same key both encode it, and emplace keeps the first.
  if (cache_.size() >= kMaxCached) cache_.clear();
  cache_.emplace(key, jpeg);
  return jpeg;
}

}  // namespace nw::devicesim
