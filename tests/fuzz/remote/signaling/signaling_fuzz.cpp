// What the signaling link reads from the service: every received message
// (its envelope, an "error" message, the summary a log line shows) and the
// leaf certificate it checks the host against. The first byte picks which;
// nothing may crash, and no summary may carry the message's content.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/signaling/connection.hpp"
#include "remote/signaling/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto e = nw::signaling::OpenEnvelope(in);
    std::string summary = nw::signaling::DescribeMessage(e, in.size());
    // Type and correlation ID are cut to 64 bytes, each escaped byte
    // taking at most 10 characters.
    if (summary.size() > 2 * (64 * 10 + 32) + 64) std::abort();
    if (e.Type == "error") (void)nw::signaling::ServiceError(e.Body);
  } else {
    (void)nw::signaling::CheckLeafHost("localhost", {std::string(in)});
  }
  return 0;
}
