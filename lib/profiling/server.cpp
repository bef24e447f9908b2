#include "profiling/server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/router.hpp"
#include "http/url.hpp"
#include "profiling/profiling.hpp"
#include "util/format.hpp"

namespace nw::profiling {

namespace {

constexpr int kMinSeconds = 1, kMaxSeconds = 120, kDefaultSeconds = 30;
// A symbol request of google-pprof: "0x1a2b+0x3c4d+..."; far more than it
// ever asks for at once.
constexpr uint64_t kMaxSymbolBody = 1 << 20;

void Plain(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

void Index(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles of the running process:</p>\n"
      "<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of the program</li>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: a processor profile (\"seconds\" 1 to 120, default 30), "
      "for google-pprof</li>\n"
      "<li><a href=\"symbol\">symbol</a>: address to function name lookup, for google-pprof</li>\n"
      "</ul>\n</body></html>\n");
}

void Cmdline(http::ResponseWriter& w, http::Request&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string args = s.str();
  if (!args.empty() && args.back() == '\0') args.pop_back();
  Plain(w);
  w.WriteHeader(200);
  (void)w.Write(args);
}

void Profile(const ServerOptions& o, http::ResponseWriter& w, http::Request& r) {
  auto secs = ParseSeconds(r.URL.RawQuery);
  if (!secs) {
    http::WriteError(w, 400, Sprintf("seconds must be a whole number from %d to %d", kMinSeconds, kMaxSeconds));
    return;
  }
  auto profile = CPUProfile(r.Ctx(), std::chrono::seconds(*secs), *o.Time);
  if (!profile) {
    if (r.Ctx().Err()) return;  // the client went away
    http::WriteError(w, 500, Sprintf("Could not enable CPU profiling: %s", profile.error().Message()));
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(*profile);
}

// google-pprof's lookup: a GET says that symbols are served; a POST of
// addresses joined by "+" is answered one "0x<address>\t<name>" line for
// each address whose function is known.
void Symbol(http::ResponseWriter& w, http::Request& r) {
  Plain(w);
  if (r.Method != "POST") {
    w.WriteHeader(200);
    (void)w.Write("num_symbols: 1\n");
    return;
  }
  r.SetBodyLimit(kMaxSymbolBody);
  auto body = http::ReadAll(r.Body(), kMaxSymbolBody);
  if (!body) {
    http::WriteError(w, 413, "request body too large");
    return;
  }
  std::string out;
  for (const auto& [text, pc] : ParseSymbolRequest(*body)) {
    std::string name = FunctionName(pc);
    if (!name.empty()) out += Sprintf("%s\t%s\n", text, name);
  }
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace

std::optional<int> ParseSeconds(std::string_view rawQuery) {
  for (auto& [k, v] : http::ParseQuery(rawQuery)) {
    if (k != "seconds") continue;
    if (v.empty() || v.size() > 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int n = std::atoi(v.c_str());
    if (n < kMinSeconds || n > kMaxSeconds) return std::nullopt;
    return n;
  }
  return kDefaultSeconds;
}

std::vector<std::pair<std::string, uintptr_t>> ParseSymbolRequest(std::string_view body) {
  std::vector<std::pair<std::string, uintptr_t>> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('+', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view word = body.substr(start, end - start);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    // "0x" and at most 16 hexadecimal digits.
    if (word.size() > 2 && word.size() <= 18 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') &&
        std::all_of(word.begin() + 2, word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      out.emplace_back(std::string(word), static_cast<uintptr_t>(std::strtoull(std::string(word.substr(2)).c_str(), nullptr, 16)));
    }
    start = end + 1;
  }
  return out;
}

http::Handler Routes(ServerOptions o) {
  if (!o.Time) o.Time = SystemTime();
  http::Router router;
  router.Handle("GET", "/debug/pprof/", Index);
  router.Handle("GET", "/debug/pprof/cmdline", Cmdline);
  router.Handle("GET", "/debug/pprof/profile", [o](http::ResponseWriter& w, http::Request& r) { Profile(o, w, r); });
  router.Handle("", "/debug/pprof/symbol", Symbol);
  router.Handle("", "/debug/pprof/trace",
                [](http::ResponseWriter& w, http::Request&) { http::WriteError(w, 404, "not available"); });
  return router.AsHandler();
}

Server::Server(http::Listener l, ServerOptions o) : listener_(std::move(l)), port_(listener_->Port()) {
  http::ServerOptions so;
  // A few clients at a time: a developer's tools on this machine.
  so.IoThreads = 1;
  so.MaxThreads = 8;
  so.MaxConnections = 16;
  so.MaxHeaderBytes = 16 * 1024;
  so.MaxBodyBytes = kMaxSymbolBody;
  // The processor profile answers after its sampling time.
  so.WriteTimeout = std::chrono::seconds(kMaxSeconds + 30);
  http_ = std::make_unique<http::Server>(Routes(std::move(o)), so);
}

Server::~Server() {
  if (http_) http_->Close();
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port, ServerOptions o) {
  if (host.empty()) return Unexpected(Error("the profiling server listens on one address only"));
  auto l = http::Listener::Listen(host, port);
  if (!l) return Unexpected(l.error());
  return std::unique_ptr<Server>(new Server(std::move(*l), std::move(o)));
}

Result<void> Server::Serve() {
  if (!listener_) return Unexpected(Error("the profiling server is already serving"));
  auto l = std::move(*listener_);
  listener_.reset();
  return http_->Serve(std::move(l));
}

Result<void> Server::Wait() { return http_->Wait(); }

Result<void> Server::Shutdown(std::chrono::milliseconds timeout) { return http_->Shutdown(timeout); }

bool Enabled() {
  const char* v = std::getenv(kProfilingEnv);
  if (!v) return false;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

}  // namespace nw::profiling
