#include "httpclient/http.hpp"

#include <curl/curl.h>

#include <cstring>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::httpclient {

const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrConnectionRefused = Error::Sentinel("connect: connection refused");
const Error ErrResponseHeaderTooLarge = Error::Sentinel("server response headers exceeded the limit");
const Error ErrBodyClosed = Error::Sentinel("http: read on closed response body");
const Error ErrBodyTooLarge = Error::Sentinel("http: response body too large");

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (auto& [n, v] : fields) Add(n, v);
}

std::string_view Header::Get(std::string_view name) const {
  for (auto& f : fields_)
    if (EqualFold(f.Name, name)) return f.Value;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (auto& f : fields_)
    if (EqualFold(f.Name, name)) return true;
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& f : fields_)
    if (EqualFold(f.Name, name)) out.emplace_back(f.Value);
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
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

// Reads bytes that several readers share (the replays of one body).
class SharedStringReader : public BodyReader {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

class MemoryBody : public ResponseBody {
 public:
  explicit MemoryBody(std::string d) : reader_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Unexpected(ErrBodyClosed);
    return reader_.Read(buf, n);
  }
  void Close() override { closed_ = true; }

 private:
  StringReader reader_;
  bool closed_ = false;
};

class FuncTripper : public RoundTripper {
 public:
  explicit FuncTripper(std::function<Result<Response>(Request&)> f) : f_(std::move(f)) {}
  Result<Response> RoundTrip(Request& req) override { return f_(req); }

 private:
  std::function<Result<Response>(Request&)> f_;
};

// The body of a Client response: ends the overall time-out with the body.
class TimedBody : public ResponseBody {
 public:
  TimedBody(std::unique_ptr<ResponseBody> inner, CancelFunc cancel, Context ctx, std::string what)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), ctx_(std::move(ctx)), what_(std::move(what)) {}
  ~TimedBody() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (!r && r.error().Is(ErrDeadlineExceeded))
      return Err("%s: %w (Client.Timeout or context cancellation while reading body)", what_, r.error());
    return r;
  }
  void Close() override {
    inner_->Close();
    cancel_();
  }

 private:
  std::unique_ptr<ResponseBody> inner_;
  CancelFunc cancel_;
  Context ctx_;
  std::string what_;
};
}  // namespace

std::shared_ptr<BodyReader> StringBody(std::string data) { return std::make_shared<StringReader>(std::move(data)); }

std::shared_ptr<RoundTripper> RoundTripperFunc(std::function<Result<Response>(Request&)> f) {
  return std::make_shared<FuncTripper>(std::move(f));
}

Response MakeResponse(int status, std::string body, httpclient::Header header) {
  Response r;
  r.StatusCode = status;
  r.Status = std::to_string(status);
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Header = std::move(header);
  r.Body = std::make_unique<MemoryBody>(std::move(body));
  return r;
}

void Request::SetBody(std::string data) {
  ContentLength = static_cast<int64_t>(data.size());
  auto bytes = std::make_shared<const std::string>(std::move(data));
  Body = std::make_shared<SharedStringReader>(bytes);
  GetBody = [bytes]() -> Result<std::shared_ptr<BodyReader>> { return std::make_shared<SharedStringReader>(bytes); };
}

std::string Request::RequestURI() const {
  CURLU* u = curl_url();
  std::string out = "/";
  if (curl_url_set(u, CURLUPART_URL, URL.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path && *path) out = path;
    if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) out += std::string("?") + query;
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(u);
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

Result<std::string> ResponseBody::ReadUpTo(size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = Read(buf, std::min(sizeof buf, n - out.size()));
    if (!got) return Unexpected(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

std::string MethodText(std::string_view method) {
  if (method.empty()) return "Get";
  std::string m = ToLower(method);
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

Result<Response> Client::Do(Request req) const {
  std::string what = Sprintf("%s %q", MethodText(req.Method), RedactURL(req.URL));
  if (!transport_) return Err("%s: no transport", what);
  CancelFunc cancel;
  if (timeout_.count() > 0) std::tie(req.Ctx, cancel) = WithTimeout(req.Ctx, timeout_);
  // A layer may move the request on; keep what is needed after.
  Context ctx = req.Ctx;
  auto resp = transport_->RoundTrip(req);
  if (!resp) {
    cancel();
    const Error& e = resp.error();
    bool ours = timeout_.count() > 0 && ctx.Done() && e.Is(ErrDeadlineExceeded);
    if (ours) return Err("%s: %w (Client.Timeout exceeded while awaiting headers)", what, e);
    return Err("%s: %w", what, e);
  }
  if (timeout_.count() > 0) resp->Body = std::make_unique<TimedBody>(std::move(resp->Body), cancel, ctx, what);
  return resp;
}

Result<Response> Client::Get(std::string url, const Context& ctx) const {
  Request r;
  r.URL = std::move(url);
  r.Ctx = ctx;
  return Do(std::move(r));
}

}  // namespace nw::httpclient
