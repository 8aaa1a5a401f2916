/*
 * Turns one JSON member at a time into a typed value, or into the manifest_invalid error that
 * names it, and holds the text rules for key ids and digests. The archive readers work on the
 * object that manifest_archive_object hands out, so that call has to succeed first. Integer
 * members share a single range test, at the top level and inside the archive alike.
 */
#include "release/manifest_fields.h"

#include "release/manifest.h"

namespace qm {
namespace {

constexpr std::string_view kArchiveField = "archive";

// Takes json_get's pointer as it comes, null included, and tests the kind before reading the
// number. 9007199254740991 passes and 9007199254740992 is refused.
bool is_manifest_uint(const JsonValue* value) {
  return value != nullptr && value->is_unsigned() && value->as_unsigned() < kManifestUintLimit;
}

}  // namespace

CoreError manifest_field_error(std::string_view field) {
  std::string message = "manifeste invalide : champ « ";
  message += field;
  message += " »";
  return core_error_new(ErrorCode::ManifestInvalid, message);
}

Result<std::string> manifest_string_field(const JsonValue& manifest, std::string_view name) {
  const JsonValue* value = json_get(manifest, name);
  if (value == nullptr || !value->is_string()) return manifest_field_error(name);
  // The text is copied, so the result does not depend on how long the JSON tree lives.
  return std::string(value->as_string());
}

Result<std::uint64_t> manifest_uint_field(const JsonValue& manifest, std::string_view name) {
  const JsonValue* value = json_get(manifest, name);
  if (!is_manifest_uint(value)) return manifest_field_error(name);
  return value->as_unsigned();
}

Result<const JsonValue*> manifest_archive_object(const JsonValue& manifest) {
  const JsonValue* value = json_get(manifest, kArchiveField);
  if (value == nullptr || !value->is_object()) return manifest_field_error(kArchiveField);
  return value;
}

Result<std::string> manifest_archive_string(const JsonValue& archive, std::string_view name) {
  const JsonValue* value = json_get(archive, name);
  // `name` serves only for the lookup; the error carries the archive's own name.
  if (value == nullptr || !value->is_string()) return manifest_field_error(kArchiveField);
  return std::string(value->as_string());
}

Result<std::uint64_t> manifest_archive_uint(const JsonValue& archive, std::string_view name) {
  const JsonValue* value = json_get(archive, name);
  if (!is_manifest_uint(value)) return manifest_field_error(kArchiveField);
  return value->as_unsigned();
}

Result<std::uint64_t> manifest_archive_size(const JsonValue& archive) { return manifest_archive_uint(archive, "size"); }

bool is_valid_key_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 32) return false;
  for (char c : text) {
    // "a-1" and even "---" pass; "ab" fails on length and "Key" on its capital.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Capitals are refused so that a digest has a single spelling and can be compared as plain
    // text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qm
