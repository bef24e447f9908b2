#pragma once
// One HTTP exchange as the device's CGIs see it, independent of the socket
// layer: the parsed request (with its body, or the parts of a streamed
// multipart upload) and the answer to write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devicesim/multipart.hpp"
#include "devicesim/text.hpp"

namespace pugi {
class xml_document;
}

namespace nw::devicesim {

class Device;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string scheme = "http";  // "http" or "https"
  std::string method = "GET";
  std::string target = "/";     // as sent: path and query
  std::string path;             // decoded, without leading "/"
  std::string query;            // raw text after "?"
  Headers headers;
  std::string body;             // the whole body, unless it was streamed
  uint64_t body_size = 0;       // bytes of body received
  std::optional<MultipartParser> upload;  // a streamed multipart body

  // The first value of a header (names match in any letter case), or null.
  const std::string* Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // Query fields, then form fields of a form-encoded body.
  Fields QueryFields() const { return ParseForm(query); }
  Fields FormFields() const;

  // Fills path and query from target.
  void SplitTarget();
};

// A reboot that follows the answer: the device is off the network for
// `downtime`, then `on_boot` runs (under the device's lock) and it listens
// again.
struct Reboot {
  std::chrono::milliseconds downtime{0};
  std::function<void(Device&)> on_boot;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  Headers headers;
  bool close = false;  // close the connection after the answer
  int64_t delay_ms = 0;  // wait this long before answering
  int64_t trickle_ms = 0;  // the body goes out 64 bytes at a time, this far apart
  std::optional<Reboot> reboot;

  static Response Text(int status, std::string body, std::string content_type = "text/plain");
  static Response Json(const std::string& body);
  static Response Xml(std::string body);
  static Response Xml(const pugi::xml_document& doc);
  static Response NotFound();
};

}  // namespace nw::devicesim
