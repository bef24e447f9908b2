#include "storage/types/task.hpp"

namespace nw::types {

const Error ErrUnsupported = Error::Sentinel("unsupported");

const std::vector<TaskType>& AllTaskTypes() {
  static const std::vector<TaskType> all = [] {
    std::vector<TaskType> out;
    for (const auto& e : EnumNames<TaskType>::kNames) out.push_back(e.first);
    return out;
  }();
  return all;
}

}  // namespace nw::types
