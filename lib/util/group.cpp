#include "util/group.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/format.hpp"

namespace nw {

const Error ErrStopTimeout = Error::Sentinel("background work did not stop in time");

struct Group::Member {
  std::string name;
  CancelFunc cancel;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

Group::~Group() { (void)Stop(); }  // without a bound Stop cannot time out

Result<void> Group::Go(const Context& parent, std::string name, std::function<void(const Context&)> f) {
  auto m = std::make_shared<Member>();
  m->name = std::move(name);
  auto [ctx, cancel] = WithCancel(parent);
  m->cancel = cancel;
  try {
    m->thread = std::thread([m_raw = m.get(), ctx = ctx, f = std::move(f)]() mutable {
      pthread_setname_np(pthread_self(), m_raw->name.substr(0, 15).c_str());
      f(ctx);
      f = nullptr;  // the captures go while the group still waits for this thread
      std::lock_guard l(m_raw->mu);
      m_raw->ended = true;
      m_raw->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    cancel();
    return Err("failed to start %s: %s", m->name, e.what());
  }
  // Named here too, so that the name is there once Go returns, whether or
  // not the thread has run yet (threads are told apart by it in /proc).
  pthread_setname_np(m->thread.native_handle(), m->name.substr(0, 15).c_str());
  std::lock_guard l(mu_);
  members_.push_back(std::move(m));
  return {};
}

Result<void> Group::Stop(Nanos bound) {
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard l(mu_);
    members.swap(members_);
  }
  for (auto& m : members) m->cancel();
  bool bounded = bound != Nanos::max();
  auto until = std::chrono::steady_clock::now() +
               (bounded ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound)
                        : std::chrono::steady_clock::duration::zero());
  std::vector<std::shared_ptr<Member>> left;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    auto& m = *it;
    if (bounded) {
      std::unique_lock l(m->mu);
      if (!m->cv.wait_until(l, until, [&] { return m->ended; })) {
        left.push_back(m);
        continue;
      }
    }
    if (m->thread.joinable()) m->thread.join();
  }
  if (left.empty()) return {};
  std::vector<std::string> names;
  for (auto it = left.rbegin(); it != left.rend(); ++it) names.push_back((*it)->name);
  {
    std::lock_guard l(mu_);
    members_.insert(members_.begin(), left.rbegin(), left.rend());
  }
  return Err("%w: %v", ErrStopTimeout, names);
}

void Group::Wait() {
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard l(mu_);
    members.swap(members_);
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if ((*it)->thread.joinable()) (*it)->thread.join();
}

size_t Group::Reap() {
  std::vector<std::shared_ptr<Member>> ended;
  {
    std::lock_guard l(mu_);
    for (auto it = members_.begin(); it != members_.end();) {
      bool done;
      {
        std::lock_guard ml((*it)->mu);
        done = (*it)->ended;
      }
      if (done) {
        ended.push_back(std::move(*it));
        it = members_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& m : ended)
    if (m->thread.joinable()) m->thread.join();
  return ended.size();
}

size_t Group::Size() const {
  std::lock_guard l(mu_);
  return members_.size();
}

std::vector<std::string> Group::Running() const {
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard l(mu_);
    members = members_;
  }
  std::vector<std::string> out;
  for (auto& m : members) {
    std::lock_guard l(m->mu);
    if (!m->ended) out.push_back(m->name);
  }
  return out;
}

}  // namespace nw
