#include "ids/ids.h"

#include <utf8proc.h>

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

namespace qm {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One part of a version core: digits only, no leading zero unless it is the lone "0".
bool is_version_number(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!is_digit(c)) return false;
  return part.size() == 1 || part[0] != '0';
}

bool is_leap_year(std::uint64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

unsigned days_in_month(std::uint64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Value of the ASCII digits text[pos, pos + count); the caller has checked they are digits.
unsigned digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

template <typename Unsigned>
void append_hex(std::string& out, Unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[sizeof(Unsigned) * 2];
  std::size_t n = 0;
  do {
    buffer[n++] = kDigits[static_cast<unsigned>(value & 0xF)];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += buffer[--n];
}

}  // namespace

bool is_valid_slug(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  if (!is_lower_alnum(text.front()) || !is_lower_alnum(text.back())) return false;
  for (char c : text)
    if (!is_lower_alnum(c) && c != '-') return false;
  return !is_reserved_windows_name(text);
}

bool is_valid_version(std::string_view text) {
  std::string_view core = text;
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view suffix = text.substr(dash + 1);
    if (suffix.empty() || suffix.size() > 32) return false;
    for (char c : suffix)
      if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
  }

  std::size_t first = core.find('.');
  if (first == std::string_view::npos) return false;
  std::size_t second = core.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  // A third '.' leaves a non-digit in the last part, which is_version_number refuses.
  return is_version_number(core.substr(0, first)) && is_version_number(core.substr(first + 1, second - first - 1)) &&
         is_version_number(core.substr(second + 1));
}

bool is_valid_archive_filename(std::string_view text) {
  constexpr std::string_view kExtension = ".zip";
  if (text.size() < 5 || text.size() > 125) return false;
  if (!text.ends_with(kExtension)) return false;
  if (!is_lower_alnum(text.front())) return false;
  for (char c : text.substr(1, text.size() - 1 - kExtension.size()))
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool is_reserved_windows_name(std::string_view text) {
  std::string_view stem = text.substr(0, text.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);

  // Upper-case per code point. The rule asks for full upper-casing, whose only difference
  // from the simple per-code-point mapping is the expansions of SpecialCasing.txt (ß -> SS,
  // ﬁ -> FI, ẗ -> T + U+0308, ŉ -> ʼN, Greek and Armenian forms, ...). Every expansion holds
  // at least one character that no device name has (S, F, H, J, W, Y, a modifier letter, a
  // combining mark, a Greek or Armenian letter), and the simple mapping of those same
  // characters never lands on a device name's character either, so both mappings refuse
  // exactly the same names. The superscript digits ¹ ² ³ have no case mapping and stay as
  // they are; no normalisation is applied, so they never turn into ASCII digits.
  std::string upper;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(stem.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(stem.size());
  int code_points = 0;
  while (remaining > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &cp);
    // Invalid UTF-8 cannot spell a device name.
    if (used <= 0) return false;
    // The longest device name ("CONOUT$") has 7 code points and the mapping keeps the count.
    if (++code_points > 7) return false;
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(cp), encoded);
    upper.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    bytes += used;
    remaining -= used;
  }

  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kNames)
    if (upper == name) return true;

  std::string_view view = upper;
  if (!view.starts_with("COM") && !view.starts_with("LPT")) return false;
  std::string_view last = view.substr(3);
  return (last.size() == 1 && is_digit(last[0])) || last == "\u00B9" || last == "\u00B2" || last == "\u00B3";
}

bool is_valid_utc_timestamp(std::string_view text) {
  if (text.size() != 20) return false;
  static constexpr std::size_t kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (std::size_t pos : kDigitAt)
    if (!is_digit(text[pos])) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    return false;

  unsigned year = digits_at(text, 0, 4);
  unsigned month = digits_at(text, 5, 2);
  unsigned day = digits_at(text, 8, 2);
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > days_in_month(year, month)) return false;
  return digits_at(text, 11, 2) < 24 && digits_at(text, 14, 2) < 60 && digits_at(text, 17, 2) < 60;
}

std::uint64_t unix_now() { return static_cast<std::uint64_t>(platform::current().now_unix_nanos() / 1'000'000'000u); }

std::string format_utc(std::uint64_t seconds) {
  std::uint64_t days = seconds / 86400;
  std::uint64_t rest = seconds % 86400;

  // Civil date from a day count (H. Hinnant's algorithm), in eras of 400 years counted from
  // 0000-03-01 so that the leap day ends each era's year. Unsigned all the way: the day count
  // is never negative here, and 64 bits hold the year of any 64-bit second count.
  std::uint64_t z = days + 719468;
  std::uint64_t era = z / 146097;
  std::uint64_t doe = z - era * 146097;                                       // [0, 146096]
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  std::uint64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March = 0
  unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "%04llu-%02u-%02uT%02u:%02u:%02uZ",
                        static_cast<unsigned long long>(year), month, day, static_cast<unsigned>(rest / 3600),
                        static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string hex_lower(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return out;
}

std::string unique_temp_name() {
  // The counter alone makes names distinct within the process; time and pid keep them
  // apart across runs and concurrent processes.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t count = counter.fetch_add(1, std::memory_order_relaxed);
  platform::Platform& p = platform::current();
  unsigned __int128 nanos = p.now_unix_nanos();
  std::uint32_t pid = p.current_pid();

  std::string out;
  out.reserve(32 + 8 + 16);
  append_hex(out, nanos);
  append_hex(out, pid);
  append_hex(out, count);
  return out;
}

bool is_valid_release_id(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace qm
