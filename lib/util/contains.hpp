#pragma once
// Whether a container holds a value.

#include <algorithm>

namespace nw {

template <class Container, class Value>
bool Contains(const Container& c, const Value& v) {
  return std::find(std::begin(c), std::end(c), v) != std::end(c);
}

}  // namespace nw
