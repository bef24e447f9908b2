#pragma once
// Real servers for the client tests: lighttpd and apache2, started on free
// loopback ports in a temporary folder and stopped when the test ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "support/temp_folder.hpp"

namespace nwtest {

// A test's folder for the files of peer servers: servers that drop root
// (apache2) must read what lies here.
class PeerDir {
 public:
  PeerDir() : path_(MakeTempFolder("nwtest-")) { ::chmod(path_.c_str(), 0755); }
  ~PeerDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view data) const {
    auto p = std::filesystem::path(*this / name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    ::chmod(p.parent_path().c_str(), 0755);
    ::chmod(p.c_str(), 0644);
  }

 private:
  std::string path_;
};

// A child process, ended (SIGTERM, then SIGKILL) and reaped on destruction.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test, even when the test is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  Process(const Process&) = delete;
  ~Process() { Stop(); }
  bool Running() {
    if (pid_ <= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until every port answers (or the process died / 10 s passed).
inline bool WaitForPorts(Process& p, const std::vector<int>& ports) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (!p.Running()) return false;
    bool all = true;
    for (int port : ports) all = all && PortAnswers(port);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A self-signed certificate for 127.0.0.1 made by `openssl req`.
struct CertFiles {
  std::string cert, key, certPEM, keyPEM;
};
inline std::optional<CertFiles> MakeCert(const PeerDir& dir, const std::string& name, const std::string& cn) {
  CertFiles c{dir / (name + ".crt"), dir / (name + ".key"), "", ""};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn +
                    " -addext subjectAltName=IP:127.0.0.1 -keyout " + c.key + " -out " + c.cert + " >/dev/null 2>&1";
  if (Run(cmd) != 0) return std::nullopt;
  ::chmod(c.key.c_str(), 0644);
  c.certPEM = ReadText(c.cert);
  c.keyPEM = ReadText(c.key);
  return c;
}

inline bool HaveProgram(const std::string& name) {
  return Run("command -v " + name + " >/dev/null 2>&1 || test -x /usr/sbin/" + name) == 0;
}

// The files that every device-like server serves.
inline void WriteDeviceFiles(const PeerDir& dir) {
  dir.Write("www/vexo-cgi/admin/pwdgrp.cgi", "users=root\n");
  dir.Write("www/vexo-cgi/param.cgi", "root.Brand.Brand=Vexo\n");
  dir.Write("www/index.html", "hello\n");
}

// lighttpd with one port per authentication flavour. Users: "root" with
// password "pa:ss w\"rd".
class Lighttpd {
 public:
  static constexpr const char* kUser = "root";
  static constexpr const char* kPassword = "pa:ss w\"rd";
  static constexpr const char* kRealm = "nw-test";

  // ports: digest, basic, basic over TLS, digest over TLS, TLS that demands a
  // client certificate signed by `clientCA` (when given).
  int digest = 0, basic = 0, basicTLS = 0, digestTLS = 0, clientTLS = 0;
  std::optional<CertFiles> cert;

  bool Start(const PeerDir& dir, const std::string& clientCAFile = "") {
    WriteDeviceFiles(dir);
    dir.Write("users", std::string(kUser) + ":" + kPassword + "\n");
    cert = MakeCert(dir, "server", "127.0.0.1");
    if (!cert) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      digest = FreeTCPPort(), basic = FreeTCPPort(), basicTLS = FreeTCPPort(), digestTLS = FreeTCPPort();
      clientTLS = clientCAFile.empty() ? 0 : FreeTCPPort();
      auto sock = [](int p) { return "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(p) + "\""; };
      auto req = [](const char* m) {
        return std::string("auth.require = ( \"/\" => ( \"method\" => \"") + m +
               "\", \"realm\" => \"nw-test\", \"require\" => \"valid-user\" ) )\n";
      };
      std::string tls = "  ssl.engine = \"enable\"\n  ssl.pemfile = \"" + cert->cert + "\"\n  ssl.privkey = \"" +
                        cert->key + "\"\n";
      std::string conf = "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_openssl\" )\n"
                         "server.document-root = \"" + dir / "www" + "\"\n"
                         "server.bind = \"127.0.0.1\"\n"
                         "server.port = " + std::to_string(digest) + "\n"
                         "server.errorlog = \"" + dir / "lighttpd-error.log" + "\"\n"
                         "mimetype.assign = ( \"\" => \"text/plain\" )\n"
                         "auth.backend = \"plain\"\n"
                         "auth.backend.plain.userfile = \"" + dir / "users" + "\"\n" +
                         sock(digest) + " {\n  " + req("digest") + "}\n" +
                         sock(basic) + " {\n  " + req("basic") + "}\n" +
                         sock(basicTLS) + " {\n" + tls + "  " + req("basic") + "}\n" +
                         sock(digestTLS) + " {\n" + tls + "  " + req("digest") + "}\n";
      if (clientTLS)
        conf += sock(clientTLS) + " {\n" + tls + "  ssl.ca-file = \"" + clientCAFile +
                "\"\n  ssl.verifyclient.activate = \"enable\"\n  ssl.verifyclient.enforce = \"enable\"\n}\n";
      dir.Write("lighttpd.conf", conf);
      proc_.emplace(std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", dir / "lighttpd.conf"});
      std::vector<int> ports{digest, basic, basicTLS, digestTLS};
      if (clientTLS) ports.push_back(clientTLS);
      if (WaitForPorts(*proc_, ports)) return true;
      proc_.reset();
    }
    return false;
  }
  static std::string URL(int port, std::string_view path, bool tls = false) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

 private:
  std::optional<Process> proc_;
};

// apache2 with mod_auth_digest and a nonce lifetime of one second, so that a
// nonce goes stale quickly. Same user and password as Lighttpd.
class Apache {
 public:
  int port = 0;
  bool Start(const PeerDir& dir, const std::string& digestFileLine) {
    WriteDeviceFiles(dir);
    dir.Write("digest.users", digestFileLine + "\n");
    const std::string mods = "/usr/lib/apache2/modules/";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = FreeTCPPort();
      std::string conf;
      for (auto m : {"mpm_event", "authz_core", "authn_core", "auth_digest", "authn_file", "authz_user"})
        conf += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
      conf += "ServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) + "\n" +
              "ServerRoot " + dir.Path() + "\nDefaultRuntimeDir " + dir.Path() + "\nPidFile " + dir / "apache.pid" +
              "\nErrorLog " + dir / "apache-error.log" + "\nUser www-data\nGroup www-data\n" +
              "DocumentRoot " + dir / "www" + "\n<Directory " + dir / "www" + ">\n  Require all granted\n</Directory>\n" +
              "<Location \"/\">\n  AuthType Digest\n  AuthName \"nw-test\"\n  AuthDigestProvider file\n"
              "  AuthUserFile " + dir / "digest.users" + "\n  AuthDigestNonceLifetime 1\n  Require valid-user\n"
              "</Location>\n";
      dir.Write("apache.conf", conf);
      proc_.emplace(std::vector<std::string>{"/usr/sbin/apache2", "-f", dir / "apache.conf", "-DFOREGROUND"});
      if (WaitForPorts(*proc_, {port})) return true;
      proc_.reset();
    }
    return false;
  }

 private:
  std::optional<Process> proc_;
};

// htdigest's line: user:realm:MD5(user:realm:password).
inline std::string HtdigestLine(const std::string& user, const std::string& realm, const std::string& password) {
  std::string a1 = user + ":" + realm + ":" + password;
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(a1.data(), a1.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = user + ":" + realm + ":";
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A test suite that shares one lighttpd (Lighttpd's users and ports):
//   class MySuite : public nwtest::LighttpdSuite<MySuite> {};
//   TEST_F(MySuite, X) { ... srv_->digest ... }
// A missing lighttpd skips the suite's tests, and fails them under CI. A
// suite may define `static void Prepare(const PeerDir&)` (files written
// before the start) and `static void Started(const PeerDir&)` (after it).
template <class Suite>
class LighttpdSuite : public ::testing::Test {
 protected:
  static void Prepare(const PeerDir&) {}
  static void Started(const PeerDir&) {}
  static void SetUpTestSuite() {
    if (!HaveProgram("lighttpd")) return;
    dir_ = new PeerDir();
    srv_ = new Lighttpd();
    Suite::Prepare(*dir_);
    if (!srv_->Start(*dir_)) {
      ADD_FAILURE() << "lighttpd did not start: " << ReadText(*dir_ / "lighttpd-error.log");
      delete srv_;
      srv_ = nullptr;
      return;
    }
    Suite::Started(*dir_);
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
    srv_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!srv_) NW_PEER_MISSING("lighttpd is not available (scripts/install-deps installs it)");
  }
  static inline PeerDir* dir_ = nullptr;
  static inline Lighttpd* srv_ = nullptr;
};

}  // namespace nwtest
