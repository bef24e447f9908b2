#include "devicemetrics/metrics/body.hpp"

#include <algorithm>
#include <cstring>

#include "compress/gzip.hpp"

namespace nw::metrics {

Result<size_t> MemoryReadWriteSeeker::Read(char* buf, size_t n) {
  if (cursor_ >= static_cast<int64_t>(buf_.size())) return size_t{0};
  size_t k = std::min(n, buf_.size() - static_cast<size_t>(cursor_));
  std::memcpy(buf, buf_.data() + cursor_, k);
  cursor_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> MemoryReadWriteSeeker::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = cursor_; break;
    case 2: base = static_cast<int64_t>(buf_.size()); break;
    default: return Err("MemoryReadWriteSeeker.Seek: invalid whence");
  }
  if ((offset < 0 && base < INT64_MIN - offset) || (offset > 0 && base > INT64_MAX - offset))
    return Err("MemoryReadWriteSeeker.Seek: negative position");
  int64_t pos = base + offset;
  if (pos < 0) return Err("MemoryReadWriteSeeker.Seek: negative position");
  cursor_ = pos;
  return pos;
}

Result<std::shared_ptr<MemoryReadWriteSeeker>> GzipThis(std::string_view bytes) {
  auto gz = compress::GzipCompress(bytes);
  if (!gz) return Unexpected(gz.error());
  return std::make_shared<MemoryReadWriteSeeker>(std::move(*gz));
}

Result<void> ReadCloser(httpclient::ResponseBody* body) {
  if (!body) return {};
  std::optional<Error> readErr;
  char buf[16 * 1024];
  // What a peer sends past this is not read: the connection is dropped
  // instead of reused.
  size_t left = 1 << 20;
  while (left > 0) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    left -= std::min(left, *n);
  }
  body->Close();
  if (readErr) return Err("finalizer error occurred: %w", Error::Join({Errorf("discard error: %w", *readErr)}));
  return {};
}

}  // namespace nw::metrics
