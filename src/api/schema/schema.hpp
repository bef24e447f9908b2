#pragma once
// The schema document of the device-management API: the contract that the
// management user interfaces speak. The text is schema.graphql beside this
// header, embedded into the binary at build time.

#include <string_view>

namespace nw::apischema {

// The whole schema document, exactly as in schema.graphql.
std::string_view SchemaText();

// The schema's version: what the about query answers, and the API version
// that the site record and the LAN announcement carry.
inline constexpr std::string_view kSchemaVersion = "10.0.2";

}  // namespace nw::apischema
