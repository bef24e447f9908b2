#pragma once
// Shared by the tracing and telemetry tests: a scripted HTTP poster, gunzip,
// the Node peers (the OTLP sink and the reference SDK scripts) and the
// exporter's poster over the HTTP client layer to reach the sink.

#include "host/telemetry/poster.hpp"
#include "httpclient/curl_transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracing/global.hpp"
#include "tracing/http_poster.hpp"
#include "util/format.hpp"

extern char** environ;

namespace nw::tracing::testing {

inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return "<not gzip>";
    }
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Sets (or, with null, removes) an environment variable for a scope.
struct EnvVar {
  EnvVar(const char* n, const char* v) : name(n) {
    if (const char* old = std::getenv(n)) prev = old;
    if (v)
      setenv(n, v, 1);
    else
      unsetenv(n);
  }
  ~EnvVar() {
    if (prev)
      setenv(name, prev->c_str(), 1);
    else
      unsetenv(name);
  }
  const char* name;
  std::optional<std::string> prev;
};

// Keeps what reaches the tracing error handler.
class ErrorRecorder : public ErrorHandler {
 public:
  void Handle(const Error& e) override {
    std::lock_guard l(mu);
    texts.push_back(e.Message());
  }
  std::vector<std::string> Texts() {
    std::lock_guard l(mu);
    return texts;
  }
  void Clear() {
    std::lock_guard l(mu);
    texts.clear();
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

inline std::string HeaderValue(const std::vector<HeaderField>& h, std::string_view name) {
  for (auto& f : h)
    if (f.Name == name) return f.Value;
  return "";
}

// Answers from a script (one entry per call; the last one repeats) and
// records every request.
class FakePoster : public HTTPPoster {
 public:
  struct Answer {
    Result<PostResponse> R;
  };
  void Push(Result<PostResponse> r) {
    std::lock_guard l(mu);
    script.push_back(std::move(r));
  }
  Result<PostResponse> Post(const Context& ctx, const PostRequest& req) override {
    std::lock_guard l(mu);
    requests.push_back(req);
    if (ctx.Done()) return Unexpected(*ctx.Err());
    if (script.empty()) return PostResponse{200, "200 OK", {}, "", std::nullopt};
    auto r = script.front();
    if (script.size() > 1) script.pop_front();
    return r;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return requests.size();
  }
  std::mutex mu;
  std::deque<Result<PostResponse>> script;
  std::vector<PostRequest> requests;
};

inline PostResponse Answer(int code, std::string body = "") {
  return PostResponse{code, StatusLine(code), {}, std::move(body), std::nullopt};
}

inline std::string SourcePath(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

// A child process with its standard input and output on pipes. Closing its
// standard input asks it to exit; the destructor waits for it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st;
      // The sink exits when its input closes; a stuck one is ended.
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }
  bool Started() const { return pid_ > 0; }
  // One line of its standard output (blocking), without the newline.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// Runs a command and returns its standard output and exit status.
inline std::pair<std::string, int> Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

inline std::string NodeScript(const std::string& name) { return SourcePath("tests/lib/tracing/peers/" + name); }

inline bool PeersInstalled() {
  return std::filesystem::exists(SourcePath("tests/node_modules/@opentelemetry/sdk-trace-base/package.json")) &&
         std::filesystem::exists(SourcePath("tests/node_modules/@opentelemetry/exporter-trace-otlp-http/package.json"));
}

// The exporter's posts over the process's HTTP client layer, no proxy.
inline std::shared_ptr<HTTPPoster> MakePoster() {
  return nw::telemetry::NewClientPoster(nw::httpclient::Client(nw::httpclient::MustNewCurlTransport({})));
}

// A plain GET or POST to the sink's control paths.
inline std::string SinkCall(const std::string& url, const std::string* body = nullptr) {
  nw::httpclient::Client c(nw::httpclient::MustNewCurlTransport({}), std::chrono::seconds(10));
  nw::httpclient::Request req;
  req.URL = url;
  if (body) {
    req.Method = "POST";
    req.SetBody(*body);
  }
  auto resp = c.Do(std::move(req));
  if (!resp) return "";
  return resp->Body->ReadAll().value_or("");
}

// The Node OTLP sink on loopback.
class Sink {
 public:
  Sink() : child_({"node", NodeScript("otlp_sink.js")}) {
    if (child_.Started()) port_ = child_.ReadLine();
  }
  bool Up() const { return !port_.empty(); }
  std::string Endpoint() const { return "localhost:" + port_; }
  std::string Base() const { return "http://127.0.0.1:" + port_; }
  void SetAnswers(const nlohmann::json& answers) {
    std::string body = answers.dump();
    SinkCall(Base() + "/_answers", &body);
  }
  nlohmann::json Received() const { return nlohmann::json::parse(SinkCall(Base() + "/_received")); }

 private:
  Child child_;
  std::string port_;
};

}  // namespace nw::tracing::testing
