// The device's answer head on a tunnel leg and the challenge lines the line
// watcher picks out of the stream are outside input.
#include <cstdint>
#include <string>
#include <string_view>

#include "deviceevents/metadataevents/tunnel.hpp"

namespace me = nw::metadataevents;

namespace {
class Bytes : public nw::httpclient::BodyReader {
 public:
  Bytes(std::string_view s, size_t step) : s_(s), step_(step) {}
  nw::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, s_.size()});
    std::copy_n(s_.data(), k, buf);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
  size_t step_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t step = size > 0 ? 1 + data[0] % 32 : 1;
  Bytes b(in, step);
  auto head = me::readResponse(b, nw::Context::Background());
  if (head) (void)me::getResponseDigestComponents(head->Header);
  size_t lines = 0;
  me::lineTransformer t([&](std::string_view l) {
    if (l.size() < me::lineTransformer::kPrefix.size()) __builtin_trap();
    ++lines;
  });
  for (size_t off = 0; off < in.size(); off += step) t.feedParser(in.substr(off, step), false);
  t.feedParser({}, true);
  return 0;
}
