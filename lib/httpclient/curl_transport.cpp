#include "httpclient/curl_transport.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "util/format.hpp"
#include "util/group.hpp"
#include "util/strings.hpp"

namespace nw::httpclient {

class Engine;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes of response body buffered per transfer before curl is paused.
constexpr size_t kBodyBuffer = 256 * 1024;
// Bytes of request body read from the caller's reader at a time.
constexpr size_t kUploadChunk = 64 * 1024;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// libcurl, and OpenSSL under it, is set up while the program loads, before
// main. OpenSSL registers its exit clean-up then, so the clean-up runs after
// the destructor of every object made later, function-local statics that
// keep a transport for the whole process included: their engine threads end,
// and OpenSSL frees those threads' own state (random generators, error
// queue), while OpenSSL is still whole. Set up at the first transport
// instead, a static made before it outlived the clean-up, and its thread's
// state was lost at exit.
[[maybe_unused]] const bool kSetUpAtLoad = (GlobalInit(), true);

Error CtxError(const Context& ctx) {
  auto e = ctx.Err();
  if (e && e->Is(ErrDeadlineExceeded)) return Error::Wrapping(e->Message(), {*e, ErrTimeout});
  return e ? *e : ErrCanceled;
}

// One exchange. The fields under "worker" are touched by the worker thread
// only; the rest is guarded by mu.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // worker
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Clock::time_point added;
  bool connected = false;     // connection up (TLS included), request about to go
  std::optional<Clock::time_point> tcp_at;  // when TCP was seen connected
  bool is_tls = false;
  bool has_body = false;
  std::optional<Clock::time_point> head_clock;  // when the header time-out starts
  bool follow = false;
  size_t max_header_bytes = 0;
  size_t header_bytes = 0;
  int block_status = 0;
  httpclient::Header block_header;
  std::string block_status_text;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::function<Result<void>(const std::vector<std::string>&)> verify;
  bool verify_skip_chain = false;
  std::optional<Error> verify_error;
  // Roots added to the handshake's store beside the system's (PEM); the
  // transport's options outlive every transfer.
  const std::string* extra_roots = nullptr;
  // An exchange of StartHead: its head goes on this list of the loop, which
  // ends the exchange there.
  std::vector<CURL*>* heads = nullptr;
  // An exchange of StartRoundTrip (set before it is added): its head goes
  // on the loop's list `ready`, which hands the answer over.
  bool hand_over = false;
  std::vector<CURL*>* ready = nullptr;
  // The connection it needs: scheme, host, port and proxy (a lane's key).
  std::string conn_key;

  // shared
  std::mutex mu;
  std::condition_variable cv;
  bool head_done = false;
  int status = 0;
  std::string status_text;
  httpclient::Header header;
  int64_t content_length = -1;
  std::string buf;
  bool recv_paused = false;
  std::string up;
  size_t up_pos = 0;
  bool up_eof = false;
  bool up_wanted = false;
  bool up_done = false;
  bool done = false;
  bool closed = false;  // the caller has let go
  std::optional<Error> err;
  std::optional<Error> cb_error;  // failure found inside a callback
  // StartHead's: called once, at the end, outside the lock.
  HeadFunc on_head;
  // StartRoundTrip's: called once, with the head or the failure, outside
  // the lock; the response it gets holds the engine, which this transfer
  // does not, so that an exchange left waiting never keeps the loop alive.
  ResponseFunc on_response;
  std::weak_ptr<Engine> owner;
  // StartHead's and StartRoundTrip's until the hand-over: the request's
  // context, whose end aborts the exchange.
  DoneRegistration watch;
  // An exchange its caller drives: the lane's multi, to wake the caller
  // out of its poll when the request's context ends, while the exchange is
  // on it.
  CURLM* wake = nullptr;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

enum class Cmd { Add, Resume, Abort };

// A multi handle that one caller at a time drives on its own thread, and
// the connection it keeps alive between that caller's exchange and the
// next one to the same host.
struct Lane {
  CURLM* multi = nullptr;
  std::string key;  // the host (Transfer::conn_key) its connection goes to
  Clock::time_point idle_since;
  // An exchange the lane's last holder added and sent on the next holder's
  // behalf as it handed the lane over (see LanePool::Release).
  CURL* started = nullptr;
  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (multi) curl_multi_cleanup(multi);
  }
};

// Puts the exchange on the lane's multi (made on first use); false when
// libcurl refuses.
bool StartOnLane(Lane& lane, Transfer& t) {
  if (!lane.multi) {
    lane.multi = curl_multi_init();
    if (!lane.multi) return false;
    // One exchange at a time: the connection it used is the one kept.
    curl_multi_setopt(lane.multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  t.added = Clock::now();
  return curl_multi_add_handle(lane.multi, t.easy) == CURLM_OK;
}

// The lanes of a transport whose exchanges run on their callers' threads.
// A lane belongs to one host from its first exchange on; the lanes of a host,
// busy or idle, are the connections open to it, so MaxConnsPerHost caps them
// and a caller waits for a lane of its host once the cap is reached. Idle
// lanes are reused most recent first, at most MaxIdleConns are kept, and
// those idle for IdleConnTimeout are closed.
class LanePool {
 public:
  explicit LanePool(const TransportOptions& o) : opts_(o) {}

  // A lane for connections to `key`, waiting while the host has its
  // connections busy: a lane given back then goes straight to the caller
  // that has waited longest for its host, with `ready` (an exchange without
  // a request body, not yet on a multi; may be null) already sent on it by
  // the thread that gave it back, so that the request goes out at once
  // rather than once this thread has woken. Fails when `ctx` ends first.
  Result<std::unique_ptr<Lane>> Acquire(const std::string& key, const Context& ctx, Transfer* ready) {
    std::unique_lock l(*mu_);
    if (auto got = TakeLocked(key)) return got;
    auto w = std::make_shared<Waiter>();
    w->ready = ready;
    waiters_[key].push_back(w);
    l.unlock();
    // The hand-over happens under the waiter's own lock, not the pool's,
    // so that a waiter woken with its lane never queues again on the pool.
    // The callback may still run after the registration has gone: it holds
    // what it touches.
    DoneRegistration reg = ctx.OnDone([w] {
      { std::lock_guard g(w->mu); }
      w->cv.notify_one();
    });
    std::unique_ptr<Lane> lane;
    {
      std::unique_lock g(w->mu);
      w->cv.wait(g, [&] { return w->lane || ctx.Done(); });
      lane = std::move(w->lane);
    }
    if (!lane) {
      // Still queued: leave. Claimed by Release already: the lane is on its
      // way, whatever the context.
      l.lock();
      auto it = waiters_.find(key);
      bool queued = it != waiters_.end() && std::find(it->second.begin(), it->second.end(), w) != it->second.end();
      if (queued) {
        it->second.erase(std::find(it->second.begin(), it->second.end(), w));
        if (it->second.empty()) waiters_.erase(it);
      }
      l.unlock();
      if (!queued) {
        std::unique_lock g(w->mu);
        w->cv.wait(g, [&] { return w->lane != nullptr; });
        lane = std::move(w->lane);
      }
    }
    reg.Reset();
    if (!lane) return Unexpected(CtxError(ctx));
    return lane;
  }

  // Takes back a lane its caller is done with.
  void Release(std::unique_ptr<Lane> lane) {
    std::unique_ptr<Lane> drop;
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard l(*mu_);
      if (auto it = waiters_.find(lane->key); it != waiters_.end()) {
        next = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) waiters_.erase(it);
      }
    }
    if (next) {
      // The waiter's request goes out now, on this thread: the device works
      // on it while the waiter wakes up.
      if (next->ready && StartOnLane(*lane, *next->ready)) {
        int running = 0;
        curl_multi_perform(lane->multi, &running);
        lane->started = next->ready->easy;
      }
      {
        std::lock_guard g(next->mu);
        next->lane = std::move(lane);
      }
      next->cv.notify_one();
      return;
    }
    {
      std::lock_guard l(*mu_);
      if (opts_.DisableKeepAlives || idle_count_ >= static_cast<size_t>(std::max(opts_.MaxIdleConns, 1))) {
        if (--held_[lane->key] == 0) held_.erase(lane->key);
        drop = std::move(lane);
      } else {
        lane->idle_since = Clock::now();
        idle_[lane->key].push_back(std::move(lane));
        ++idle_count_;
      }
    }
    // The connection closes outside the lock.
  }

  // Closes the lanes idle for longer than IdleConnTimeout; with `all`, every
  // idle lane.
  void Sweep(Clock::time_point now, bool all) {
    std::vector<std::unique_ptr<Lane>> drop;
    {
      std::lock_guard l(*mu_);
      if (idle_count_ == 0) return;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& v = it->second;
        while (!v.empty() && (all || (opts_.IdleConnTimeout.count() > 0 && now - v.front()->idle_since >= opts_.IdleConnTimeout))) {
          if (--held_[it->first] == 0) held_.erase(it->first);
          --idle_count_;
          drop.push_back(std::move(v.front()));
          v.erase(v.begin());
        }
        it = v.empty() ? idle_.erase(it) : std::next(it);
      }
    }
    // No caller waits for a host that had idle lanes: nobody to wake.
  }

 private:
  std::unique_ptr<Lane> TakeLocked(const std::string& key) {
    if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
      auto lane = std::move(it->second.back());
      it->second.pop_back();
      --idle_count_;
      return lane;
    }
    int& held = held_[key];
    if (opts_.MaxConnsPerHost > 0 && held >= opts_.MaxConnsPerHost) return nullptr;
    // Its multi is made by the caller, outside the lock.
    auto lane = std::make_unique<Lane>();
    lane->key = key;
    ++held;
    return lane;
  }

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    Transfer* ready = nullptr;   // to start on the lane when handing it over
    std::unique_ptr<Lane> lane;  // handed over by Release, under mu
  };

  const TransportOptions& opts_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::map<std::string, std::deque<std::shared_ptr<Waiter>>> waiters_;  // per host, longest waiting first
  std::map<std::string, std::vector<std::unique_ptr<Lane>>> idle_;     // per host, most recent last
  std::map<std::string, int> held_;                                // lanes per host, busy or idle
  size_t idle_count_ = 0;
};

}  // namespace

// The multi handle, its thread and its share handle. The thread is started
// by Init and ends with the engine: the last transport or body to let go of
// it stops and joins the thread, which fails what is still running and closes
// the multi's connections (and their TLS state) on its way out.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(TransportOptions o) : opts_(std::move(o)) {}
  ~Engine() {
    (void)group_.Stop();
    // Only a thread that never started leaves the multi behind.
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
  }

  Result<void> Init() {
    GlobalInit();
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) return Err("failed to set up libcurl");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(opts_.MaxIdleConns, 1)));
    if (opts_.MaxConnsPerHost > 0)
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opts_.MaxConnsPerHost));
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Engine::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Engine::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    auto started = group_.Go(Context::Background(), "httpclient", [this](const Context& ctx) { Run(ctx); });
    if (!started) return Err("failed to set up libcurl: %w", started.error());
    return {};
  }

  const TransportOptions& Options() const { return opts_; }
  LanePool& Lanes() { return lanes_; }
  CURLSH* Share() const { return share_; }

  Result<std::shared_ptr<Transfer>> Setup(Request& req);
  // The exchange ends, with the failure a callback found, else `err`.
  static void MarkDone(Transfer& t, std::optional<Error> err);
  void Send(Cmd c, std::shared_ptr<Transfer> t, std::optional<Error> why = std::nullopt) {
    std::unique_lock l(cmd_mu_);
    if (closed_) {
      l.unlock();
      if (c == Cmd::Add) MarkDone(*t, Errorf("http: transport closed"));
      return;
    }
    cmds_.push_back({c, std::move(t), std::move(why)});
    curl_multi_wakeup(multi_);
  }

 private:
  struct Command {
    Cmd cmd;
    std::shared_ptr<Transfer> t;
    std::optional<Error> why;
  };

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Engine*>(p)->share_mu_[static_cast<size_t>(d) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Engine*>(p)->share_mu_[static_cast<size_t>(d) % kLocks].unlock();
  }

  // Wakes the thread out of its poll; nothing once the multi is gone.
  void Wake() {
    std::lock_guard l(cmd_mu_);
    if (!closed_) curl_multi_wakeup(multi_);
  }

  void Run(const Context& ctx);
  void Close();
  void Finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err);
  void CheckTimeouts(Clock::time_point now, std::chrono::milliseconds& wait);

  static constexpr size_t kLocks = 8;
  const TransportOptions opts_;
  LanePool lanes_{opts_};
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex share_mu_[kLocks];
  std::mutex cmd_mu_;
  std::deque<Command> cmds_;
  bool closed_ = false;                                // the multi is gone; under cmd_mu_
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // worker only
  std::vector<CURL*> heads_;                           // worker only: heads of StartHead's exchanges
  std::vector<CURL*> ready_;                           // worker only: heads of StartRoundTrip's exchanges
  Group group_;
};

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->header_bytes = len;
    t->block_header = {};
    // "HTTP/1.1 200 OK"
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(sp + 1));
    t->block_status = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      t->block_status = t->block_status * 10 + (rest[i] - '0');
    t->block_status_text = std::string(rest);
    return len;
  }
  t->header_bytes += len;
  if (t->max_header_bytes && t->header_bytes > t->max_header_bytes) {
    std::lock_guard l(t->mu);
    t->cb_error = Errorf("net/http: server response headers exceeded %d bytes; aborted: %w",
                         static_cast<int64_t>(t->max_header_bytes), ErrResponseHeaderTooLarge);
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    int s = t->block_status;
    if (s >= 100 && s < 200 && s != 101) return len;  // interim answer, the real one follows
    if (t->follow && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && t->block_header.Has("Location"))
      return len;  // curl follows it
    std::lock_guard l(t->mu);
    t->status = s;
    t->status_text = t->block_status_text;
    t->header = t->block_header;
    std::string_view cl = t->header.Get("Content-Length");
    t->content_length = -1;
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = true;
      for (char c : cl) {
        if (c < '0' || c > '9' || v > (int64_t{1} << 56)) ok = false;
        v = v * 10 + (c - '0');
      }
      if (ok) t->content_length = v;
    }
    t->head_done = true;
    t->cv.notify_all();
    if (t->heads) t->heads->push_back(t->easy);
    if (t->ready) t->ready->push_back(t->easy);
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t')) return len;  // obsolete line folding: ignored
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->block_header.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::lock_guard l(t->mu);
  if (t->closed) return 0;
  if (t->buf.size() >= kBodyBuffer) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf.append(data, len);
  t->cv.notify_all();
  return len;
}

size_t OnRead(char* out, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t cap = size * n;
  std::lock_guard l(t->mu);
  if (t->closed) return CURL_READFUNC_ABORT;
  if (t->up_pos < t->up.size()) {
    size_t k = std::min(cap, t->up.size() - t->up_pos);
    std::memcpy(out, t->up.data() + t->up_pos, k);
    t->up_pos += k;
    if (t->up_pos == t->up.size()) {
      t->up.clear();
      t->up_pos = 0;
    }
    return k;
  }
  if (t->up_eof) {
    if (!t->up_done) {
      t->up_done = true;
      t->head_clock = Clock::now();
    }
    return 0;
  }
  t->up_wanted = true;
  t->cv.notify_all();
  return CURL_READFUNC_PAUSE;
}

int OnPrereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  t->connected = true;
  if (!t->has_body) t->head_clock = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int VerifyChain(X509_STORE_CTX* sctx, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->verify_skip_chain && X509_verify_cert(sctx) <= 0) return 0;
  std::vector<std::string> chain;
  auto add = [&](X509* c) {
    int len = i2d_X509(c, nullptr);
    if (len <= 0) return;
    std::string der(static_cast<size_t>(len), '\0');
    auto* q = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(c, &q);
    if (std::find(chain.begin(), chain.end(), der) == chain.end()) chain.push_back(std::move(der));
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(sctx))
    for (int i = 0; i < sk_X509_num(rest); ++i) add(sk_X509_value(rest, i));
  auto r = t->verify(chain);
  if (!r) {
    t->verify_error = r.error();
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode OnSSLContext(CURL*, void* ctx, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto* sctx = static_cast<SSL_CTX*>(ctx);
  if (t->extra_roots != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(sctx);
    BIO* bio = BIO_new_mem_buf(t->extra_roots->data(), static_cast<int>(t->extra_roots->size()));
    if (bio == nullptr || store == nullptr) {
      BIO_free(bio);
      return CURLE_SSL_CACERT_BADFILE;
    }
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, c);  // a root already there is no failure
      X509_free(c);
    }
    ERR_clear_error();  // the end of the text reads as a PEM "error"
    BIO_free(bio);
  }
  if (t->verify) SSL_CTX_set_cert_verify_callback(sctx, &VerifyChain, p);
  return CURLE_OK;
}

long SSLVersionFlags(const TLSConfig& c) {
  auto lo = [](TLSVersion v) -> long {
    switch (v) {
      case TLSVersion::TLS10: return CURL_SSLVERSION_TLSv1_0;
      case TLSVersion::TLS11: return CURL_SSLVERSION_TLSv1_1;
      case TLSVersion::TLS12: return CURL_SSLVERSION_TLSv1_2;
      case TLSVersion::TLS13: return CURL_SSLVERSION_TLSv1_3;
    }
    return CURL_SSLVERSION_DEFAULT;
  };
  auto hi = [](TLSVersion v) -> long {
    switch (v) {
      case TLSVersion::TLS10: return CURL_SSLVERSION_MAX_TLSv1_0;
      case TLSVersion::TLS11: return CURL_SSLVERSION_MAX_TLSv1_1;
      case TLSVersion::TLS12: return CURL_SSLVERSION_MAX_TLSv1_2;
      case TLSVersion::TLS13: return CURL_SSLVERSION_MAX_TLSv1_3;
    }
    return CURL_SSLVERSION_MAX_DEFAULT;
  };
  long f = c.MinVersion ? lo(*c.MinVersion) : static_cast<long>(CURL_SSLVERSION_TLSv1_2);
  if (c.MaxVersion) f |= hi(*c.MaxVersion);
  return f;
}

long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

long OSErrno(CURL* e) {
  long n = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &n);
  return n;
}

bool IsTokenText(std::string_view s) {
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

void SetBlob(CURL* e, CURLoption opt, const std::string& s) {
  curl_blob b{const_cast<char*>(s.data()), s.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, opt, &b);
}

// Whether the exchange has outrun the limit of the phase it is in (dial,
// TLS handshake, waiting for the answer's head); else lowers `wait` to the
// time left until that limit.
std::optional<Error> PhaseExpired(Transfer& t, const TransportOptions& o, Clock::time_point now,
                                  std::chrono::milliseconds& wait) {
  auto consider = [&](Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
    if (left < wait) wait = std::max(left, 1ms);
  };
  {
    std::lock_guard l(t.mu);
    if (t.head_done) return std::nullopt;
  }
  if (!t.connected) {
    // The peer's address is known once TCP is up; the TLS handshake
    // then has its own limit. Phases are watched at a short period.
    if (!t.tcp_at) {
      char* ip = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
      if (ip && *ip) t.tcp_at = now;
    }
    if (!t.tcp_at && o.DialTimeout.count() > 0) {
      auto deadline = t.added + o.DialTimeout;
      if (now >= deadline) return Errorf("dial tcp: %w", ErrTimeout);
      consider(std::min(deadline, now + 50ms));
    } else if (t.tcp_at && t.is_tls && o.TLSHandshakeTimeout.count() > 0) {
      auto deadline = *t.tcp_at + o.TLSHandshakeTimeout;
      if (now >= deadline) return Errorf("net/http: TLS handshake timeout: %w", ErrTimeout);
      consider(deadline);
    }
  } else if (t.head_clock && o.ResponseHeaderTimeout.count() > 0) {
    auto deadline = *t.head_clock + o.ResponseHeaderTimeout;
    if (now >= deadline) return Errorf("net/http: timeout awaiting response headers: %w", ErrTimeout);
    consider(deadline);
  }
  return std::nullopt;
}

// The failure of a finished exchange, from curl's result.
std::optional<Error> DoneError(const Transfer& t, CURLcode code) {
  if (code == CURLE_OK) return std::nullopt;
  std::string text = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
  if (t.verify_error) return Errorf("tls: failed to verify certificate: %w", *t.verify_error);
  if (code == CURLE_OPERATION_TIMEDOUT) return Errorf("%s: %w", text, ErrTimeout);
  if (code == CURLE_COULDNT_CONNECT && OSErrno(t.easy) == ECONNREFUSED) return Errorf("%s: %w", text, ErrConnectionRefused);
  return Errorf("%s", text);
}

// The answer's head as the transfer holds it (its lock held).
void CopyHead(const Transfer& t, Response& r) {
  r.StatusCode = t.status;
  r.Status = t.status_text;
  r.Header = t.header;
  r.ContentLength = t.content_length;
}

// Hands a StartRoundTrip exchange's answer to its callback (defined with
// the bodies below).
void HandOver(const std::shared_ptr<Transfer>& t);

}  // namespace

Result<std::shared_ptr<Transfer>> Engine::Setup(Request& req) {
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.URL.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (uc == CURLUE_OK) (void)curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::string sch = scheme ? ToLower(scheme) : "";
  std::string key = sch + "://" + (host ? ToLower(host) : "") + ":" + (port ? port : "");
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return Err("invalid URL: %s", curl_url_strerror(uc));
  if (sch != "http" && sch != "https") return Err("unsupported protocol scheme %q", sch);
  // The method is written into the request line as it stands.
  if (!req.Method.empty() && !IsTokenText(req.Method)) return Err("invalid method %q", req.Method);
  for (auto& f : req.Header)
    if (f.Name.find_first_of("\r\n:") != std::string::npos || f.Value.find_first_of("\r\n") != std::string::npos ||
        f.Name.empty())
      return Err("invalid header field %q", f.Name);
  std::optional<std::string> proxy;
  if (opts_.Proxy) {
    auto p = opts_.Proxy(req);
    if (!p) return Err("proxyconnect: %w", p.error());
    proxy = *p;
  }

  auto t = std::make_shared<Transfer>();
  CURL* e = curl_easy_init();
  if (!e) return Err("failed to set up libcurl");
  t->easy = e;
  t->conn_key = proxy && !proxy->empty() ? key + " via " + *proxy : key;
  t->is_tls = sch == "https";
  t->follow = opts_.FollowRedirects;
  t->max_header_bytes = opts_.MaxResponseHeaderBytes;
  t->has_body = req.Body != nullptr;
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (opts_.FollowRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }

  // Method and body.
  std::string method = req.Method.empty() ? "GET" : req.Method;
  if (t->has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // No body: an empty one with its length, as peers expect.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields: the caller's, and curl's own defaults switched off.
  auto add = [&](const std::string& line) { t->headers = curl_slist_append(t->headers, line.c_str()); };
  for (auto& f : req.Header) {
    if (EqualFold(f.Name, "Content-Length") || EqualFold(f.Name, "Transfer-Encoding")) continue;
    add(f.Value.empty() ? f.Name + ";" : f.Name + ": " + f.Value);
  }
  if (!req.Header.Has("Accept")) add("Accept:");
  if (!req.Header.Has("Expect")) add("Expect:");
  if (t->has_body && !req.Header.Has("Content-Type")) add("Content-Type:");
  if (opts_.DisableKeepAlives && !req.Header.Has("Connection")) add("Connection: close");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (opts_.ExpectContinueTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(opts_.ExpectContinueTimeout));

  // Connections.
  if (opts_.KeepAlive.count() > 0) {
    long s = std::max(1L, Millis(opts_.KeepAlive) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, s);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, s);
  }
  if (opts_.DisableKeepAlives) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (opts_.IdleConnTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, Millis(opts_.IdleConnTimeout) / 1000));
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  // TLS.
  const TLSConfig& tls = opts_.TLS;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, SSLVersionFlags(tls));
  bool custom = static_cast<bool>(tls.VerifyPeerCertificate);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, (tls.InsecureSkipVerify && !custom) ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.InsecureSkipVerify ? 0L : 2L);
  if (!tls.RootCAsPEM.empty()) SetBlob(e, CURLOPT_CAINFO_BLOB, tls.RootCAsPEM);
  if (!tls.Groups.empty()) curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, tls.Groups.c_str());
  if (!tls.CertificatePEM.empty()) {
    SetBlob(e, CURLOPT_SSLCERT_BLOB, tls.CertificatePEM);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.PrivateKeyPEM.empty()) {
    SetBlob(e, CURLOPT_SSLKEY_BLOB, tls.PrivateKeyPEM);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (custom) {
    t->verify = tls.VerifyPeerCertificate;
    t->verify_skip_chain = tls.InsecureSkipVerify;
    // A resumed session skips the check; make every handshake a full one.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Without the chain check the system's roots would be parsed for
    // nothing, tens of milliseconds for each new transport.
    if (tls.InsecureSkipVerify && tls.RootCAsPEM.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }
  if (!tls.ExtraRootCAsPEM.empty() && !tls.InsecureSkipVerify) {
    t->extra_roots = &tls.ExtraRootCAsPEM;
    // The store is this handshake's own, not a cached one shared by others.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (custom || t->extra_roots != nullptr) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  }
  if (t->has_body && req.ContentLength == 0) {
    std::lock_guard l(t->mu);
    t->up_eof = true;
  }
  return t;
}

void Engine::MarkDone(Transfer& t, std::optional<Error> err) {
  HeadFunc done;
  DoneRegistration watch;
  Result<Response> head = Unexpected(Errorf("malformed HTTP response"));
  bool hand = false;
  {
    std::lock_guard l(t.mu);
    if (t.done) return;
    t.done = true;
    if (t.cb_error) err = t.cb_error;
    if (err) t.err = std::move(err);
    t.head_done = true;
    t.cv.notify_all();
    hand = static_cast<bool>(t.on_response);
    if (t.on_head) {
      done = std::move(t.on_head);
      watch = std::move(t.watch);
      if (t.status == 0) {
        if (t.err) head = Unexpected(*t.err);
      } else {
        Response r = MakeResponse(t.status);
        CopyHead(t, r);
        head = std::move(r);
      }
    }
  }
  // Ended before its answer was handed over: it is handed over now, with
  // what came (a head and the whole body, or the failure).
  if (hand) return HandOver(t.shared_from_this());
  if (!done) return;
  watch.Reset();
  done(std::move(head));
}

void Engine::Finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err) {
  if (t->easy) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  MarkDone(*t, std::move(err));
}

void Engine::CheckTimeouts(Clock::time_point now, std::chrono::milliseconds& wait) {
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
  for (auto& [easy, t] : active_)
    if (auto e = PhaseExpired(*t, opts_, now, wait)) expired.emplace_back(t, std::move(*e));
  for (auto& [t, e] : expired) Finish(t, e);
}

void Engine::Run(const Context& ctx) {
  auto wake = ctx.OnDone([this] { Wake(); });
  while (!ctx.Done()) {
    std::deque<Command> cmds;
    {
      std::lock_guard l(cmd_mu_);
      cmds.swap(cmds_);
    }
    for (auto& c : cmds) {
      switch (c.cmd) {
        case Cmd::Add:
          if (!c.t->easy) break;
          c.t->added = Clock::now();
          if (c.t->on_head) c.t->heads = &heads_;
          if (c.t->hand_over) c.t->ready = &ready_;
          if (curl_multi_add_handle(multi_, c.t->easy) != CURLM_OK) {
            curl_easy_cleanup(c.t->easy);
            c.t->easy = nullptr;
            Finish(c.t, Errorf("failed to start the request"));
            break;
          }
          active_[c.t->easy] = c.t;
          break;
        case Cmd::Resume:
          if (c.t->easy) curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
          break;
        case Cmd::Abort:
          if (c.t->easy) Finish(c.t, c.why);
          break;
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = active_.find(m->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      std::optional<Error> err = DoneError(*t, m->data.result);
      Finish(t, err);
    }
    // A StartHead exchange ends with its head; those finished above already
    // said so, and no new exchange joins the multi before the next round.
    std::vector<CURL*> heads;
    heads.swap(heads_);
    for (CURL* e : heads)
      if (auto it = active_.find(e); it != active_.end()) {
        auto t = it->second;
        Finish(t, std::nullopt);
      }
    // A StartRoundTrip exchange goes on once its answer is handed over;
    // one that ended in this round was handed over as it ended.
    std::vector<CURL*> ready;
    ready.swap(ready_);
    for (CURL* e : ready)
      if (auto it = active_.find(e); it != active_.end()) {
        auto t = it->second;
        HandOver(t);
      }
    auto wait = std::chrono::milliseconds(1000);
    auto now = Clock::now();
    CheckTimeouts(now, wait);
    lanes_.Sweep(now, false);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  wake.Reset();
  Close();
}

// The end of the thread: every exchange still running fails, and the multi
// handle goes with its connection cache, closing each connection's TLS state
// on this thread.
void Engine::Close() {
  std::deque<Command> late;
  {
    std::lock_guard l(cmd_mu_);
    closed_ = true;
    late.swap(cmds_);
  }
  for (auto& c : late)
    if (c.cmd == Cmd::Add) Finish(c.t, Errorf("http: transport closed"));
  while (!active_.empty()) {
    auto t = active_.begin()->second;
    Finish(t, Errorf("http: transport closed"));
  }
  lanes_.Sweep(Clock::now(), true);
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

namespace {

// Reads the next piece of the request body, on the caller's thread, for
// the transfer to send; the failure, if the reader fails.
std::optional<Error> ReadUpload(BodyReader& body, Transfer& t) {
  std::string chunk(kUploadChunk, '\0');
  auto n = body.Read(chunk.data(), chunk.size());
  if (!n) return Errorf("failed to read request body: %w", n.error());
  chunk.resize(*n);
  std::lock_guard l(t.mu);
  if (*n == 0)
    t.up_eof = true;
  else
    t.up += chunk;
  return std::nullopt;
}

// Aborts the exchange on the loop when `ctx` ends. The callback holds
// neither engine nor transfer: a registration left behind keeps nothing.
DoneRegistration AbortOnDone(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Transfer>& t,
                             const Context& ctx) {
  std::weak_ptr<Engine> weng = eng;
  std::weak_ptr<Transfer> wt = t;
  Context c = ctx;
  return ctx.OnDone([weng, wt, c] {
    auto e = weng.lock();
    auto x = wt.lock();
    if (e && x) e->Send(Cmd::Abort, x, CtxError(c));
  });
}

// What RoundTrip and the body share: pumps the request body on the
// caller's thread and waits for the worker.
class Exchange {
 public:
  Exchange(std::shared_ptr<Engine> eng, std::shared_ptr<Transfer> t, std::shared_ptr<BodyReader> body)
      : eng_(std::move(eng)), t_(std::move(t)), body_(std::move(body)) {}
  ~Exchange() { Close(); }

  void Watch(const Context& ctx) { reg_ = AbortOnDone(eng_, t_, ctx); }
  // Takes over a watch registered before the exchange started.
  void Keep(DoneRegistration reg) { reg_ = std::move(reg); }

  // Waits until `ready` holds (under the lock), feeding the upload meanwhile.
  template <class Pred>
  void Await(Pred ready) {
    std::unique_lock l(t_->mu);
    for (;;) {
      if (ready() || t_->done) return;
      if (t_->up_wanted && body_) {
        t_->up_wanted = false;
        l.unlock();
        Pump();
        l.lock();
        continue;
      }
      t_->cv.wait(l);
    }
  }

  Transfer& T() { return *t_; }
  void Resume() { eng_->Send(Cmd::Resume, t_); }

  void Close() {
    reg_.Reset();
    bool send = false;
    {
      std::lock_guard l(t_->mu);
      if (!t_->closed) {
        t_->closed = true;
        send = !t_->done;
      }
    }
    if (send) eng_->Send(Cmd::Abort, t_, ErrBodyClosed);
  }

 private:
  void Pump() {
    if (auto e = ReadUpload(*body_, *t_)) {
      eng_->Send(Cmd::Abort, t_, std::move(*e));
      return;
    }
    eng_->Send(Cmd::Resume, t_);
  }

  std::shared_ptr<Engine> eng_;
  std::shared_ptr<Transfer> t_;
  std::shared_ptr<BodyReader> body_;
  DoneRegistration reg_;
};

// An exchange that its caller drives on its own thread, over a lane of the
// transport: no hand-off to the loop's thread and back, and the lane's
// connection stays open for the next exchange to the same host. The
// request's context ends it from any thread by waking the caller's poll.
class LocalExchange {
 public:
  LocalExchange(std::shared_ptr<Engine> eng, std::unique_ptr<Lane> lane, std::shared_ptr<Transfer> t,
                std::shared_ptr<BodyReader> body, Context ctx)
      : eng_(std::move(eng)), lane_(std::move(lane)), t_(std::move(t)), body_(std::move(body)), ctx_(std::move(ctx)) {}
  ~LocalExchange() { Close(); }
  LocalExchange(const LocalExchange&) = delete;
  LocalExchange& operator=(const LocalExchange&) = delete;

  Result<void> Start() {
    if (lane_->started == t_->easy) {
      lane_->started = nullptr;  // sent already by the lane's last holder
    } else if (!StartOnLane(*lane_, *t_)) {
      curl_easy_cleanup(t_->easy);
      t_->easy = nullptr;
      Finish(Errorf("failed to start the request"));
      return Err("failed to start the request");
    }
    {
      std::lock_guard l(t_->mu);
      t_->wake = lane_->multi;
    }
    std::shared_ptr<Transfer> t = t_;
    reg_ = ctx_.OnDone([t] {
      std::lock_guard l(t->mu);
      if (t->wake) curl_multi_wakeup(t->wake);
    });
    return {};
  }

  // Runs the exchange on this thread until `ready` holds (under the lock)
  // or it has ended, feeding the upload meanwhile.
  template <class Pred>
  void Await(Pred ready) {
    for (;;) {
      bool pump = false;
      {
        std::lock_guard l(t_->mu);
        if (ready() || t_->done) return;
        if (t_->up_wanted && body_) {
          t_->up_wanted = false;
          pump = true;
        }
      }
      if (ctx_.Done()) {
        Finish(CtxError(ctx_));
        continue;
      }
      if (pump && !Pump()) continue;
      int running = 0;
      curl_multi_perform(lane_->multi, &running);
      int left = 0;
      std::optional<std::optional<Error>> ended;
      while (CURLMsg* m = curl_multi_info_read(lane_->multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == t_->easy) ended = DoneError(*t_, m->data.result);
      if (ended) {
        Finish(std::move(*ended));
        continue;
      }
      {
        std::lock_guard l(t_->mu);
        if (ready() || t_->up_wanted) continue;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (auto e = PhaseExpired(*t_, eng_->Options(), Clock::now(), wait)) {
        Finish(std::move(*e));
        continue;
      }
      curl_multi_poll(lane_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Lets a transfer paused on a full body buffer go on.
  void Resume() {
    if (t_->easy) curl_easy_pause(t_->easy, CURLPAUSE_CONT);
  }

  Transfer& T() { return *t_; }

  void Close() {
    bool finish = false;
    {
      std::lock_guard l(t_->mu);
      t_->closed = true;
      finish = !t_->done;
    }
    if (finish) Finish(ErrBodyClosed);
    reg_.Reset();
    GiveBack();
  }

 private:
  bool Pump() {
    if (auto e = ReadUpload(*body_, *t_)) {
      Finish(std::move(*e));
      return false;
    }
    Resume();
    return true;
  }

  // Takes the transfer off the lane (an unfinished one closes its
  // connection) and hands the lane back: the exchange has ended.
  void Finish(std::optional<Error> err) {
    {
      std::lock_guard l(t_->mu);
      t_->wake = nullptr;
    }
    if (t_->easy) {
      if (lane_ && lane_->multi) curl_multi_remove_handle(lane_->multi, t_->easy);
      curl_easy_cleanup(t_->easy);
      t_->easy = nullptr;
    }
    curl_slist_free_all(t_->headers);
    t_->headers = nullptr;
    Engine::MarkDone(*t_, std::move(err));
    reg_.Reset();
    GiveBack();
  }

  void GiveBack() {
    if (lane_) eng_->Lanes().Release(std::move(lane_));
  }

  std::shared_ptr<Engine> eng_;
  std::unique_ptr<Lane> lane_;
  std::shared_ptr<Transfer> t_;
  std::shared_ptr<BodyReader> body_;
  Context ctx_;
  DoneRegistration reg_;
};

// A response body read through an exchange: Exchange (on the loop) or
// LocalExchange (driven by the reader).
template <class X>
class CurlBody : public ResponseBody {
 public:
  explicit CurlBody(std::unique_ptr<X> x) : x_(std::move(x)) {}
  ~CurlBody() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!x_) return Unexpected(ErrBodyClosed);
    Transfer& t = x_->T();
    x_->Await([&] { return !t.buf.empty(); });
    bool resume = false;
    size_t k = 0;
    {
      std::lock_guard l(t.mu);
      if (t.buf.empty()) {
        if (t.err) return Unexpected(*t.err);
        return size_t{0};
      }
      k = std::min(n, t.buf.size());
      std::memcpy(buf, t.buf.data(), k);
      t.buf.erase(0, k);
      if (t.recv_paused && t.buf.size() < kBodyBuffer / 2) {
        t.recv_paused = false;
        resume = true;
      }
    }
    if (resume) x_->Resume();
    return k;
  }

  void Close() override {
    if (x_) x_->Close();
    x_.reset();
  }

 private:
  std::unique_ptr<X> x_;
};

void HandOver(const std::shared_ptr<Transfer>& t) {
  ResponseFunc done;
  DoneRegistration watch;
  std::shared_ptr<Engine> eng;
  Response head;
  std::optional<Error> failure;
  {
    std::lock_guard l(t->mu);
    if (!t->on_response) return;
    done = std::move(t->on_response);
    t->on_response = nullptr;
    watch = std::move(t->watch);
    if (t->status == 0) {
      failure = t->err ? *t->err : Errorf("malformed HTTP response");
    } else if (eng = t->owner.lock(); !eng) {
      // The transport is going: its loop ends every exchange.
      failure = t->err ? *t->err : Errorf("http: transport closed");
    } else {
      CopyHead(*t, head);
    }
  }
  if (failure) {
    watch.Reset();
    return done(Unexpected(std::move(*failure)));
  }
  auto x = std::make_unique<Exchange>(std::move(eng), t, nullptr);
  // The request's context goes on ending the exchange while its body is read.
  x->Keep(std::move(watch));
  head.Body = std::make_unique<CurlBody<Exchange>>(std::move(x));
  done(std::move(head));
}

class CurlTransport : public HeadTransport {
 public:
  explicit CurlTransport(std::vector<std::shared_ptr<Engine>> e) : engines_(std::move(e)) {}

  Result<Response> RoundTrip(Request& req) override {
    if (req.Ctx.Done()) return Unexpected(CtxError(req.Ctx));
    const std::shared_ptr<Engine>& eng = Pick();
    if (eng->Options().RunOnCaller) return RoundTripHere(eng, req);
    auto t = eng->Setup(req);
    if (!t) return Unexpected(t.error());
    auto x = std::make_unique<Exchange>(eng, *t, std::move(req.Body));
    req.Body = nullptr;
    eng->Send(Cmd::Add, *t);
    x->Watch(req.Ctx);
    return AwaitHead(std::move(x));
  }

  void StartHead(Request req, HeadFunc done) override {
    StartUnwaited(req, done, [&](Transfer& t, const std::shared_ptr<Engine>&) { t.on_head = std::move(done); });
  }

  void StartRoundTrip(Request req, ResponseFunc done) override {
    StartUnwaited(req, done, [&](Transfer& t, const std::shared_ptr<Engine>& eng) {
      t.hand_over = true;
      t.on_response = std::move(done);
      t.owner = eng;
    });
  }

 private:
  static Result<Response> RoundTripHere(const std::shared_ptr<Engine>& eng, Request& req) {
    auto t = eng->Setup(req);
    if (!t) return Unexpected(t.error());
    auto lane = eng->Lanes().Acquire((*t)->conn_key, req.Ctx, (*t)->has_body ? nullptr : t->get());
    if (!lane) return Unexpected(lane.error());
    auto x = std::make_unique<LocalExchange>(eng, std::move(*lane), *t, std::move(req.Body), req.Ctx);
    req.Body = nullptr;
    if (auto s = x->Start(); !s) return Unexpected(s.error());
    return AwaitHead(std::move(x));
  }

  // Starts an exchange that no thread waits on: `arm` gives the transfer
  // its callback (under its lock); `done` hears at once of a request that
  // cannot be sent. The watch is registered before the exchange starts, so
  // that it cannot end (and drop the registration) first; a context that
  // ends now aborts it in the loop's first round.
  template <class F, class Arm>
  void StartUnwaited(Request& req, F& done, Arm arm) {
    if (req.Ctx.Done()) return done(Unexpected(CtxError(req.Ctx)));
    if (req.Body) return done(Err("http: an exchange without a waiting caller takes no request body"));
    const std::shared_ptr<Engine>& eng = Pick();
    auto t = eng->Setup(req);
    if (!t) return done(Unexpected(t.error()));
    std::shared_ptr<Transfer> tr = *t;
    {
      std::lock_guard l(tr->mu);
      arm(*tr, eng);
    }
    DoneRegistration watch = AbortOnDone(eng, tr, req.Ctx);
    {
      std::lock_guard l(tr->mu);
      tr->watch = std::move(watch);
    }
    eng->Send(Cmd::Add, tr);
  }

  // The answer's head, once in; its body reads through the exchange.
  template <class X>
  static Result<Response> AwaitHead(std::unique_ptr<X> x) {
    Transfer& tr = x->T();
    x->Await([&] { return tr.head_done; });
    Response r;
    {
      std::lock_guard l(tr.mu);
      if (tr.status == 0) return Unexpected(tr.err ? *tr.err : Errorf("malformed HTTP response"));
      CopyHead(tr, r);
    }
    r.Body = std::make_unique<CurlBody<X>>(std::move(x));
    return r;
  }

  const std::shared_ptr<Engine>& Pick() {
    return engines_[next_.fetch_add(1, std::memory_order_relaxed) % engines_.size()];
  }

  const std::vector<std::shared_ptr<Engine>> engines_;
  std::atomic<size_t> next_{0};
};

}  // namespace

Result<std::shared_ptr<HeadTransport>> NewCurlHeadTransport(TransportOptions options) {
  int loops = std::clamp(options.Loops, 1, 64);
  std::vector<std::shared_ptr<Engine>> engines;
  for (int i = 0; i < loops; ++i) {
    auto e = std::make_shared<Engine>(options);
    auto ok = e->Init();
    if (!ok) return Unexpected(ok.error());
    engines.push_back(std::move(e));
  }
  return std::shared_ptr<HeadTransport>(std::make_shared<CurlTransport>(std::move(engines)));
}

Result<std::shared_ptr<RoundTripper>> NewCurlTransport(TransportOptions options) {
  auto t = NewCurlHeadTransport(std::move(options));
  if (!t) return Unexpected(t.error());
  return std::shared_ptr<RoundTripper>(std::move(*t));
}

std::shared_ptr<RoundTripper> MustNewCurlTransport(TransportOptions options) {
  return Must(NewCurlTransport(std::move(options)));
}

Client NewCloudClient(ProxyFunc proxy, TLSConfig tls) {
  TransportOptions o;
  o.DialTimeout = 30s;
  o.KeepAlive = 15s;
  o.MaxIdleConns = 100;
  o.TLSHandshakeTimeout = 10s;
  o.IdleConnTimeout = 20s;
  o.Proxy = std::move(proxy);
  o.FollowRedirects = true;
  o.TLS = std::move(tls);
  return Client(MustNewCurlTransport(std::move(o)), 230s);
}

Client NewUpdateClient(ProxyFunc proxy, TLSConfig tls) {
  TransportOptions o;
  o.Proxy = std::move(proxy);
  o.FollowRedirects = true;
  o.TLS = std::move(tls);
  return Client(MustNewCurlTransport(std::move(o)), 60s);
}

}  // namespace nw::httpclient
