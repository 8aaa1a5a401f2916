#include "app/system_locale.h"

#include <glib.h>

namespace qm::shell {

std::string locale_tag_from_name(std::string_view name) {
  // The codeset and the modifier say nothing about the language.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "";
  std::string tag;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (c == '_' || c == '-') {
      tag += '-';
    } else if (letter || digit) {
      tag += c;
    } else {
      return "";
    }
  }
  // A tag that begins or ends with a separator, or holds two in a row, is no tag.
  if (tag.front() == '-' || tag.back() == '-' || tag.find("--") != std::string::npos) return "";
  return tag;
}

std::string system_locale_tag() {
  const gchar* const* names = g_get_language_names();
  if (names == nullptr || names[0] == nullptr) return "";
  return locale_tag_from_name(names[0]);
}

}  // namespace qm::shell
