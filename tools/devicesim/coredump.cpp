#include "devicesim/coredump.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace nw::devicesim {

nlohmann::ordered_json CoreDumpState::JSON() const {
  nlohmann::ordered_json sentList = nlohmann::ordered_json::array();
  for (const auto& s : sent)
    sentList.push_back({{"filename", s.filename}, {"bytes", s.bytes}, {"sha256", s.sha256}, {"complete", s.complete}});
  return {{"openPolls", open}, {"polls", polls}, {"pending", pending.size()}, {"sent", sentList}};
}

struct TarGzStream::Impl {
  z_stream z{};
  EVP_MD_CTX* md = nullptr;
  std::string header;   // the tar header block
  uint64_t size = 0;    // of the member
  uint64_t total = 0;   // of the whole tar (header, data, padding, end blocks)
  uint64_t pos = 0;     // tar bytes fed so far
  bool finished = false;

  // Tar bytes [pos, pos + n) into `buf`: the file's bytes are a counter
  // hashed per 8-byte word, so that they compress like memory does (hardly).
  void Fill(char* buf, size_t n) {
    for (size_t i = 0; i < n;) {
      uint64_t at = pos + i;
      if (at < 512) {
        buf[i++] = header[at];
      } else if (at - 512 < size) {
        uint64_t o = at - 512;
        uint64_t x = (o / 8) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        char word[8];
        std::memcpy(word, &x, 8);
        size_t k = std::min<uint64_t>({8 - o % 8, n - i, size - o});
        std::memcpy(buf + i, word + o % 8, k);
        i += k;
      } else {
        buf[i++] = 0;
      }
    }
  }
};

namespace {

void Octal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

}  // namespace

TarGzStream::TarGzStream(std::string member, uint64_t size) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.size = size;
  s.header.assign(512, '\0');
  char* h = s.header.data();
  std::memcpy(h, member.data(), std::min<size_t>(member.size(), 99));
  Octal(h + 100, 8, 0644);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, size);
  Octal(h + 136, 12, 1767225600);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : s.header) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  uint64_t data = (size + 511) / 512 * 512;
  s.total = 512 + data + 1024;
  deflateInit2(&s.z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  s.md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(s.md, EVP_sha256(), nullptr);
}

TarGzStream::~TarGzStream() {
  deflateEnd(&impl_->z);
  EVP_MD_CTX_free(impl_->md);
}

std::string TarGzStream::Next() {
  Impl& s = *impl_;
  std::string out;
  if (s.finished) return out;
  char in[64 * 1024];
  std::string buf(128 * 1024, '\0');
  while (out.empty() && !s.finished) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof in, s.total - s.pos));
    s.Fill(in, n);
    s.pos += n;
    int flush = s.pos >= s.total ? Z_FINISH : Z_NO_FLUSH;
    s.z.next_in = reinterpret_cast<Bytef*>(in);
    s.z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      s.z.next_out = reinterpret_cast<Bytef*>(buf.data());
      s.z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&s.z, flush);
      out.append(buf.data(), buf.size() - s.z.avail_out);
    } while (s.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (rc == Z_STREAM_END) s.finished = true;
  }
  EVP_DigestUpdate(s.md, out.data(), out.size());
  out_bytes_ += out.size();
  return out;
}

std::string TarGzStream::Sha256Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->md, md, &n);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace nw::devicesim
