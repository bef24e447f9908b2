#pragma once
// The frame of the main routine: named steps that start in order under the
// root context and stop in reverse. A step is named by what it does ("open
// the database"); adding a component to the start-up is adding its step.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/timeutil.hpp"

namespace nw::app {

struct Step {
  std::string name;
  // Runs in order; a failure stops the steps already started and is
  // returned, naming the step. May raise (a fatal start-up condition).
  std::function<Result<void>(const Context& root)> start;
  // Undoes the start, within `bound`; null when there is nothing to undo.
  std::function<void(Nanos bound)> stop;
};

// A step whose work is one background loop, on a thread named `thread`,
// owned by the step and joined when it stops.
Step LoopStep(std::string name, std::string thread, std::function<void(const Context&)> loop);

class Steps {
 public:
  explicit Steps(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  // Stops what is still started, without a bound.
  ~Steps() { Stop(Nanos::max()); }

  // Starts the steps in order. Once `root` has ended no further step
  // starts: the start returns (without an error) with the steps so far
  // started, for Stop to undo.
  Result<void> Start(const Context& root);
  // Stops the started steps from the last to the first; each gets what is
  // left of `bound`, at most `each`, so the whole stop takes at most about
  // `bound` and one step that hangs leaves time to the steps after it.
  void Stop(Nanos bound, Nanos each = Nanos::max());

  // Names of the steps started and not yet stopped, in start order.
  std::vector<std::string> Started() const;

 private:
  std::vector<Step> steps_;
  size_t started_ = 0;
};

}  // namespace nw::app
