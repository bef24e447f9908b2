#pragma once
// Snapshots: real JPEG images made with libjpeg-turbo, a colour pattern
// that differs per device, at the size asked. Encoded pictures are cached,
// since many devices are asked for the same few sizes.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace nw::devicesim {

class JpegMaker {
 public:
  // The JPEG bytes of a width by height picture whose colours follow seed.
  // Throws std::runtime_error when the encoder fails.
  std::string Make(int width, int height, uint32_t seed);

 private:
  std::mutex mu_;
  std::map<std::tuple<int, int, uint32_t>, std::string> cache_;
};

}  // namespace nw::devicesim
