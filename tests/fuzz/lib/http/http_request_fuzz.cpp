// Fuzz target: the server's request parsing path. The input is fed to the
// request parser in two pieces (split where the first byte says), the head
// is checked as the server checks it, the body is read through small
// buffers, and the parsed request goes through the URL helpers, the router
// and the field helpers that middleware uses.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/detail/request_parser.hpp"
#include "http/gzip.hpp"
#include "http/router.hpp"
#include "http/testing.hpp"

namespace {

const nw::http::Router& TheRouter() {
  static nw::http::Router* r = [] {
    auto* rt = new nw::http::Router();
    rt->SetRedirectCleanPath(true);
    rt->Handle("POST", "/provision", [](nw::http::ResponseWriter& w, nw::http::Request&) { (void)w.Write("p"); });
    rt->Mount("/devices/", [](nw::http::ResponseWriter& w, nw::http::Request& r) { (void)w.Write(r.RoutePath()); });
    rt->Mount("/query", [](nw::http::ResponseWriter& w, nw::http::Request&) { w.WriteHeader(204); });
    return rt;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nw::http;
  if (size == 0) return 0;
  size_t split = 1 + data[0] % size;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  size_t n = size - 1;
  split = std::min(split - 1, n);

  Request req;
  detail::ParseLimits limits{4096, 32};
  detail::RequestParser p(req, limits);
  boost::beast::flat_buffer buf(limits.MaxHeaderBytes + 1024);
  auto feed = [&](const char* d, size_t len) {
    len = std::min(len, buf.max_size() - buf.size());
    if (len == 0) return;  // an empty buffer's data() may be null, which memcpy must not get
    auto mb = buf.prepare(len);
    std::memcpy(mb.data(), d, len);
    buf.commit(len);
  };
  boost::beast::error_code ec;
  feed(bytes, split);
  bool done = detail::ParseHead(p, buf, ec);
  if (!done && !ec) {
    feed(bytes + split, n - split);
    done = detail::ParseHead(p, buf, ec);
  }
  if (ec) {
    (void)detail::RejectionFor(ec);
    return 0;
  }
  if (!done) return 0;
  if (detail::FinishHead(req, p)) return 0;

  // The body through buffers of 7 bytes.
  char out[7];
  for (int guard = 0; guard < 100000 && !p.is_done() && buf.size() > 0; ++guard) {
    p.SetBodyTarget(out, sizeof out);
    size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == boost::beast::http::error::need_buffer || ec == boost::beast::http::error::need_more) ec = {};
    if (ec || (used == 0 && p.BodyGot() == 0)) break;
  }

  (void)CleanPath(req.URL.Path);
  (void)req.URL.RequestURI();
  (void)ParseQuery(req.URL.RawQuery);
  (void)req.BasicAuth();
  (void)req.IsWebSocketUpgrade();
  (void)AcceptsEncoding(req.Header, "gzip");
  Header h = req.Header;
  RemoveHopByHopHeaders(h);

  auto tr = NewTestRequest(req.Method, req.Target);
  tr->Header = req.Header;
  ResponseRecorder w;
  TheRouter().ServeHTTP(w, *tr);
  return 0;
}
