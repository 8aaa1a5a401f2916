// The platform this build updates to: the endpoint's {{target}}, {{arch}} and {{bundle_type}},
// and the target a signed update must name in its trusted comment.
#pragma once

#include <string_view>

namespace qm::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "bin";

}  // namespace qm::updater
