#pragma once
// Holds a connection's local candidates until its description is out: a
// peer refuses (or drops) candidates that come before the description they
// belong to.
//
//   auto gate = std::make_shared<webrtc::CandidateGate>(send);
//   pc->OnICECandidate([gate](auto c) { gate->Candidate(c); });
//   ... the offer is sent ...
//   gate->Open();  // what was held goes now, later ones at once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "util/sync.hpp"
#include "webrtc/peerconnection.hpp"

namespace nw::webrtc {

class CandidateGate {
 public:
  using SendFunc = std::function<void(const ICECandidateInit&)>;
  explicit CandidateGate(SendFunc send) : send_(std::move(send)) {}

  // One candidate of the connection; the end of gathering sends nothing.
  void Candidate(const std::optional<ICECandidateInit>& c) NW_EXCLUDES(mu_) {
    if (!c) return;
    {
      MutexLock l(mu_);
      if (!open_) {
        held_.push_back(*c);
        return;
      }
    }
    send_(*c);
  }
  void Open() NW_EXCLUDES(mu_) {
    std::vector<ICECandidateInit> take;
    {
      MutexLock l(mu_);
      open_ = true;
      take.swap(held_);
    }
    for (const auto& c : take) send_(c);
  }

 private:
  const SendFunc send_;
  Mutex mu_;
  bool open_ NW_GUARDED_BY(mu_) = false;
  std::vector<ICECandidateInit> held_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::webrtc
