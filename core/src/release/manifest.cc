#include "release/manifest.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "archive/names.h"
#include "ids/ids.h"
#include "json/json.h"
#include "release/base64.h"
#include "release/manifest_fields.h"

namespace qm {
namespace {

constexpr std::string_view kUnknownKey = "clé de signature inconnue ou révoquée";
constexpr std::string_view kMalformedSignature = "signature mal formée";
constexpr std::string_view kSignatureMismatch = "la signature ne correspond pas au manifeste";
constexpr std::string_view kKeyIdMismatch = "clé annoncée différente de celle du manifeste";
constexpr std::string_view kPlatform = "windows-x64";

CoreError signature_error(std::string_view message) { return core_error_new(ErrorCode::SignatureInvalid, message); }

// libsodium picks its implementations in sodium_init; it is safe to call more than once and
// from several threads, but once is enough.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// First trusted key with exactly this id, unless the id is revoked.
const ReleaseKey* trusted_key(const ReleaseKeySet& keys, std::string_view key_id) {
  if (std::find(keys.revoked.begin(), keys.revoked.end(), key_id) != keys.revoked.end()) {
    return nullptr;
  }
  for (const ReleaseKey& key : keys.keys) {
    if (key.key_id == key_id) return &key;
  }
  return nullptr;
}

// Moves a member's value into `out`, or gives the reader's field error.
template <typename T>
std::optional<CoreError> take(Result<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(read).value();
  return std::nullopt;
}

// Presence and kind of every member, in a fixed order. Kept apart from check_rules so that a
// member of the wrong kind is always reported before a rule broken by an earlier member.
Status<CoreError> read_members(const JsonValue& root, ReleaseManifest& m) {
  if (auto e = take(manifest_string_field(root, "release_id"), m.release_id)) return *e;
  if (auto e = take(manifest_string_field(root, "game_id"), m.game_id)) return *e;
  if (auto e = take(manifest_string_field(root, "platform"), m.platform)) return *e;
  if (auto e = take(manifest_string_field(root, "version"), m.version)) return *e;
  if (auto e = take(manifest_uint_field(root, "revision"), m.revision)) return *e;
  if (auto e = take(manifest_string_field(root, "executable"), m.executable)) return *e;
  if (auto e = take(manifest_uint_field(root, "unpacked_size"), m.unpacked_size)) return *e;
  if (auto e = take(manifest_uint_field(root, "file_count"), m.file_count)) return *e;
  if (auto e = take(manifest_string_field(root, "created_at"), m.created_at)) return *e;
  if (auto e = take(manifest_string_field(root, "key_id"), m.key_id)) return *e;

  auto archive = manifest_archive_object(root);
  if (!archive) return archive.error();
  const JsonValue& a = *archive.value();
  if (auto e = take(manifest_archive_string(a, "filename"), m.archive_filename)) return *e;
  if (auto e = take(manifest_archive_size(a), m.archive_size)) return *e;
  if (auto e = take(manifest_archive_string(a, "sha256"), m.archive_sha256)) return *e;

  const JsonValue* min_version = json_get(root, "min_launcher_version");
  if (min_version != nullptr && !min_version->is_null()) {
    if (!min_version->is_string() || !is_valid_version(min_version->as_string())) {
      return manifest_field_error("min_launcher_version");
    }
    m.min_launcher_version = std::string(min_version->as_string());
  }
  return Status<CoreError>::success();
}

Status<CoreError> check_rules(const ReleaseManifest& m) {
  if (!is_valid_release_id(m.release_id)) return manifest_field_error("release_id");
  if (!is_valid_slug(m.game_id)) return manifest_field_error("game_id");
  if (m.platform != kPlatform) return manifest_field_error("platform");
  if (!is_valid_version(m.version)) return manifest_field_error("version");
  if (m.revision == 0) return manifest_field_error("revision");
  if (!is_valid_archive_filename(m.archive_filename)) return manifest_field_error("archive");
  if (!is_lower_hex_sha256(m.archive_sha256)) return manifest_field_error("archive");
  if (!is_valid_executable_path(m.executable)) return manifest_field_error("executable");
  if (!is_valid_utc_timestamp(m.created_at)) return manifest_field_error("created_at");
  if (!is_valid_key_id(m.key_id)) return manifest_field_error("key_id");
  return Status<CoreError>::success();
}

}  // namespace

std::string release_signed_message(std::string_view manifest_text) {
  std::string message;
  message.reserve(kReleaseSignaturePrefix.size() + manifest_text.size());
  message.append(kReleaseSignaturePrefix);
  message.append(manifest_text);
  return message;
}

Result<ReleaseManifest> parse_release_manifest(std::string_view manifest_text) {
  JsonParseResult parsed = parse_json_bytes(manifest_text);
  const JsonValue* root = std::get_if<JsonValue>(&parsed);
  if (root == nullptr || !root->is_object()) return manifest_field_error("schema");
  const JsonValue* schema = json_get(*root, "schema");
  if (schema == nullptr || !schema->is_unsigned() || schema->as_unsigned() != 1) {
    return manifest_field_error("schema");
  }

  ReleaseManifest manifest;
  if (auto read = read_members(*root, manifest); !read) return read.error();
  if (auto rules = check_rules(manifest); !rules) return rules.error();
  return manifest;
}

Result<ReleaseManifest> verify_release_signature(std::string_view manifest_text, std::string_view signature_base64,
                                                 std::string_view announced_key_id, const ReleaseKeySet& keys) {
  const ReleaseKey* key = trusted_key(keys, announced_key_id);
  if (key == nullptr) return signature_error(kUnknownKey);

  std::optional<std::vector<std::uint8_t>> signature = base64_decode(signature_base64);
  if (!signature || signature->size() != kEd25519SignatureBytes) {
    return signature_error(kMalformedSignature);
  }

  // crypto_sign_verify_detached is the strict form: it refuses a scalar S that is not below
  // the group order, a signature point R of small order, and a public key that is of small
  // order or does not decode as a curve point. A lax verifier would let one signature stand
  // for several byte strings, or let a small-order key "sign" anything.
  const std::string message = release_signed_message(manifest_text);
  if (!sodium_ready() ||
      crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->public_key.data()) != 0) {
    return signature_error(kSignatureMismatch);
  }

  Result<ReleaseManifest> manifest = parse_release_manifest(manifest_text);
  if (!manifest) return manifest;
  if (manifest->key_id != announced_key_id) return signature_error(kKeyIdMismatch);
  return manifest;
}

}  // namespace qm
