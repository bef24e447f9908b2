// The GET leg's byte stream: frames, then each payload as a metadata
// document, its event record and the topic's nice names.
#include <cstdint>
#include <string>
#include <string_view>

#include "deviceevents/metadataevents/frames.hpp"
#include "util/strings.hpp"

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
  static const me::NiceNames names;
  auto handle = [](std::string_view payload) -> nw::Result<void> {
    auto doc = me::ParseMetadataXML(payload);
    if (!doc) return {};
    auto record = me::createMetadataEventJSON("10.0.0.1", *doc);
    if (!record) return {};
    (void)names.GetTopicNiceName(nw::JSONText(record->ToJSON()));
    (void)me::parseVideoSourceIndex(record->Topic);
    return {};
  };
  // The whole input as one document, and as a stream of frames.
  (void)handle(in);
  Bytes b(in, size > 0 ? 1 + data[0] % 1600 : 1);
  (void)me::readPayload(nw::Context::Background(), b, handle);
  (void)names.GetTopicNiceName(in);
  return 0;
}
