// The user's locale as a language tag, for the page's "system" language.
#pragma once

#include <string>
#include <string_view>

namespace qm::shell {

// A POSIX locale name as a tag: "fr_FR.UTF-8" -> "fr-FR", "en_GB@euro" -> "en-GB", "de" ->
// "de". "C", "POSIX", their variants ("C.UTF-8") and anything that is not letters, digits,
// "_" and "-" give "" (no locale).
std::string locale_tag_from_name(std::string_view name);

// The tag of the first of the user's language names (g_get_language_names), or "".
std::string system_locale_tag();

}  // namespace qm::shell
