// Windows path grammar: prefixes, components, comparison, UTF-16 form and the drive-path
// shape. The error-number table is in windows_errors.cc.
#include "platform/windows_rules.h"

#include <utf8proc.h>

#include "json/utf8.h"

namespace qm::windows {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_any_separator(char c) { return c == '\\' || c == '/'; }

// Decodes one code point of UTF-8 at `text[pos]`, also accepting the three-byte form of a
// surrogate (Windows names may hold lone UTF-16 surrogates). Returns the byte count used, or 0
// when the bytes there are not such a form (overlong, truncated, above U+10FFFF).
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  std::size_t length = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return 0;
  return length;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Each code point of `text` through `append`, which writes its mapped form to `out`. Invalid
// bytes and lone surrogates read as U+FFFD, as they would once the UTF-16 name is turned into
// text.
template <typename Append>
std::string map_code_points(std::string_view text, Append append) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t used = decode_one(text, pos, cp);
    if (used == 0) {
      cp = kReplacement;
      used = 1;
    } else if (is_surrogate(cp)) {
      cp = kReplacement;
    }
    pos += used;
    append(out, cp);
  }
  return out;
}

// Lower case one code point at a time: the full lower-case mapping of each character. Its
// only expansion is U+0130 (İ -> i + U+0307); the context rule of final sigma needs the whole
// word and is no per-character mapping, so Σ always becomes σ.
std::string lower_component(std::string_view text) {
  return map_code_points(text, [](std::string& out, char32_t cp) {
    if (cp == 0x130) {
      out += "i\u0307";
    } else {
      utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  });
}

enum class PrefixKind { None, Disk, Unc, Device, Verbatim, VerbatimDisk, VerbatimUnc };

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t length = 0;  // bytes of the path the prefix takes, as written

  bool verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimDisk || kind == PrefixKind::VerbatimUnc;
  }
  // A UNC share or a device names a root even without a separator after it.
  bool implicit_root() const { return kind == PrefixKind::Unc || kind == PrefixKind::Device; }
};

// Length of the component starting at `pos`, up to the next separator or the end.
std::size_t component_length(std::string_view path, std::size_t pos, bool verbatim) {
  std::size_t end = pos;
  while (end < path.size() && !(path[end] == '\\' || (!verbatim && path[end] == '/'))) ++end;
  return end - pos;
}

Prefix parse_prefix(std::string_view path) {
  if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
    // `\\?\` turns off the system's path processing: only that exact spelling is verbatim,
    // and after it only `\` separates.
    if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") {
      std::string_view rest = path.substr(4);
      if (rest.starts_with("UNC\\")) {
        std::size_t server = component_length(path, 8, true);
        std::size_t length = 8 + server;
        if (length < path.size()) {
          std::size_t share = component_length(path, length + 1, true);
          if (share > 0) length += 1 + share;
        }
        return {PrefixKind::VerbatimUnc, length};
      }
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
        return {PrefixKind::VerbatimDisk, 6};
      }
      return {PrefixKind::Verbatim, 4 + component_length(path, 4, true)};
    }
    if (path.size() >= 4 && path[2] == '.' && is_any_separator(path[3])) {
      return {PrefixKind::Device, 4 + component_length(path, 4, false)};
    }
    std::size_t server = component_length(path, 2, false);
    std::size_t after_server = 2 + server;
    if (server > 0 && after_server < path.size()) {
      std::size_t share = component_length(path, after_server + 1, false);
      if (share > 0) return {PrefixKind::Unc, after_server + 1 + share};
    }
    return {};  // `\\` without a server and a share is a rooted path, no prefix
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    return {PrefixKind::Disk, 2};
  }
  return {};
}

}  // namespace

std::string upper_case_name(std::string_view name) {
  return map_code_points(name, [](std::string& out, char32_t cp) {
    // The system's table maps UTF-16 units one by one: a character beyond the first plane,
    // two units, keeps its case. "ß" has no simple upper case there (utf8proc gives U+1E9E).
    if (cp <= 0xFFFF && cp != 0xDF) cp = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
    utf8::append(out, cp);
  });
}

std::string strip_verbatim_prefix(std::string_view path) {
  Prefix prefix = parse_prefix(path);
  if (prefix.kind != PrefixKind::VerbatimDisk) return std::string(path);

  std::string out;
  out += path[4];
  out += ":\\";
  bool first = true;
  std::size_t pos = prefix.length;
  while (pos < path.size()) {
    std::size_t length = component_length(path, pos, true);
    if (length > 0) {
      if (!first) out += '\\';
      out.append(path.substr(pos, length));
      first = false;
    }
    pos += length + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> path_components_lower(std::string_view original) {
  const std::string stripped = strip_verbatim_prefix(original);
  const std::string_view path = stripped;
  const Prefix prefix = parse_prefix(path);
  const bool verbatim = prefix.verbatim();
  auto is_separator = [verbatim](char c) { return c == '\\' || (!verbatim && c == '/'); };

  std::vector<std::string> out;
  if (prefix.kind != PrefixKind::None) out.push_back(lower_component(path.substr(0, prefix.length)));

  std::size_t pos = prefix.length;
  const bool physical_root = pos < path.size() && is_separator(path[pos]);
  if (physical_root) {
    out.push_back("/");
    ++pos;
  } else if (prefix.implicit_root()) {
    out.push_back("/");
  } else if (prefix.kind == PrefixKind::None || prefix.kind == PrefixKind::Disk) {
    // A relative path that starts with `.` names a folder only once resolved.
    std::string_view body = path.substr(pos);
    if (body == "." || (body.size() >= 2 && body[0] == '.' && is_separator(body[1]))) {
      return std::nullopt;
    }
  }

  while (pos < path.size()) {
    std::size_t length = component_length(path, pos, verbatim);
    std::string_view name = path.substr(pos, length);
    pos += length + 1;
    if (name.empty()) continue;
    if (name == "..") return std::nullopt;
    if (name == ".") {
      // The system skips `.` in ordinary paths but takes it literally after `\\?\`.
      if (verbatim) return std::nullopt;
      continue;
    }
    out.push_back(lower_component(name));
  }
  return out;
}

bool paths_equal(std::string_view a, std::string_view b) {
  auto left = path_components_lower(a);
  if (!left || left->empty()) return false;
  auto right = path_components_lower(b);
  return right && *left == *right;
}

bool path_is_inside(std::string_view path, std::string_view folder) {
  auto inner = path_components_lower(path);
  auto outer = path_components_lower(folder);
  if (!inner || !outer || outer->empty() || outer->size() >= inner->size()) return false;
  for (std::size_t i = 0; i < outer->size(); ++i)
    if ((*outer)[i] != (*inner)[i]) return false;
  return true;
}

bool path_is_within(std::string_view path, std::string_view folder) {
  return paths_equal(path, folder) || path_is_inside(path, folder);
}

std::optional<std::u16string> to_wide_nul(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t used = decode_one(text, pos, cp);
    if (used == 0 || cp == 0) return std::nullopt;
    pos += used;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  out += u'\0';
  return out;
}

bool is_drive_absolute_path(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_any_separator(path[2]);
}

}  // namespace qm::windows
