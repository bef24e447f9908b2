// The GraphQL runtime on the HTTP layer under hostile clients, on loopback:
// thousands of websocket upgrades that never send their init (over each
// subprotocol choice), idle plain connections, one connection flooding
// subscribe messages, and meanwhile clients that want plain POSTs
// answered. Threads stay under a fixed bound, every POST is answered, the
// stage limits close what idles, and a stop ends a full server in time.
//
// The idle clients run in a child process (a fleet), so that the server's
// process holds only its own side of each connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "graphql/http_transport.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "support/support.hpp"
#include "test_util.hpp"

namespace nw::graphql {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleUpgrades = 5000;
constexpr int kIdlePlain = 2000;
constexpr int kSubscribes = 3000;
constexpr int kPostClients = 50;
// Threads the server may use whatever its clients do: its event loops and
// the threads they add for busy handlers, the watchdog, the hang-up
// watcher, the timer thread and the GraphQL workers.
constexpr size_t kServerThreads = 100;

size_t ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

size_t OpenSockets() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Raises the soft limit of open files to the hard one; false when that
// cannot hold `need`.
bool EnoughFiles(rlim_t need) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= need;
}

// What the fleet opens: plain connections that say nothing, websocket
// upgrades (with a subprotocol or none) that never read, and upgrades that
// send their init right behind the request and then idle.
struct Batch {
  enum Kind { Idle, Upgrade, UpgradeInit } kind;
  std::string protocol;
  int count;
};

std::string UpgradeRequest(const std::string& protocol) {
  std::string r =
      "GET /query HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocol.empty()) r += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  return r + "\r\n";
}

// A masked text frame (the all-zero mask leaves the payload as it is).
std::string ClientFrame(std::string_view text) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | text.size());
  f.append(4, '\0');
  f.append(text);
  return f;
}

// Writes `n` in decimal at `p`; returns the end. (No allocation: see Fleet.)
char* PutNumber(char* p, long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) *p++ = digits[--k];
  return p;
}

// The idle clients, in a process of their own. The child is forked from a
// process with threads, so it makes system calls only and allocates
// nothing (an allocator lock held by another thread at the fork would stay
// held): it opens the batches, says "ready <open> <failed>", then on "c"
// tells how many of its connections the server has closed, on "x" closes
// them all and exits.
class Fleet {
 public:
  Fleet(uint16_t port, std::vector<Batch> batches) : batches_(std::move(batches)) {
    size_t total = 0;
    for (auto& b : batches_) {
      first_.push_back(b.kind == Batch::Idle ? "" : UpgradeRequest(b.protocol) +
                       (b.kind == Batch::UpgradeInit ? ClientFrame(R"({"type":"connection_init"})") : ""));
      total += static_cast<size_t>(b.count);
    }
    fds_.reserve(total);
    int down[2], up[2];
    EXPECT_EQ(pipe2(down, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(up, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Child(port, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Fleet() { Exit(); }

  // The child's next line, waiting up to `wait`.
  std::string Line(std::chrono::milliseconds wait = 60s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char c;
      if (::read(from_, &c, 1) != 1 || c == '\n') return out;
      out += c;
    }
  }
  // How many connections the server has closed.
  int ClosedByServer() {
    (void)!::write(to_, "c", 1);
    return std::stoi(Line());
  }
  void Exit() {
    if (pid_ <= 0) return;
    (void)!::write(to_, "x", 1);
    int st;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ADD_FAILURE() << "the client fleet did not end";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ::close(to_);
    ::close(from_);
    pid_ = -1;
  }

 private:
  [[noreturn]] void Child(uint16_t port, int in, int out) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long failed = 0;
    for (size_t b = 0; b < batches_.size(); ++b) {
      for (int i = 0; i < batches_[b].count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          if (fd >= 0) ::close(fd);
          ++failed;
          continue;
        }
        if (!first_[b].empty()) (void)!::send(fd, first_[b].data(), first_[b].size(), MSG_NOSIGNAL);
        fds_.push_back(fd);  // within the capacity reserved before the fork
      }
    }
    char line[64];
    char* p = line;
    for (char ch : std::string_view("ready ")) *p++ = ch;
    p = PutNumber(p, static_cast<long>(fds_.size()));
    *p++ = ' ';
    p = PutNumber(p, failed);
    *p++ = '\n';
    (void)!::write(out, line, static_cast<size_t>(p - line));
    for (;;) {
      char c = 'x';
      if (::read(in, &c, 1) != 1) c = 'x';
      if (c == 'c') {
        long closed = 0;
        for (int fd : fds_) {
          pollfd pf{fd, POLLRDHUP, 0};
          if (::poll(&pf, 1, 0) == 1 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++closed;
        }
        p = PutNumber(line, closed);
        *p++ = '\n';
        (void)!::write(out, line, static_cast<size_t>(p - line));
        continue;
      }
      for (int fd : fds_) ::close(fd);
      ::_exit(0);
    }
  }

  const std::vector<Batch> batches_;
  std::vector<std::string> first_;  // what each batch sends
  std::vector<int> fds_;            // the child's
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The highest thread count seen while it runs.
class ThreadWatch {
 public:
  ThreadWatch() : t_([this] {
    while (!stop_) {
      size_t n = ThreadCount();
      size_t seen = max_.load();
      while (n > seen && !max_.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~ThreadWatch() { Stop(); }
  size_t Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return max_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> max_{0};
  std::thread t_;
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HostileTest : public ::testing::Test {
 protected:
  void Serve(http::ServerOptions ho, ServerOptions go, HTTPHandlerOptions hh = {}) {
    auto schema = BuildSchema("type Query { hello: String } type Subscription { forever: Int }");
    ASSERT_TRUE(schema);
    Resolvers r;
    r.Field("Query", "hello", [](ResolveContext&) -> Result<Value> { return Value("hi"); });
    r.Subscription("forever", [](ResolveContext&) -> Result<std::unique_ptr<SourceStream>> {
      return std::unique_ptr<SourceStream>(new ChannelStream());
    });
    auto ex = Executor::Make(*schema, std::move(r));
    ASSERT_TRUE(ex);
    gql_ = std::make_shared<Server>(*ex, go);
    ASSERT_TRUE(gql_->Start(Context::Background()));
    http::Router router;
    router.Mount("/query", NewHTTPHandler(gql_, hh));
    http_ = std::make_unique<http::Server>(router.AsHandler(), ho);
    auto l = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port_ = l->Port();
    ASSERT_TRUE(http_->Serve(std::move(*l)));
  }
  void TearDown() override {
    if (http_) (void)http_->Shutdown(2s);
    if (gql_) (void)gql_->Stop(2s);
  }

  std::shared_ptr<Server> gql_;
  std::unique_ptr<http::Server> http_;
  uint16_t port_ = 0;
};

TEST_F(HostileTest, IdleUpgradesIdleConnectionsAndAFloodLeaveEveryPostAnswered) {
  if (!EnoughFiles(kIdleUpgrades + kIdlePlain + 1000)) NW_PEER_MISSING("the open-file limit is too low for this test");
  const size_t base_threads = ThreadCount();
  http::ServerOptions ho;
  ho.MaxConnections = 20000;
  ho.IdleTimeout = 4s;
  ServerOptions go;
  // The init limit as it is (3 s); idle plain connections after 4 s.
  HTTPHandlerOptions hh;
  hh.websocket.HandshakeTimeout = 1s;  // the closing handshake of the refused ones
  ASSERT_NO_FATAL_FAILURE(Serve(ho, go, hh));
  const size_t base_sockets = OpenSockets();  // the listener
  ThreadWatch threads;

  // Plain POSTs all along, each client on its own keep-alive connection.
  // Declared before the posters' joiner, so that it outlives their threads
  // when an assertion leaves early.
  const std::string body = R"({"query":"{ hello }"})";
  const std::string post = "POST /query HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0}, unanswered{0};
  std::vector<std::thread> posters;
  struct JoinAll {  // also when an assertion leaves early
    std::function<void()> stop;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      stop();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_posters{[&] { flooding = false; }, posters};
  for (int i = 0; i < kPostClients; ++i) {
    posters.emplace_back([&] {
      auto c = std::make_unique<http::test::RawClient>(port_);
      do {
        c->Send(post);
        auto r = c->Read(10s);
        if (r && r->Status == 200 && r->Body == R"({"data":{"hello":"hi"}})") {
          ++answered;
        } else {
          ++unanswered;
          c = std::make_unique<http::test::RawClient>(port_);
        }
      } while (flooding);
    });
  }

  // Upgrades that never send their init, over each subprotocol choice, and
  // plain connections that never send a byte.
  Fleet fleet(port_, {{Batch::Upgrade, "graphql-ws", kIdleUpgrades / 3},
                      {Batch::Upgrade, "graphql-transport-ws", kIdleUpgrades / 3},
                      {Batch::Upgrade, "", kIdleUpgrades - 2 * (kIdleUpgrades / 3)},
                      {Batch::Idle, "", kIdlePlain}});
  EXPECT_EQ(fleet.Line(), "ready " + std::to_string(kIdleUpgrades + kIdlePlain) + " 0");

  // One connection floods subscribe messages: the first 100 run, every
  // other one gets an error for its id, and the connection stays up.
  http::WebSocketOptions wo;
  wo.Subprotocols = {"graphql-transport-ws"};
  auto ws = http::WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port_) + "/query", wo);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->WriteText(R"({"type":"connection_init"})"));
  auto ack = (*ws)->Read(Context::Background());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Data, R"({"type":"connection_ack"})");
  std::atomic<int> refused{0};
  auto [read_ctx, stop_reading] = WithCancel(Context::Background());
  std::vector<std::thread> readers;
  JoinAll join_reader{stop_reading, readers};
  readers.emplace_back([&, read_ctx = read_ctx] {
    while (refused < kSubscribes - 100) {
      auto m = (*ws)->Read(read_ctx);
      if (!m) return;
      if (m->Data.find("Too many operations on this connection") != std::string::npos) ++refused;
    }
  });
  for (int i = 0; i < kSubscribes; ++i)
    ASSERT_TRUE((*ws)->WriteText(R"({"id":")" + std::to_string(i) + R"(","type":"subscribe","payload":{"query":"subscription { forever }"}})"));
  readers.back().join();
  EXPECT_EQ(refused.load(), kSubscribes - 100);
  ASSERT_TRUE((*ws)->WriteText(R"({"type":"ping"})"));
  auto pong = (*ws)->Read(Context::Background());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Data, R"({"type":"pong"})");
  EXPECT_EQ(gql_->RunningOperations(), 100u);

  // The POSTs go on a little longer with everything open, then stop.
  int before = answered;
  EXPECT_TRUE(WaitUntil([&] { return answered > before + 200; }, 30s));
  flooding = false;
  for (auto& t : posters) t.join();
  const size_t max_threads = threads.Stop();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 200);
  // Ours: this thread, the POST clients, the websocket client's loop and
  // watchdog, the watch itself; the rest is the server's.
  EXPECT_LE(max_threads, base_threads + kPostClients + 4 + kServerThreads) << "at the start " << base_threads;

  // The limits close every idle one: the upgrades at the end of the init
  // limit (and their closing handshake), the plain ones when idle too long.
  EXPECT_TRUE(WaitUntil([&] { return http_->OpenConnections() == 1; }, 20s)) << http_->OpenConnections();
  EXPECT_EQ(fleet.ClosedByServer(), kIdleUpgrades + kIdlePlain);
  fleet.Exit();
  EXPECT_EQ(gql_->Sessions(), 1u);
  ws->reset();
  EXPECT_TRUE(WaitUntil([&] { return http_->OpenConnections() == 0 && gql_->Sessions() == 0; }, 10s));
  EXPECT_EQ(gql_->RunningOperations(), 0u);
  EXPECT_EQ(OpenSockets(), base_sockets);  // each connection's descriptor is gone
}

TEST_F(HostileTest, StopEndsAServerHoldingThousandsOfConnectionsInTime) {
  constexpr int kOpen = 5000;
  if (!EnoughFiles(2 * kOpen + 1000)) NW_PEER_MISSING("the open-file limit is too low for this test");
  http::ServerOptions ho;
  ho.MaxConnections = 20000;
  ASSERT_NO_FATAL_FAILURE(Serve(ho, {}));
  // Websockets past their init on every subprotocol choice, and idle
  // plain connections.
  Fleet fleet(port_, {{Batch::UpgradeInit, "graphql-ws", kOpen / 3},
                      {Batch::UpgradeInit, "graphql-transport-ws", kOpen / 3},
                      {Batch::UpgradeInit, "", kOpen - 2 * (kOpen / 3)},
                      {Batch::Idle, "", kOpen}});
  EXPECT_EQ(fleet.Line(), "ready " + std::to_string(2 * kOpen) + " 0");
  ASSERT_TRUE(WaitUntil([&] { return http_->OpenConnections() == 2 * kOpen && gql_->Sessions() == kOpen; }, 30s))
      << http_->OpenConnections() << " " << gql_->Sessions();
  // Graceful first (the websockets are told "going away", the idle ones
  // closed), then forced: these clients answer nothing.
  auto t0 = std::chrono::steady_clock::now();
  (void)http_->Shutdown(3s);
  EXPECT_TRUE(gql_->Stop(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The forced closes run on the connections' loops; under a sanitizer the
  // last of thousands may still be on its way when Shutdown gives up
  // waiting for them.
  EXPECT_TRUE(WaitUntil([&] { return http_->OpenConnections() == 0; }, 5s)) << http_->OpenConnections();
  EXPECT_EQ(fleet.ClosedByServer(), 2 * kOpen);
  fleet.Exit();
  EXPECT_TRUE(WaitUntil([&] { return gql_->Sessions() == 0; }, 5s));
}

}  // namespace
}  // namespace nw::graphql
