// The application's window icon: the mark of the wordmark (a grid of squares in the brand's
// colours) on the window's background, as SVG, which the desktop's image loader draws at any
// size. Kept in the program, so the window has its icon without an installed icon theme.
#pragma once

#include <string_view>

namespace qm::shell {

inline constexpr std::string_view kAppIconSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<rect width="256" height="256" rx="48" fill="#05070d"/>
<rect x="40" y="40" width="52" height="52" rx="8" fill="#ff9a1f"/>
<rect x="102" y="40" width="52" height="52" rx="8" fill="#f03bc4"/>
<rect x="164" y="40" width="52" height="52" rx="8" fill="#8a5cff"/>
<rect x="40" y="102" width="52" height="52" rx="8" fill="#f03bc4"/>
<rect x="102" y="102" width="52" height="52" rx="8" fill="#2f7bff"/>
<rect x="164" y="102" width="52" height="52" rx="8" fill="#18203a"/>
<rect x="40" y="164" width="52" height="52" rx="8" fill="#2f7bff"/>
<rect x="102" y="164" width="52" height="52" rx="8" fill="#18203a"/>
<rect x="164" y="164" width="52" height="52" rx="8" fill="#25d9f5"/>
</svg>
)svg";

}  // namespace qm::shell
