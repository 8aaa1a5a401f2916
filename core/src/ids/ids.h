// Small shared rules: identifiers, versions, archive names, device names, UTC time stamps,
// digest text and unique temporary names. Pure except unique_temp_name (a process-wide
// atomic counter) and the two clock readers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

bool is_valid_slug(std::string_view text);     // game identifier rule
bool is_valid_version(std::string_view text);  // x.y.z[-suffix]
// Release identifier: exactly 26 characters from "0"-"9" and "A"-"Z" without I, L, O, U.
bool is_valid_release_id(std::string_view text);
bool is_valid_archive_filename(std::string_view text);  // [a-z0-9][a-z0-9.-]*.zip, 5..125 bytes
bool is_reserved_windows_name(std::string_view text);   // CON, NUL, COM1, LPT¹, ...
bool is_valid_utc_timestamp(std::string_view text);     // YYYY-MM-DDTHH:MM:SSZ

std::uint64_t unix_now();  // whole seconds since 1970 (0 before 1970)
std::string format_utc(std::uint64_t seconds);
std::string hex_lower(const std::array<std::uint8_t, 32>& digest);
// Hex nanoseconds, pid and a process-wide counter, no separators; distinct for every call.
std::string unique_temp_name();

}  // namespace qm
