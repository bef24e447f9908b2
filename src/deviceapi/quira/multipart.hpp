#pragma once
// A multipart/form-data request body that is produced while the request
// reads it: fixed parts are held in memory, a file part is copied from its
// stream piece by piece, so a package or firmware image is never held whole.
// A stream that fails or ends short of its size fails the body (and so the
// request) instead of ending it early: a cut package must never reach a
// device looking complete.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/http.hpp"

namespace nw::quira {

// 30 random bytes as 60 lower-case hexadecimal digits.
std::string RandomBoundary();

// `"` and `\` escaped with a backslash, CR and LF percent-encoded, so that a
// name cannot end its header line.
std::string QuoteHeaderParam(std::string_view s);

class MultipartBody : public httpclient::BodyReader {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // How a stream part must end.
  enum class StreamSize {
    Exact,    // exactly `size` bytes; more or fewer fail the body
    AtLeast,  // read to the end; fewer than `size` bytes fail the body
  };

  explicit MultipartBody(std::string boundary);

  void AddPart(const Headers& headers, std::string content);
  // The stream stays the caller's: it is read, never closed.
  void AddStreamPart(const Headers& headers, std::shared_ptr<httpclient::BodyReader> stream, int64_t size,
                     StreamSize mode);
  // Writes the final boundary; no part can follow.
  void Close();

  const std::string& Boundary() const { return boundary_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // Bytes of the whole body; exact only when every stream is Exact.
  int64_t ContentLength() const;

  Result<size_t> Read(char* buf, size_t n) override;

  // Why the body failed, once it has.
  std::optional<nw::Error> Failure() const;

 private:
  struct Segment {
    std::string text;
    std::shared_ptr<httpclient::BodyReader> stream;
    int64_t size = 0;
    StreamSize mode = StreamSize::Exact;
  };
  void BeginPart(const Headers& headers);
  void AppendText(std::string s);
  Result<size_t> ReadStream(Segment& seg, char* buf, size_t n);

  std::string boundary_;
  bool anyPart_ = false;
  std::vector<Segment> segments_;
  size_t current_ = 0;
  size_t offset_ = 0;  // into the current text segment
  int64_t copied_ = 0;  // from the current stream segment
  mutable std::mutex mu_;
  std::optional<nw::Error> failure_;
};

}  // namespace nw::quira
