#pragma once
// The one shape of background work. A component owns a Group; its
// Start(ctx) starts each background loop with Go, and its Stop (or its
// destructor) cancels the loops and joins them in reverse order of start.
// No thread of the process is detached.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw {

// Returned by Stop when threads did not end within its bound.
extern const Error ErrStopTimeout;

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Stops and joins every thread, without a bound.
  ~Group();

  // Runs `f` on a new thread named `name` (the first 15 bytes are the OS
  // thread name). Its context ends when `parent` ends or at Stop. A thread
  // that cannot be created is an error, never the end of the process.
  Result<void> Go(const Context& parent, std::string name, std::function<void(const Context&)> f);

  // Cancels every thread's context, then joins them from the last started
  // to the first, waiting at most `bound` in all. Threads that did not end
  // in time stay in the group (ErrStopTimeout names them) and are joined by
  // the next Stop or the destructor.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Joins every thread without cancelling it.
  void Wait();

  // Joins the threads whose function has returned and forgets them, so a
  // group whose members come and go (threads added for a busy spell) does
  // not keep ended threads. Returns how many it joined.
  size_t Reap();

  // Threads started and not yet joined.
  size_t Size() const;
  // Names of the threads still running.
  std::vector<std::string> Running() const;

  struct Member;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Member>> members_;
};

}  // namespace nw
