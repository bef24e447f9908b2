#include "quira/transport.hpp"

#include <cstring>

#include "util/strings.hpp"

namespace nw::quira::http {

const Error ErrBodyTooLarge = Error::Sentinel("http: response body too large");

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [n, v] : fields) Add(n, v);
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.Name, name)) return f.Value;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.Name, name)) return true;
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.Name, name)) out.push_back(f.Value);
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.Name, name); });
}

namespace {

class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringResponseBody : public ResponseBody {
 public:
  explicit StringResponseBody(std::string d) : r_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  void Close() override {}

 private:
  StringReader r_;
};

std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

std::shared_ptr<BodyReader> StringBody(std::string data) { return std::make_shared<StringReader>(std::move(data)); }

std::string Request::RequestURI() const {
  size_t scheme = URL.find("://");
  size_t start = scheme == std::string::npos ? 0 : URL.find_first_of("/?#", scheme + 3);
  if (start == std::string::npos) return "/";
  std::string out = URL.substr(start);
  if (size_t frag = out.find('#'); frag != std::string::npos) out.resize(frag);
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

Result<std::string> ResponseBody::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Unexpected(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

Response MakeResponse(int status, std::string body, http::Header header) {
  Response r;
  r.StatusCode = status;
  std::string_view text = StatusText(status);
  r.Status = std::to_string(status) + (text.empty() ? "" : " ") + std::string(text);
  r.Header = std::move(header);
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_unique<StringResponseBody>(std::move(body));
  return r;
}

}  // namespace nw::quira::http
