#pragma once
// The built-in part of every schema, as SDL.

#include <string_view>

namespace nw::graphql {

std::string_view PreludeSDL();

}  // namespace nw::graphql
