// Field readers and text rules of the release manifest parser.
//
// Each reader looks up one member and checks its presence and kind; a failure is the
// manifest's field error naming that member (or "archive" for anything inside the "archive"
// object), so that the parser can simply return the first error it meets. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "json/json.h"

namespace qm {

// manifest_invalid "manifeste invalide : champ « <field> »".
CoreError manifest_field_error(std::string_view field);

// A required text member of `manifest`.
Result<std::string> manifest_string_field(const JsonValue& manifest, std::string_view name);
// A required unsigned integer member below 2^53 (a float, a negative number or a text fails).
Result<std::uint64_t> manifest_uint_field(const JsonValue& manifest, std::string_view name);

// The "archive" member, which must be an object; the pointer stays valid while `manifest` lives.
Result<const JsonValue*> manifest_archive_object(const JsonValue& manifest);
// A required text member of the archive object; fails as "archive".
Result<std::string> manifest_archive_string(const JsonValue& archive, std::string_view name);
// A required unsigned integer member below 2^53 of the archive object; fails as "archive".
Result<std::uint64_t> manifest_archive_uint(const JsonValue& archive, std::string_view name);
// The archive's "size"; fails as "archive".
Result<std::uint64_t> manifest_archive_size(const JsonValue& archive);

// 3 to 32 characters from "a"-"z", "0"-"9" and "-".
bool is_valid_key_id(std::string_view text);
// Exactly 64 characters from "0"-"9" and "a"-"f".
bool is_lower_hex_sha256(std::string_view text);

}  // namespace qm
