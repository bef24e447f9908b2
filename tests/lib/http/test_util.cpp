#include "test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/support.hpp"
#include "util/strings.hpp"

namespace nw::http::test {

TestServer::TestServer(Handler h, ServerOptions opts, std::optional<TLSConfig> tls) {
  srv_ = std::make_unique<Server>(std::move(h), std::move(opts));
  auto l = Listener::Listen("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().Message());
  port_ = l->Port();
  Result<void> r;
  if (tls) {
    tls_ = true;
    r = srv_->ServeTLS(std::move(*l), *tls);
  } else {
    r = srv_->Serve(std::move(*l));
  }
  if (!r) throw std::runtime_error(r.error().Message());
}

TestServer::~TestServer() {
  (void)srv_->Shutdown(std::chrono::seconds(2));
  srv_.reset();
}

std::string TestServer::URL(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RawClient::RawClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawClient::Read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline)) return std::nullopt;
  std::string text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  RawResponse r;
  auto lines = Split(text, "\r\n");
  auto& sl = lines[0];
  if (sl.size() < 12) return std::nullopt;
  r.Status = std::atoi(sl.substr(9, 3).c_str());
  r.Reason = sl.size() > 13 ? sl.substr(13) : "";
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    r.Fields.Add(lines[i].substr(0, c), TrimSpace(lines[i].substr(c + 1)));
  }
  if (head || r.Status == 204 || r.Status == 304 || (r.Status >= 100 && r.Status < 200)) return r;
  if (HasToken(r.Fields, "Transfer-Encoding", "chunked")) {
    r.Chunked = true;
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!Fill(deadline)) return std::nullopt;
      size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      buf_.erase(0, le + 2);
      if (size == 0) {
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!Fill(deadline)) return std::nullopt;
        buf_.erase(0, le + 2);  // no trailers expected
        return r;
      }
      while (buf_.size() < size + 2)
        if (!Fill(deadline)) return std::nullopt;
      r.Body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
    }
  }
  if (r.Fields.Has("Content-Length")) {
    size_t n = std::strtoul(std::string(r.Fields.Get("Content-Length")).c_str(), nullptr, 10);
    while (buf_.size() < n)
      if (!Fill(deadline)) return std::nullopt;
    r.Body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  while (Fill(deadline)) {
  }
  r.Body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string RawClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool RawClient::ClosedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) Fill(deadline);
  return eof_;
}

std::string RawClient::ReadSome(std::chrono::milliseconds timeout) {
  if (buf_.empty()) Fill(std::chrono::steady_clock::now() + timeout);
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::optional<RawResponse> Fetch(uint16_t port, std::string_view request_bytes) {
  RawClient c(port);
  c.Send(request_bytes);
  return c.Read();
}

std::string SimpleGet(std::string_view path, std::string_view extra_fields) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_fields) + "\r\n";
}

std::string TempDir() {
  static nwtest::TempDir dir;  // removed at exit
  return dir.path;
}

namespace {
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

const TestCert& Cert(int which) {
  static std::mutex mu;
  static std::optional<TestCert> certs[2];
  std::lock_guard l(mu);
  auto& c = certs[which];
  if (!c) {
    TestCert t;
    std::string base = TempDir() + "/cert" + std::to_string(which);
    t.CertPath = base + ".pem";
    t.KeyPath = base + ".key";
    auto r = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                 "'/CN=localhost/O=nw-test-" + std::to_string(which) + "' -addext "
                 "'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout " + t.KeyPath + " -out " + t.CertPath);
    if (r.ExitCode != 0) throw std::runtime_error("openssl req failed: " + r.Output);
    t.CertPEM = ReadFile(t.CertPath);
    t.KeyPEM = ReadFile(t.KeyPath);
    c = t;
  }
  return *c;
}

std::string ShellQuote(std::string_view s) { return nwtest::ShellQuote(std::string(s)); }

CommandResult Run(const std::string& cmd, int timeout_seconds) {
  int st = 0;
  CommandResult r;
  r.Output = nwtest::Run("timeout " + std::to_string(timeout_seconds) + " sh -c " + ShellQuote(cmd) + " 2>&1", &st);
  r.ExitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Process::Process(const std::string& cmd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::close(out_);
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
    all_.append(tmp, static_cast<size_t>(n));
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Collect output meanwhile, which also paces the loop.
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        all_.append(tmp, static_cast<size_t>(n));
      }
    }
  }
  char tmp[4096];
  ssize_t n;
  pollfd p{out_, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (n = ::read(out_, tmp, sizeof tmp)) > 0) all_.append(tmp, static_cast<size_t>(n));
  return status_;
}

std::string NodeScript(std::string_view script, std::string_view args) {
  return "exec node " + ShellQuote(std::string(NW_SOURCE_DIR) + "/tests/lib/http/" + std::string(script)) + " " +
         std::string(args);
}

std::string CheckNodeWsClient(const std::string& url, const std::string& protocol, int close_code,
                              const std::string& close_reason) {
  Process p(NodeScript("ws_peer.js", "client " + ShellQuote(url) + " " + ShellQuote(protocol)));
  std::vector<nlohmann::json> events;
  while (auto line = p.ReadLine()) {
    auto e = nlohmann::json::parse(*line, nullptr, false);
    events.push_back(e);
    if (e.contains("close") || e.contains("error")) break;
  }
  std::string missing;
  if (p.Wait() != 0) missing += "exit code; ";
  std::vector<nlohmann::json> wanted = {
      {{"open", protocol}},
      {{"text", "hello from node"}},
      {{"binary", {0, 1, 2, 255}}},
      {{"pong", "node-ping"}},
      {{"close", close_code}, {"reason", close_reason}},
  };
  for (const auto& w : wanted)
    if (std::find(events.begin(), events.end(), w) == events.end()) missing += w.dump() + "; ";
  return missing.empty() ? "" : missing + "output: " + p.Output();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace nw::http::test
