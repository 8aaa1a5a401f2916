// The media type of a packed page file, from its name's extension. Module scripts must be
// served as "text/javascript" or the web view refuses to run them.
#pragma once

#include <string_view>

namespace qm::desktop {

// "application/octet-stream" for an unknown or missing extension. Case-insensitive.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace qm::desktop
