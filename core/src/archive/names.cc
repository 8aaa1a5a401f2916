/*
 * Checks raw archive entry names and turns them into a relative "/" form, or into the text of the
 * first rule they break. normalize_entry_name works on its own copy: it unifies separators, drops
 * one trailing slash, applies the whole-name rules, hands each segment to check_segment and tests
 * composition last. Loops that walk characters advance by the decoder's step length, which is at
 * least 1, so ill-formed bytes cannot stall them. The functions share no mutable state.
 */
#include "archive/names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "ids/ids.h"
#include "json/utf8.h"

namespace qm {

namespace {

bool is_direction_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True when the segment holds a forbidden character or is not well-formed UTF-8.
bool segment_has_forbidden_char(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size();) {
    const utf8::Step step = utf8::decode_at(segment, i);
    if (!step.valid || is_forbidden_entry_char(step.code_point)) return true;
    i += step.length;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Pure ASCII is always in NFC, so only names with other characters pay for the composition.
bool is_nfc(std::string_view text) {
  if (is_ascii(text)) return true;
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Takes over the buffer utf8proc allocated with malloc before the error test, so both returns
  // below release it; a null pointer is simply not freed.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
  if (n < 0) return false;  // not decodable: cannot be NFC
  return std::string_view(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n)) == text;
}

// Returns an empty view when the segment passes, so no rule text may be empty. The order matters:
// ".." also ends with a dot and would otherwise be reported as kBlanksAndDots, and front() and
// back() need the empty case gone.
std::string_view check_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return entry_rule::kDotSegment;
  if (segment.empty()) return entry_rule::kEmptySegment;
  if (utf16_len(segment) > kMaxEntrySegmentUnits) return entry_rule::kSegmentTooLong;
  if (segment_has_forbidden_char(segment)) return entry_rule::kForbiddenCharacter;
  if (segment.front() == ' ' || segment.back() == ' ' || segment.back() == '.') {
    return entry_rule::kBlanksAndDots;
  }
  if (is_reserved_windows_name(segment)) return entry_rule::kReservedName;
  return {};
}

}  // namespace

bool is_forbidden_entry_char(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|': return true;
    default: return is_control(c) || is_direction_control(c);
  }
}

// For example "é😀" is 6 bytes in UTF-8 and gives 1 + 2 = 3 units.
std::size_t utf16_len(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Step step = utf8::decode_at(text, i);
    units += step.code_point >= 0x10000 ? 2 : 1;
    i += step.length;
  }
  return units;
}

std::variant<NormalizedEntryName, std::string_view> normalize_entry_name(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    // Replacing single bytes cannot damage a longer character, because every byte of a multi-byte
    // UTF-8 sequence is 0x80 or above.
    if (c == '\\') c = '/';
  }
  if (name.empty()) return entry_rule::kEmpty;

  bool is_dir = false;
  if (name.back() == '/') {
    // Only one "/" marks a folder; "a//" keeps one and fails on its empty last segment.
    is_dir = true;
    name.pop_back();
    // A lone "/" ends here as an empty name, while "//" keeps one slash and is refused as absolute
    // below.
    if (name.empty()) return entry_rule::kEmpty;
  }
  if (utf16_len(name) > kMaxEntryNameUnits) return entry_rule::kTooLong;
  if (name.front() == '/') return entry_rule::kAbsolute;
  // check_segment would refuse the colon anyway; testing here gives "C:/x" the more precise rule.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return entry_rule::kDriveLetter;

  std::size_t count = 0;
  std::string_view rest(name);
  while (true) {
    const std::size_t slash = rest.find('/');
    // When no slash is left, substr(0, npos) is the whole rest, so the last segment is checked
    // before the loop stops.
    const std::string_view segment = rest.substr(0, slash);
    if (++count > kMaxEntrySegments) return entry_rule::kTooManySegments;
    if (std::string_view failed = check_segment(segment); !failed.empty()) return failed;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  if (!is_nfc(name)) return entry_rule::kNotNfc;
  return NormalizedEntryName{std::move(name), is_dir};
}

std::string entry_display_name(std::string_view raw_name) {
  constexpr std::size_t kMaxDisplayChars = 80;
  std::string out;
  std::size_t chars = 0;
  // The limit counts decoded characters, not bytes: 80 four-byte characters give 320 bytes.
  for (std::size_t i = 0; i < raw_name.size() && chars < kMaxDisplayChars; ++chars) {
    const utf8::Step step = utf8::decode_at(raw_name, i);
    i += step.length;
    const char32_t c = step.code_point;
    if (is_control(c) || is_direction_control(c)) {
      out.push_back('?');
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

bool is_valid_executable_path(std::string_view name) {
  const auto result = normalize_entry_name(name);
  const auto* normalized = std::get_if<NormalizedEntryName>(&result);
  // The comparison refuses names that only become valid by rewriting: "bin\game.exe" normalises to
  // "bin/game.exe" and so returns false.
  if (normalized == nullptr || normalized->is_dir || normalized->name != name) return false;
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  static constexpr std::string_view kExe = ".exe";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExe[i]) return false;
  }
  return true;
}

std::string entry_message(std::string_view message, std::string_view name) {
  std::string out(message);
  out.append(" : « ");
  out.append(name);
  out.append(" »");
  return out;
}

}  // namespace qm
