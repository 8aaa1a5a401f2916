// The page's content security policy, sent with the packed document. Scripts, styles and
// fonts come only from the packed page; images also from data addresses and the image
// scheme; nothing may be fetched, framed, posted or loaded as a plugin (the page talks to the
// program through the web view's message handler, which needs no source), and inline scripts
// and styles are refused. The packed scripts' digests are added to "script-src" when served
// (policy_with_script_digests).
#pragma once

#include <string_view>

namespace qm::desktop {

inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: qmasset: http://qmasset.localhost; font-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace qm::desktop
