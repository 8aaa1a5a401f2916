// Release manifests and their signature check.
//
// A release manifest is a small JSON text that the publisher signs with an Ed25519 key; the
// launcher holds the public halves (ReleaseKeySet). Nothing in a manifest is trusted until
// verify_release_signature has checked, in this order: that the announced key is trusted and
// not revoked, that the signature is strict base64 of 64 bytes, that it verifies over the
// signed message, that the manifest parses, and that it names the announced key itself.
//
// Everything here is pure: no logging, no state, no lock. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace qm {

// Header of the signed message: "QUELMORIA-RELEASE-V1" and a line feed (21 bytes).
inline constexpr std::string_view kReleaseSignaturePrefix = "QUELMORIA-RELEASE-V1\n";
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
// Numbers in a manifest must stay below 2^53 so that every JSON reader sees the same value.
inline constexpr std::uint64_t kManifestUintLimit = 9007199254740992ULL;

struct ReleaseKey {
  std::string key_id;  // 3..32 of "a"-"z", "0"-"9", "-" (guaranteed by whoever builds the set)
  std::array<std::uint8_t, kEd25519PublicKeyBytes> public_key{};
  friend bool operator==(const ReleaseKey&, const ReleaseKey&) = default;
};

// The trusted release-signing keys, fixed for the life of the program. An empty set trusts
// nothing: every signature check then fails.
struct ReleaseKeySet {
  std::vector<ReleaseKey> keys;      // in list order; the first match wins
  std::vector<std::string> revoked;  // key ids refused even when `keys` holds them
  friend bool operator==(const ReleaseKeySet&, const ReleaseKeySet&) = default;
};

struct ReleaseManifest {
  std::string release_id;  // 26 characters of the release-id alphabet
  std::string game_id;
  std::string platform;  // "windows-x64"
  std::string version;
  std::uint64_t revision = 0;  // 1 .. 2^53-1
  std::string executable;      // relative path inside the archive, "/" separators
  std::uint64_t unpacked_size = 0;
  std::uint64_t file_count = 0;
  std::string created_at;  // UTC time stamp
  std::string key_id;
  std::string archive_filename;
  std::uint64_t archive_size = 0;
  std::string archive_sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> min_launcher_version;
  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

// The bytes the publisher signs: kReleaseSignaturePrefix followed by the manifest text
// exactly as received (no trimming, no line-end or encoding change).
std::string release_signed_message(std::string_view manifest_text);

// Parses and checks a manifest text (UTF-8 JSON bytes). On failure: manifest_invalid
// "manifeste invalide : champ « <name> »" naming the first member that failed ("schema" when
// the text is not a JSON object with "schema" 1; "archive" for any member inside "archive").
// Members are checked for presence and kind first, then for their rules.
Result<ReleaseManifest> parse_release_manifest(std::string_view manifest_text);

// Checks the signature of `manifest_text` with the key `announced_key_id` from `keys`, then
// parses the manifest. The three texts are taken as the catalog or the installed-game record
// holds them. Failures are signature_invalid with one of:
//   "clé de signature inconnue ou révoquée"          key id revoked or not trusted
//   "signature mal formée"                           not strict base64 of 64 bytes
//   "la signature ne correspond pas au manifeste"    Ed25519 (strict) refuses it
//   "clé annoncée différente de celle du manifeste"  manifest's key_id differs
// or the manifest_invalid error of parse_release_manifest, unchanged. The manifest is parsed
// only once its signature holds.
Result<ReleaseManifest> verify_release_signature(std::string_view manifest_text, std::string_view signature_base64,
                                                 std::string_view announced_key_id, const ReleaseKeySet& keys);

}  // namespace qm
