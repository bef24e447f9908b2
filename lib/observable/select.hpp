#pragma once
// Waiting on several sources at once: event streams, hand-offs, signals
// (anything with Ready() and Watch(waker)) and the context.
//
//   nw::observable::Select sel;
//   const size_t devices = sel.Add(deviceStream);
//   const size_t checks = sel.Add(checkRequests);     // a nw::Handoff
//   while (auto i = sel.Wait(ctx)) {
//     if (*i == devices) Handle(deviceStream.Next());
//     else if (auto r = checkRequests.TryReceive()) Handle(*r);
//   }
//
// Wait gives the index of a ready source. When several are ready it takes
// them in turn, so a busy source never holds another back. The sources must
// outlive the Select; it takes nothing from them itself.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "util/context.hpp"
#include "util/signal.hpp"

namespace nw::observable {

template <class S>
concept Watchable = requires(S& s, std::shared_ptr<Waker> w) {
  { s.Ready() } -> std::convertible_to<bool>;
  { s.Watch(w) } -> std::same_as<WatchRegistration>;
};

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Watches `source`; returns its index.
  template <Watchable S>
  size_t Add(S& source) {
    regs_.push_back(source.Watch(waker_));
    ready_.push_back([&source] { return static_cast<bool>(source.Ready()); });
    return ready_.size() - 1;
  }

  // The index of a ready source; absent once `ctx` has ended (tested first,
  // so an ended context wins over ready sources).
  std::optional<size_t> Wait(const Context& ctx) {
    const size_t n = ready_.size();
    for (;;) {
      if (ctx.Done()) return std::nullopt;
      const uint64_t seen = waker_->Count();
      for (size_t k = 0; k < n; ++k) {
        const size_t i = (next_ + k) % n;
        if (ready_[i]()) {
          next_ = (i + 1) % n;
          return i;
        }
      }
      if (!waker_->WaitPast(ctx, seen)) return std::nullopt;
    }
  }

 private:
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::vector<std::function<bool()>> ready_;
  std::vector<WatchRegistration> regs_;
  size_t next_ = 0;
};

}  // namespace nw::observable
