#pragma once
// The event loops that servers and websocket clients run on.
//
// A pool holds a fixed number of loops (Asio io_contexts), each with one
// thread of its own to begin with. Request handlers run on these threads,
// and a handler may block: a watchdog looks at every loop once a
// millisecond, and when all threads of a loop have been inside handlers for
// longer than StallThreshold it gives that loop one more thread, so the
// loop's other connections go on being served. Threads added that way end
// after 5 s without work. The pool never has more than MaxThreads threads;
// at that limit a blocked loop waits, and a handler that waits for its own
// loop (a websocket, an upgraded stream) waits until a thread frees up, so
// leave room for those. Several servers may share one pool.

#include <chrono>
#include <cstddef>
#include <memory>

namespace nw::http {

namespace detail {
struct IoPoolAccess;
}

struct IoPoolOptions {
  size_t Loops = 0;         // 0: DefaultLoops()
  size_t MaxThreads = 0;    // 0: 1024
  std::chrono::microseconds StallThreshold{2000};
};

class IoPool {
 public:
  static std::shared_ptr<IoPool> New(IoPoolOptions opts = {});
  // Stops the loops and joins their threads; every connection on it must be
  // gone (servers and websockets closed) before.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t Loops() const;
  // Threads that run the loops now (added ones included).
  size_t Threads() const;
  // One loop per two processor cores, 1 to 4.
  static size_t DefaultLoops();

  struct Impl;

 private:
  IoPool() = default;
  friend struct detail::IoPoolAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nw::http
