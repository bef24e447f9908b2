#pragma once
// An observable value with subscriber streams.
//
//   nw::observable::Property<Event> p("Device events");
//   auto s = p.Observe();          // starts at the current end
//   p.Update(ev);                  // never waits for observers
//   while (auto ev = s.WaitNext(ctx)) ...
//
// Published values form a chain; each stream keeps its own place in it, so a
// slow observer loses nothing and delays nobody: values stay in memory as
// long as a stream has not passed them. A stream that falls more than the
// lag limit behind is reported once (and again after it has caught up); the
// report runs after the property's lock is released, and Publish hands it
// to a caller that holds locks of its own, to run once it has let go of
// them: a report may log, and the log may make its caller wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "util/context.hpp"
#include "util/signal.hpp"

namespace nw::observable {

template <class T>
class Stream;

// Observers that a publication found too far behind, to be reported once
// the publisher holds no lock.
class LagReports {
 public:
  LagReports() = default;
  LagReports(LagReports&&) noexcept = default;
  LagReports& operator=(LagReports&&) noexcept = default;
  void Add(LagReports&& other) {
    for (auto& f : other.pending_) pending_.push_back(std::move(f));
    other.pending_.clear();
  }
  void Add(std::function<void()> report) { pending_.push_back(std::move(report)); }
  bool Empty() const { return pending_.empty(); }
  // Runs the reports, once.
  void Report() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& f : pending) f();
  }

 private:
  std::vector<std::function<void()>> pending_;
};

template <class T>
class Property {
 public:
  static constexpr uint64_t kDefaultLagLimit = 10000;
  using LagReport = std::function<void(const std::string& name, uint64_t behind)>;

  explicit Property(std::string name = "", uint64_t lagLimit = kDefaultLagLimit, LagReport report = {})
      : s_(std::make_shared<Shared>()) {
    s_->name = std::move(name);
    s_->lagLimit = lagLimit;
    s_->report = report ? std::move(report) : [](const std::string& n, uint64_t behind) {
      nw::log::Errorf("an observer of %s is %d values behind; nothing is dropped", n, behind);
    };
    s_->tail = std::make_shared<Node>();
    s_->tail->owner = s_;
  }
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  // Appends a value and wakes every waiting stream; then reports the
  // observers that fell behind.
  void Update(T v) { Publish(std::move(v)).Report(); }

  // As Update, but hands the lag reports to the caller, to run once it has
  // let go of its own locks. Never waits.
  [[nodiscard]] LagReports Publish(T v) {
    auto n = std::make_shared<Node>();
    n->value.emplace(std::move(v));
    n->owner = s_;
    LagReports reports;
    std::shared_ptr<Node> old;  // dropped once the lock is let go
    {
      std::unique_lock l(s_->mu);
      n->seq = s_->tail->seq + 1;
      s_->tail->next = n;
      old = std::exchange(s_->tail, n);
      WatchLag(n->seq, reports);
    }
    {
      std::lock_guard w(s_->waitMu);
      ++s_->published;
    }
    s_->cv.notify_all();
    s_->watchers.WakeAll();
    return reports;
  }

  // The latest value, absent before the first.
  std::optional<T> Value() const {
    std::shared_lock l(s_->mu);
    return s_->tail->value;
  }

  // A stream at the current end: it gets every value published after now.
  Stream<T> Observe() const {
    std::shared_ptr<Node> at;
    {
      std::shared_lock l(s_->mu);
      at = s_->tail;
    }
    return Stream<T>(s_, std::move(at));
  }

 private:
  friend class Stream<T>;
  struct Shared;
  struct Node {
    std::optional<T> value;
    std::shared_ptr<Node> next;  // read by the streams under Shared::mu
    uint64_t seq = 0;
    std::weak_ptr<Shared> owner;
    ~Node() {
      // Unlinks a long chain one node at a time instead of recursively.
      auto n = std::move(next);
      if (!n || n.use_count() != 1) return;
      // The next nodes are ours alone while no stream holds them, and a
      // stream that let one go read its link under the property's lock:
      // the links are taken out under that lock, so that the stream's read
      // comes before. (The property gone, no stream is left to read.)
      auto s = owner.lock();
      std::vector<std::shared_ptr<Node>> gone;  // they, and n, drop with no lock held
      {
        std::unique_lock<std::shared_mutex> l;
        if (s) l = std::unique_lock(s->mu);
        while (n && n.use_count() == 1) {
          auto after = std::move(n->next);
          gone.push_back(std::move(n));
          n = std::move(after);
        }
      }
    }
  };
  struct Position {
    std::atomic<uint64_t> seq{0};
    bool reported = false;  // guarded by Shared::mu
  };
  struct Shared {
    mutable std::shared_mutex mu;
    std::shared_ptr<Node> tail;
    std::vector<std::weak_ptr<Position>> positions;
    std::string name;
    uint64_t lagLimit = kDefaultLagLimit;
    LagReport report;
    std::mutex waitMu;
    std::condition_variable cv;
    uint64_t published = 0;
    Watchers watchers;  // wakers of observable::Select and the like
  };

  void WatchLag(uint64_t latest, LagReports& reports) {
    size_t keep = 0;
    for (size_t i = 0; i < s_->positions.size(); ++i) {
      auto p = s_->positions[i].lock();
      if (!p) continue;
      s_->positions[keep++] = s_->positions[i];
      uint64_t behind = latest - p->seq.load(std::memory_order_relaxed);
      if (behind > s_->lagLimit && !p->reported) {
        p->reported = true;
        reports.Add([report = s_->report, name = s_->name, behind] { report(name, behind); });
      } else if (behind <= s_->lagLimit / 2) {
        p->reported = false;
      }
    }
    s_->positions.resize(keep);
  }

  std::shared_ptr<Shared> s_;
};

template <class T>
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  // Whether a next value exists.
  bool HasNext() const {
    std::shared_lock l(s_->mu);
    return cur_->next != nullptr;
  }

  // How many published values the stream has not taken yet.
  uint64_t Backlog() const {
    std::shared_lock l(s_->mu);
    return s_->tail->seq - cur_->seq;
  }

  // As HasNext; with Watch, a stream is a source of observable::Select.
  bool Ready() const { return HasNext(); }
  // Wakes `w` at every value published from now on.
  [[nodiscard]] WatchRegistration Watch(std::shared_ptr<Waker> w) { return s_->watchers.Add(std::move(w)); }

  // Moves to the next value and returns it; call only when HasNext.
  const T& Next() {
    std::shared_ptr<typename Property<T>::Node> n;
    {
      std::shared_lock l(s_->mu);
      n = cur_->next;
    }
    cur_ = std::move(n);
    pos_->seq.store(cur_->seq, std::memory_order_relaxed);
    return *cur_->value;
  }

  // The value at the current position; absent before the first Next.
  const T* Value() const { return cur_->value ? &*cur_->value : nullptr; }

  // Waits until a next value exists or the context ends. True when one
  // exists.
  bool WaitChange(const Context& ctx) {
    auto reg = ctx.OnDone([s = s_] {
      { std::lock_guard w(s->waitMu); }
      s->cv.notify_all();
    });
    std::unique_lock w(s_->waitMu);
    s_->cv.wait(w, [&] { return ctx.Done() || HasNext(); });
    return HasNext();
  }
  // As WaitChange, bounded by a time.
  bool WaitChangeFor(std::chrono::nanoseconds d) {
    std::unique_lock w(s_->waitMu);
    return s_->cv.wait_for(w, d, [&] { return HasNext(); });
  }

  // Waits for the next value and takes it; absent when the context ended.
  std::optional<T> WaitNext(const Context& ctx) {
    if (!WaitChange(ctx)) return std::nullopt;
    return Next();
  }

  // An independent stream at the same position.
  Stream Clone() const { return Stream(s_, cur_); }

 private:
  friend class Property<T>;
  using Shared = typename Property<T>::Shared;
  using Node = typename Property<T>::Node;
  using Position = typename Property<T>::Position;
  Stream(std::shared_ptr<Shared> s, std::shared_ptr<Node> at) : s_(std::move(s)), cur_(std::move(at)) {
    pos_ = std::make_shared<Position>();
    pos_->seq.store(cur_->seq);
    std::unique_lock l(s_->mu);
    s_->positions.push_back(pos_);
  }

  std::shared_ptr<Shared> s_;
  std::shared_ptr<Node> cur_;
  std::shared_ptr<Position> pos_;
};

}  // namespace nw::observable
