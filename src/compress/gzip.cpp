#include "compress/gzip.hpp"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "util/format.hpp"

namespace nw::compress {

namespace {

struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return std::make_unique<Deflater>();
  }
  void Put(std::unique_ptr<Deflater> d) {
    if (!d->ok || deflateReset(&d->z) != Z_OK) return;
    std::lock_guard lock(mu_);
    if (free_.size() < 16) free_.push_back(std::move(d));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> free_;
};

DeflaterPool& Pool() {
  static DeflaterPool* p = new DeflaterPool;
  return *p;
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data) {
  auto d = Pool().Get();
  if (!d->ok) return Err("gzip: cannot set up the compressor");
  std::string out;
  out.resize(deflateBound(&d->z, data.size()) + 32);
  d->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d->z.avail_in = static_cast<uInt>(data.size());
  d->z.next_out = reinterpret_cast<Bytef*>(out.data());
  d->z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d->z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    // The stream is left half-written; do not put it back.
    return Err("gzip: compression failed (%d)", rc);
  }
  out.resize(d->z.total_out);
  Pool().Put(std::move(d));
  return out;
}

}  // namespace nw::compress
