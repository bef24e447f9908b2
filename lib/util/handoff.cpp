#include "util/handoff.hpp"

namespace nw {

const Error ErrHandoffClosed = Error::Sentinel("hand-off is closed");

}  // namespace nw
