#pragma once
// What the parts of the operations client share: the operation table (the
// implementations of every operation, in the order they are tried) and a
// few readers.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/support.hpp"

namespace nw::deviceops::ops::optable {

using support::OpKindRequirements;
using Entries = std::span<const OpKindRequirements>;

inline constexpr std::array<OpKindRequirements, 1> kGetDisks = {{{support::APIDiskList, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 1> kImage = {{{support::APIImageParams, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 2> kNetworkInfo = {
    {{support::APINetworkSettings, support::OpKindJSON}, {support::APINetworkParams, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 2> kNTP = {
    {{support::APINTP, support::OpKindJSON}, {support::APINTPParams, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 2> kStreamProfiles = {
    {{support::APIStreamProfiles, support::OpKindJSON}, {support::APIStreamProfileParams, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 2> kTextOverlay = {
    {{support::APIDynamicOverlay, support::OpKindJSON}, {support::APITextOverlayParams, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 2> kTimeZone = {
    {{support::APITimeZone, support::OpKindJSON}, {support::APITimeZoneParams, support::OpKindCGI}}};
inline constexpr std::array<OpKindRequirements, 1> kUsers = {{{support::APIUsers, support::OpKindCGI}}};
// The fourth entry of the map that Supports reads; no operation runs it.
inline constexpr std::array<OpKindRequirements, 2> kFourth = {{{32, support::OpKindJSON}, {64, support::OpKindCGI}}};

}  // namespace nw::deviceops::ops::optable

namespace nw::deviceops::ops {

// The codec of a name ("h264", "h265", "jpeg").
std::optional<Videocodec> VideocodecNamed(std::string_view name);

}  // namespace nw::deviceops::ops
