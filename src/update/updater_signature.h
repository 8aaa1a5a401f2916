// The launcher's own update signatures: minisign public keys and signatures, checked with
// libsodium's strict Ed25519.
//
// The update key is a build-time setting: the base64 of the two-line minisign public key
// text (an "untrusted comment:" line, then the base64 of "Ed", an 8-byte key id and the
// 32-byte key). A signature, as the update document carries it, is the base64 of a whole
// ".minisig" text: an untrusted comment, the signature line (the algorithm "Ed" for a
// signature of the bytes themselves or "ED" for one of their BLAKE2b-512 digest, the key id
// and 64 signature bytes), the "trusted comment:" line and the global signature, which covers
// the signature bytes followed by the trusted comment. Both signatures must hold and the key
// ids must be equal: a file signed by another key is refused before any arithmetic.
//
// What is installed is bound to the signature, not to the unsigned update document: the
// trusted comment (covered by the global signature) names the version and the target,
// exactly "quelmoria <version> linux x86_64". The updater requires it to name the offered
// version, itself above the running one, so an old signed build offered under a new number,
// or a build for another target, is refused.
//
// Failures are CoreError values with the code "signature_invalid"; the messages are the
// updater's own texts. Pure apart from reading the file; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct UpdatePublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: upper-case hex of the 8 bytes read as a little-endian
// number.
std::string key_id_text(const KeyId& id);

// The setting text: base64 of the two-line public key text.
Result<UpdatePublicKey> parse_update_public_key(std::string_view setting);
// The document's "signature": base64 of the ".minisig" text.
Result<UpdateSignature> parse_update_signature(std::string_view text);

// "quelmoria <version> linux x86_64": the trusted comment of a signed update of `version`.
std::string update_trusted_comment(std::string_view version);

// Success when the trusted comment of `signature` is exactly update_trusted_comment(version).
// Says nothing of the signature's validity: the comment is only trusted once
// verify_update_bytes or verify_update_file has held.
Status<CoreError> check_signed_version(const UpdateSignature& signature, std::string_view version);

// Success when the signature was made with `key` (equal key ids), else the error the checks
// below return for another key. Cheap: lets a download be refused before it starts.
Status<CoreError> check_signature_key(const UpdateSignature& signature, const UpdatePublicKey& key);

// Checks `signature` over `message` with `key`: key ids first, then the signature of the
// bytes (or of their digest), then the global signature over the trusted comment.
Status<CoreError> verify_update_bytes(std::string_view message, const UpdateSignature& signature,
                                      const UpdatePublicKey& key);
// The same over the bytes of a file, read through the platform layer. A prehashed signature
// is checked while reading in blocks; a legacy one needs the whole file in memory, so a
// file above `max_bytes` is refused rather than read.
Status<CoreError> verify_update_file(const platform::Path& file, const UpdateSignature& signature,
                                     const UpdatePublicKey& key, std::uint64_t max_bytes);

}  // namespace qm::updater
