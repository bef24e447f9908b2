#pragma once
// Request and response bodies of the gateway client.
//
// MemoryReadWriteSeeker: an in-memory stream (writes append at the end,
// reads go from a cursor that Seek moves) that serves as a request body.
// GzipThis: the gzip stream of a payload at the default level, positioned
// at its start. ReadCloser: drain a response body to its end and close it,
// so that the connection can be reused.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "util/error.hpp"
#include "util/format.hpp"

namespace nw::metrics {

class MemoryReadWriteSeeker : public httpclient::BodyReader {
 public:
  MemoryReadWriteSeeker() = default;
  explicit MemoryReadWriteSeeker(std::string buf) : buf_(std::move(buf)) {}

  // 0 at the end.
  Result<size_t> Read(char* buf, size_t n) override;
  size_t Write(std::string_view bytes) {
    buf_.append(bytes);
    return bytes.size();
  }
  // whence 0 start, 1 cursor, 2 end; "MemoryReadWriteSeeker.Seek: invalid
  // whence", "MemoryReadWriteSeeker.Seek: negative position".
  Result<int64_t> Seek(int64_t offset, int whence);

  const std::string& Bytes() const { return buf_; }

 private:
  std::string buf_;
  int64_t cursor_ = 0;
};

Result<std::shared_ptr<MemoryReadWriteSeeker>> GzipThis(std::string_view bytes);

// Reads the body to its end, discarding it, then closes it. With no body,
// nothing. "finalizer error occurred: %w" around "discard error: %w".
Result<void> ReadCloser(httpclient::ResponseBody* body);

}  // namespace nw::metrics
