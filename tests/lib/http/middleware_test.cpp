#include <gtest/gtest.h>
#include <zlib.h>

#include "http/gzip.hpp"
#include "http/middleware.hpp"
#include "http/testing.hpp"

namespace nw::http {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(Middleware, CorsAndOptions) {
  CorsOptions o;
  o.AllowMethods = "POST, GET, OPTIONS, DELETE";
  o.AllowHeaders = "Content-Type, X-Vexo-User-Permission, Traceparent";
  o.AllowCredentials = true;
  o.MaxAgeSeconds = 86400;
  bool reached = false;
  Handler h = Chain({Cors(o), Options()}, [&](ResponseWriter& w, Request&) {
    reached = true;
    WriteError(w, StatusUnauthorized, "");
  });

  auto pre = NewTestRequest("OPTIONS", "/query");
  pre->Header.Set("Origin", "https://ui.example");
  ResponseRecorder w1;
  h(w1, *pre);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w1.Code(), 200);
  EXPECT_EQ(w1.Body(), "");
  const auto& f = w1.ResultHeader();
  EXPECT_EQ(f.Get("Access-Control-Allow-Origin"), "https://ui.example");
  EXPECT_EQ(f.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(f.Get("Access-Control-Allow-Headers"), "Content-Type, X-Vexo-User-Permission, Traceparent");
  EXPECT_EQ(f.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(f.Get("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(f.Get("Vary"), "Origin");

  auto get = NewTestRequest("GET", "/query");
  get->Header.Set("Origin", "https://ui.example");
  ResponseRecorder w2;
  h(w2, *get);
  EXPECT_TRUE(reached);
  EXPECT_EQ(w2.Code(), 401);  // the fields are on every answer, refusals too
  EXPECT_EQ(w2.ResultHeader().Get("Access-Control-Allow-Origin"), "https://ui.example");

  auto no_origin = NewTestRequest("GET", "/query");
  ResponseRecorder w3;
  h(w3, *no_origin);
  EXPECT_FALSE(w3.ResultHeader().Has("Access-Control-Allow-Origin"));

  CorsOptions allow_list;
  allow_list.AllowOrigin = [](const Request& r) -> std::optional<std::string> {
    if (r.Header.Get("Origin") == "https://good") return std::string("https://good");
    return std::nullopt;
  };
  Handler h2 = Chain({Cors(allow_list)}, [](ResponseWriter&, Request&) {});
  auto bad = NewTestRequest("GET", "/");
  bad->Header.Set("Origin", "https://evil");
  ResponseRecorder w4;
  h2(w4, *bad);
  EXPECT_FALSE(w4.ResultHeader().Has("Access-Control-Allow-Origin"));
}

TEST(Middleware, MaxBodySizeAtTheLimit) {
  constexpr size_t kLimit = 1048576;
  Handler h = Chain({MaxBodySize(kLimit)}, [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.Body());
    if (!body) {
      WriteError(w, StatusBadRequest, body.error().Message());
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  for (size_t n : {kLimit, kLimit + 1, size_t(0)}) {
    auto r = NewTestRequest("POST", "/onboard", std::string(n, 'a'));
    ResponseRecorder w;
    h(w, *r);
    if (n <= kLimit) {
      EXPECT_EQ(w.Code(), 200) << n;
      EXPECT_EQ(w.Body(), std::to_string(n));
    } else {
      EXPECT_EQ(w.Code(), 400) << n;
      EXPECT_EQ(w.Body(), "http: request body too large\n");
    }
  }
}

struct GzipCase {
  std::string name;
  std::string method = "GET";
  std::string accept = "gzip";
  std::string content_type = "application/json";
  std::string content_encoding;
  int status = 200;
  bool compressed;
};

TEST(Gzip, WhenToCompress) {
  std::vector<GzipCase> cases = {
      {"listed type", "GET", "gzip, deflate", "application/json; charset=utf-8", "", 200, true},
      {"weight zero", "GET", "gzip;q=0, br", "application/json", "", 200, false},
      {"star", "GET", "*", "application/json", "", 200, true},
      {"gzip refused under star", "GET", "*, gzip;q=0", "application/json", "", 200, false},
      {"not accepted", "GET", "", "application/json", "", 200, false},
      {"type not listed", "GET", "gzip", "image/png", "", 200, false},
      {"wildcard subtype", "GET", "gzip", "text/x-anything", "", 200, true},
      {"no type", "GET", "gzip", "", "", 200, false},
      {"already encoded", "GET", "gzip", "application/json", "br", 200, false},
      {"HEAD", "HEAD", "gzip", "application/json", "", 200, false},
      {"204", "GET", "gzip", "application/json", "", 204, false},
  };
  GzipOptions o;
  o.ContentTypes = {"application/json", "text/*"};
  const std::string body(5000, 'z');
  for (const auto& c : cases) {
    Handler h = Chain({Gzip(o)}, [&](ResponseWriter& w, Request&) {
      if (!c.content_type.empty()) w.Header().Set("Content-Type", c.content_type);
      if (!c.content_encoding.empty()) w.Header().Set("Content-Encoding", c.content_encoding);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(c.status);
      if (c.status != 204) (void)w.Write(body);
    });
    auto r = NewTestRequest(c.method, "/x");
    if (!c.accept.empty()) r->Header.Set("Accept-Encoding", c.accept);
    ResponseRecorder w;
    h(w, *r);
    const auto& f = w.ResultHeader();
    EXPECT_EQ(f.Get("Content-Encoding") == "gzip", c.compressed) << c.name;
    if (c.compressed) {
      EXPECT_FALSE(f.Has("Content-Length")) << c.name;
      EXPECT_EQ(f.Get("Vary"), "Accept-Encoding") << c.name;
      EXPECT_EQ(Gunzip(w.Body()), body) << c.name;
      EXPECT_LT(w.Body().size(), body.size()) << c.name;
    }
  }
}

TEST(Gzip, OnlyTheListedTypeAsTheLocalApiConfiguresIt) {
  // One entry "gzip": the API's JSON and the proxied device pages pass unchanged.
  GzipOptions o;
  o.Level = 5;
  o.ContentTypes = {"gzip"};
  for (std::string ct : {"application/json", "text/html", "gzip"}) {
    Handler h = Chain({Gzip(o)}, [&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", ct);
      (void)w.Write(std::string(100, 'a'));
    });
    auto r = NewTestRequest("POST", "/query");
    r->Header.Set("Accept-Encoding", "gzip");
    ResponseRecorder w;
    h(w, *r);
    EXPECT_EQ(w.ResultHeader().Get("Content-Encoding") == "gzip", ct == "gzip") << ct;
  }
}

TEST(Gzip, FlushSendsWhatIsCompressedSoFar) {
  std::vector<size_t> sizes_at_flush;
  ResponseRecorder w;
  Handler h = Chain({Gzip()}, [&](ResponseWriter& rw, Request&) {
    rw.Header().Set("Content-Type", "text/plain");
    for (int i = 0; i < 3; ++i) {
      (void)rw.Write("event " + std::to_string(i) + "\n");
      (void)rw.Flush();
      sizes_at_flush.push_back(w.Body().size());
    }
  });
  auto r = NewTestRequest("GET", "/events");
  r->Header.Set("Accept-Encoding", "gzip");
  h(w, *r);
  ASSERT_EQ(sizes_at_flush.size(), 3u);
  EXPECT_GT(sizes_at_flush[0], 0u);
  EXPECT_GT(sizes_at_flush[1], sizes_at_flush[0]);
  EXPECT_EQ(Gunzip(w.Body()), "event 0\nevent 1\nevent 2\n");
  EXPECT_EQ(w.Flushes(), 3);
}

}  // namespace
}  // namespace nw::http
