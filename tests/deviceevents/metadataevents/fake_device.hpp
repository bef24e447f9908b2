#pragma once
// A device peer on loopback for the tunnel tests: accepts connections (plain
// or TLS with a throw-away certificate) and hands each to the test's
// handler on a thread of its own; the test's script says what the device
// answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace nwtest {

// One accepted connection.
class DeviceConn {
 public:
  DeviceConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~DeviceConn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  // Bytes read, 0 at the end.
  int Read(char* buf, int n) {
    if (ssl_) return SSL_read(ssl_, buf, n);
    return static_cast<int>(::recv(fd_, buf, n, 0));
  }
  bool Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                   : static_cast<int>(::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += n;
    }
    return true;
  }
  // The request head up to the empty line (lines without CR LF), and any
  // bytes after it in `extra`.
  std::vector<std::string> ReadHead() {
    std::vector<std::string> lines;
    std::string line;
    char c;
    while (Read(&c, 1) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return lines;
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  // Reads until the peer ends or `until` is in what was read.
  std::string ReadUntil(const std::string& until = "") {
    std::string got;
    char buf[4096];
    while (until.empty() || got.find(until) == std::string::npos) {
      int n = Read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  SSL* ssl_;
};

inline std::string HeaderOf(const std::vector<std::string>& head, const std::string& name) {
  for (const auto& l : head) {
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string n = l.substr(0, colon);
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      std::string v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  }
  return "";
}

class FakeDevice {
 public:
  using Handler = std::function<void(DeviceConn&)>;
  explicit FakeDevice(Handler h, bool tls = false) : handler_(std::move(h)) {
    if (tls) SetUpTLS();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeDevice() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  int Accepted() const { return accepted_.load(); }

 private:
  void SetUpTLS() {
    std::string d = nwtest::MakeTempFolder("nwfakedev");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=device -days 1 -keyout " + d +
                      "/k.pem -out " + d + "/c.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (d + "/c.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (d + "/k.pem").c_str(), SSL_FILETYPE_PEM);
    std::system(("rm -rf " + d).c_str());
  }
  void AcceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      conns_.emplace_back([this, c] {
        // OpenSSL writes through plain write(), also inside SSL_read (the
        // session tickets it sends after the handshake): to a client that
        // has gone, that must be an error of this connection, not a
        // SIGPIPE that ends the test process. A signal a write raises goes
        // to the writing thread, so blocking it here is enough.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = nullptr;
        if (ctx_) {
          ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, c);
          if (SSL_accept(ssl) <= 0) {
            SSL_free(ssl);
            ::close(c);
            return;
          }
        }
        DeviceConn conn(c, ssl);
        handler_(conn);
      });
    }
  }
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

}  // namespace nwtest
