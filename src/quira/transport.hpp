#pragma once
// The request and answer shapes the device API client speaks: a request
// with method, URL, header fields, a body read in pieces and a context; an
// answer with status, header fields and a body read in pieces. The
// process's outbound HTTP layer carries them to the device.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::quira::http {

// ReadAll met more bytes than its limit.
extern const Error ErrBodyTooLarge;

// Header fields in order, with case-insensitive names.
class Header {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };
  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  std::string_view Get(std::string_view name) const;  // first value or ""
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool Empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// A body read in pieces: Read fills up to n bytes and returns how many; 0 is
// the end. A failure ends the exchange with that failure.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

std::shared_ptr<BodyReader> StringBody(std::string data);

struct Request {
  std::string Method = "GET";
  std::string URL{};
  http::Header Header{};
  std::shared_ptr<BodyReader> Body{};
  int64_t ContentLength = -1;  // -1: unknown, sent in chunks
  Context Ctx = Context::Background();

  void SetBody(std::string data) {
    ContentLength = static_cast<int64_t>(data.size());
    Body = StringBody(std::move(data));
  }
  // Path and query: "/vexo-cgi/param.cgi?action=list".
  std::string RequestURI() const;
};

class ResponseBody : public BodyReader {
 public:
  Result<std::string> ReadAll(size_t limit = 64u << 20);
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status{};  // "200 OK"
  http::Header Header{};
  int64_t ContentLength = -1;
  std::unique_ptr<ResponseBody> Body;  // never null on success
};

// An answer made in memory.
Response MakeResponse(int status, std::string body = "", http::Header header = {});

}  // namespace nw::quira::http
