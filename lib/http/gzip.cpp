/*
 * Compresses response bodies on their way out by placing a GzipWriter between the handler and the
 * real response writer. The first WriteHeader, Write or Flush triggers a single decision, made
 * from the request and the fields set so far; after it, body bytes pass through either unchanged
 * or by way of zlib. The middleware calls Finish once the handler has returned, which ends the
 * gzip stream. The parsed options are shared by the handlers the middleware makes and are not
 * changed after setup.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <cstdlib>
#include <memory>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::http {
namespace {

struct Settings {
  int level;
  std::vector<std::string> exact;     // lower-case media types
  std::vector<std::string> prefixes;  // "text/" for "text/*"
};

// The weight of one "coding;q=0.5" element; 1 without q.
double Weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string v(TrimSpace(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // Text that is no number weighs 0, so "gzip;q=x" counts as a refusal, while "gzip;q=0.5"
      // gives 0.5.
      return end == v.c_str() ? 0 : q;
    }
  }
  return 1;
}

std::string MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  return ToLower(TrimSpace(ct.substr(0, semi)));
}

class GzipWriter : public ResponseWriterWrapper {
 public:
  GzipWriter(ResponseWriter& inner, Request& r, const Settings& s) : ResponseWriterWrapper(inner), r_(r), s_(s) {}
  ~GzipWriter() override {
    // The zlib state exists only after a successful deflateInit2, which is what on_ records.
    if (on_) deflateEnd(&z_);
  }

  void WriteHeader(int status) override {
    // The decision has to come before the inner call, because it edits fields that the inner
    // writer may send from then on.
    if (!decided_) Decide(status);
    ResponseWriterWrapper::WriteHeader(status);
  }

  Result<void> Write(std::string_view data) override {
    if (!decided_) WriteHeader(StatusOK);
    if (!on_) return ResponseWriterWrapper::Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  Result<void> Flush() override {
    if (!decided_) WriteHeader(StatusOK);
    if (on_) {
      // A sync flush makes zlib give out all input taken so far, ending on a byte boundary, so the
      // client can decode it before the stream ends.
      if (auto r = Deflate({}, Z_SYNC_FLUSH); !r) return r;
    }
    return ResponseWriterWrapper::Flush();
  }

  Result<std::shared_ptr<HijackedConn>> Hijack() override {
    if (on_) return Err("http: hijack of a compressed response");
    return ResponseWriterWrapper::Hijack();
  }

  // Writes what zlib still holds and the gzip trailer, at most once. If the handler throws, the
  // middleware never gets here: the stream stays without its trailer and the destructor frees the
  // state.
  void Finish() {
    if (on_ && !finished_) {
      finished_ = true;
      (void)Deflate({}, Z_FINISH);
    }
  }

 private:
  void Decide(int status) {
    decided_ = true;
    auto& h = Header();
    if (r_.Method == "HEAD" || StatusForbidsBody(status) || h.Has("Content-Encoding")) return;
    std::string mt = MediaType(h.Get("Content-Type"));
    if (mt.empty()) return;
    bool listed = HasString(s_.exact, mt);
    for (const auto& p : s_.prefixes) listed = listed || mt.starts_with(p);
    if (!listed) return;
    // Added before the request is looked at, since a cache must keep the variants apart even when
    // this client gets the plain one.
    h.Add("Vary", "Accept-Encoding");
    if (!AcceptsEncoding(r_.Header, "gzip")) return;
    // 15 is the largest window, and adding 16 selects a gzip wrapper instead of a zlib one. If the
    // setup fails, the response goes out uncompressed with its fields intact, as they are changed
    // only below.
    if (deflateInit2(&z_, s_.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    on_ = true;
    // A declared length counts the uncompressed bytes and would not match what is sent.
    h.Del("Content-Length");
    h.Set("Content-Encoding", "gzip");
  }

  Result<void> Deflate(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char out[16384];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is not treated as a failure: it only means that this call could make no
      // progress.
      if (rc == Z_STREAM_ERROR) return Err("gzip: deflate failed");
      size_t have = sizeof out - z_.avail_out;
      if (have) {
        if (auto r = ResponseWriterWrapper::Write(std::string_view(out, have)); !r) return r;
      }
      // A completely filled buffer may mean that zlib has more to give, so the loop runs again
      // with the same flush value; output of 20000 bytes takes one round of 16384 and one of 3616.
      if (z_.avail_out != 0 && z_.avail_in == 0) break;
    }
    return {};
  }

  Request& r_;
  const Settings& s_;
  z_stream z_{};
  bool decided_ = false;
  bool on_ = false;
  bool finished_ = false;
};

}  // namespace

bool AcceptsEncoding(const Header& h, std::string_view coding) {
  bool found = false, accepted = false, star = false;
  for (auto v : h.Values("Accept-Encoding")) {
    ForEachToken(v, [&](std::string_view item) {
      size_t semi = item.find(';');
      std::string_view name = TrimSpace(item.substr(0, semi));
      double q = semi == std::string_view::npos ? 1 : Weight(item.substr(semi + 1));
      if (EqualFold(name, coding)) {
        found = true;
        accepted = q > 0;
      } else if (name == "*") {
        star = q > 0;
      }
    });
  }
  // A named coding outranks the wildcard, in whatever order they appear: "gzip;q=0, *" refuses
  // gzip, while "*;q=0.5" alone accepts it. With neither, the result is false.
  return found ? accepted : star;
}

Middleware Gzip(GzipOptions opts) {
  auto s = std::make_shared<Settings>();
  s->level = opts.Level;
  if (opts.ContentTypes.empty())
    opts.ContentTypes = {"text/html",       "text/plain",       "text/css",        "text/javascript",
                         "application/javascript", "application/json", "application/xml", "image/svg+xml"};
  for (const auto& t : opts.ContentTypes) {
    std::string lt = ToLower(TrimSpace(t));
    if (lt.ends_with("/*"))
      s->prefixes.push_back(lt.substr(0, lt.size() - 1));
    else
      s->exact.push_back(lt);
  }
  return [s](Handler next) -> Handler {
    return [s, next = std::move(next)](ResponseWriter& w, Request& r) {
      GzipWriter gw(w, r, *s);
      next(gw, r);
      gw.Finish();
    };
  };
}

}  // namespace nw::http
