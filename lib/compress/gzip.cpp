/*
 * Compresses a whole payload into one gzip stream in memory, and decompresses gzip data piece by
 * piece between two callbacks. Compression borrows a zlib state from a process-wide pool, runs it
 * in a single deflate call and hands it back only after success. Decompression sets up its own
 * state for each call and shares nothing.
 */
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
  // 15 is the largest window (2^15 bytes); adding 16 selects the gzip header and trailer instead
  // of the zlib ones.
  Deflater() { ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

class DeflaterPool {
 public:
  // A new state is built outside the lock, so its setup does not hold up other threads. It can
  // come back with ok false, which the caller has to check.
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
  // Resetting before the state goes in keeps every pooled entry ready for a new stream. With 16
  // already idle, the extra one is freed here.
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
  // Never deleted, so code that compresses during static destruction still finds the pool.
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

const Error ErrGunzipLimit = Error::Sentinel("gzip: output exceeds the limit");

Result<uint64_t> GunzipStream(const ReadFunc& read, const WriteFunc& write, uint64_t maxOut) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Err("gzip: cannot set up the decompressor");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  constexpr size_t kIn = 256 << 10, kOut = 1 << 20;
  std::unique_ptr<char[]> in(new char[kIn]), out(new char[kOut]);
  uint64_t total = 0;
  // Empty input ends with member still true and so fails as truncated.
  bool inputDone = false, member = true;  // inside a member (the first one counts from the start)
  for (;;) {
    if (z.avail_in == 0 && !inputDone) {
      auto n = read(in.get(), kIn);
      if (!n) return Unexpected(n.error());
      if (*n == 0) {
        inputDone = true;
      } else {
        z.next_in = reinterpret_cast<Bytef*>(in.get());
        z.avail_in = static_cast<uInt>(*n);
      }
    }
    if (z.avail_in == 0 && inputDone) {
      if (member) return Err("gzip: unexpected EOF");
      return total;
    }
    if (!member) {
      // More input after a member's end: the next member begins.
      if (inflateReset(&z) != Z_OK) return Err("gzip: cannot reset the decompressor");
      member = true;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.get());
    z.avail_out = kOut;
    int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible in this round; the loop goes on to fetch
    // input and offer a fresh output buffer.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return Err("gzip: %s", z.msg ? z.msg : "invalid data");
    size_t produced = kOut - z.avail_out;
    if (produced > 0) {
      // total never exceeds maxOut, so the subtraction cannot wrap, while total + produced could.
      // With maxOut 10 and total 8, a piece of 3 bytes fails before any of it is written.
      if (produced > maxOut - total) return Unexpected(ErrGunzipLimit);
      total += produced;
      if (auto ok = write(std::string_view(out.get(), produced)); !ok) return Unexpected(ok.error());
    }
    if (rc == Z_STREAM_END) member = false;
  }
}

}  // namespace nw::compress
