#pragma once
// nw::expected / nw::unexpected: std::expected under the names nw::Result
// (util/error.hpp) builds on. Clang is told the concepts level that
// libstdc++'s <expected> looks for (CMakeLists.txt), so both compilers in
// use have it; code writes nw::Unexpected / nw::Err, never std::unexpected.

#include <expected>

namespace nw {
template <class T, class E>
using expected = std::expected<T, E>;
template <class E>
using unexpected = std::unexpected<E>;
}  // namespace nw
