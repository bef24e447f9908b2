#pragma once
// A streaming multipart/form-data reader for uploads. The device never holds
// an upload whole: it keeps the headers of each part, the first `keep` bytes
// of its content and its size, which is all the simulated firmware and app
// installers look at.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicesim/manifest.hpp"

namespace nw::devicesim {

struct Part {
  std::string name;          // form field name
  std::string filename;      // empty when the part is not a file
  std::string content_type;
  std::string head;          // the first bytes of the content
  std::string manifest;      // a file's JSON line, through gzip and tar (see ManifestReader)
  uint64_t size = 0;         // the content's full size
  std::string sha256;        // lower-case hex SHA-256 of the content, once the part has ended
};

class MultipartParser {
 public:
  // The boundary of the "multipart/form-data; boundary=..." content type.
  MultipartParser(std::string boundary, size_t keep);

  // The boundary named by a Content-Type value, if it is multipart.
  static std::optional<std::string> BoundaryOf(std::string_view content_type);

  void Feed(std::string_view data);
  // True when the closing boundary was read and nothing was malformed.
  bool Complete() const { return state_ == State::kDone; }
  // Why the body is not a valid form, once Feed gave up on it.
  const std::string& Error() const { return error_; }
  const std::vector<Part>& Parts() const { return parts_; }
  const Part* Find(std::string_view name) const;
  // The uploaded file: the part named "file", or else the last part that
  // carries a file name.
  const Part* FilePart() const;

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone, kFailed };
  void Fail(std::string why);
  void Emit(std::string_view data);
  bool ParseHeaders(std::string_view block);

  std::string delimiter_;  // CR LF "--" boundary
  size_t keep_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::vector<Part> parts_;
  std::unique_ptr<ManifestReader> manifest_;  // of the file part being read
  std::shared_ptr<void> digest_;              // SHA-256 of the part being read
  std::string error_;
};

}  // namespace nw::devicesim
