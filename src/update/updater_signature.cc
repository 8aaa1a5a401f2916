/*
 * Decodes minisign keys and signatures from their base64 wrapping and checks them against bytes in
 * memory or in a file. Both verify functions compare key ids, reduce the content to the signed
 * message (the bytes or their digest) and pass it to check_main, which goes on to check_global for
 * the trusted comment. Comparing that comment with a version is separate, in check_signed_version,
 * so a caller needs both results. The only shared state is the one-time libsodium initialisation.
 */
#include "update/updater_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "release/base64.h"
#include "update/update_target.h"

namespace qm::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Ends with a space, unlike the untrusted prefix, because what follows is signed text: one byte
// too many or too few and the global signature fails.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadBlock = 1 << 20;

CoreError signature_error(std::string_view message) { return core_error_new(ErrorCode::SignatureInvalid, message); }

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence the
  // ">= 0". The result is kept for the life of the process, so a failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split on "\n", each without a trailing "\r"; a final line ending adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Inner empty lines are kept: "a\r\n\nb\n"
  // gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_text(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The length comes from the array type, so callers must have checked that N bytes are readable at
// `from`.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

// A library that failed to initialise counts as a bad signature, so verification fails closed.
bool verify_detached(const std::uint8_t* signature, const std::uint8_t* message, std::size_t size,
                     const UpdatePublicKey& key) {
  // The strict form: non-canonical scalars and small-order points are refused.
  return sodium_ready() && crypto_sign_verify_detached(signature, message, size, key.key.data()) == 0;
}

// The signature of the bytes (or digest) is good: the trusted comment must be signed too,
// so that nobody can pass off a comment of their own under a valid signature.
Status<CoreError> check_global(const UpdateSignature& signature, const UpdatePublicKey& key) {
  // Rebuilds the exact signed message: the 64 raw signature bytes, then the comment without its
  // prefix or line ending.
  std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  covered += signature.trusted_comment;
  if (!verify_detached(signature.global_signature.data(), reinterpret_cast<const std::uint8_t*>(covered.data()),
                       covered.size(), key)) {
    return signature_error("commentaire de confiance de la signature invalide");
  }
  return Status<CoreError>::success();
}

Status<CoreError> check_main(const std::uint8_t* message, std::size_t size, const UpdateSignature& signature,
                             const UpdatePublicKey& key) {
  if (!verify_detached(signature.signature.data(), message, size, key)) {
    return signature_error("signature de la mise à jour invalide");
  }
  return check_global(signature, key);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Runs from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 0x0F];
  }
  return text;
}

std::string update_trusted_comment(std::string_view version) {
  return "quelmoria " + std::string(version) + " " + std::string(kTarget) + " " + std::string(kArch);
}

// The whole text is compared, so an extra space or a trailing field is a mismatch.
Status<CoreError> check_signed_version(const UpdateSignature& signature, std::string_view version) {
  const std::string expected = update_trusted_comment(version);
  if (signature.trusted_comment == expected) return Status<CoreError>::success();
  return signature_error("la signature est pour « " + signature.trusted_comment + " », pas pour « " + expected + " »");
}

// Equal ids only show which key the signature claims; the proof is left to check_main.
Status<CoreError> check_signature_key(const UpdateSignature& signature, const UpdatePublicKey& key) {
  if (signature.key_id == key.key_id) return Status<CoreError>::success();
  return signature_error("signature faite avec une autre clé (" + key_id_text(signature.key_id) + " au lieu de " +
                         key_id_text(key.key_id) + ")");
}

Result<UpdatePublicKey> parse_update_public_key(std::string_view setting) {
  const CoreError unreadable = signature_error("clé de mise à jour illisible");
  const auto text = decode_text(setting);
  if (!text) return unreadable;
  const auto lines = split_lines(*text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) return unreadable;
  const auto bytes = base64_decode(lines[1]);
  // 42 is 2 algorithm bytes, 8 of key id and 32 of key, which gives the offsets 2 and 10 below.
  // The size is tested before the first bytes are indexed.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return unreadable;
  UpdatePublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view text) {
  const CoreError unreadable = signature_error("signature de la mise à jour illisible");
  const auto decoded = decode_text(text);
  if (!decoded) return unreadable;
  const auto lines = split_lines(*decoded);
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return unreadable;
  }
  const auto main = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // 74 is 2 algorithm bytes, 8 of key id and 64 of signature; the global line is a bare 64-byte
  // signature. These sizes are what make the copies below stay in bounds.
  if (!main || main->size() != 74 || !global || global->size() != 64) return unreadable;
  UpdateSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(main->data()), 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return unreadable;
  }
  copy_into(signature.key_id, main->data() + 2);
  copy_into(signature.signature, main->data() + 10);
  // Copied into a string because `lines` views `decoded`, which is destroyed on return.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global_signature, global->data());
  return signature;
}

Status<CoreError> verify_update_bytes(std::string_view message, const UpdateSignature& signature,
                                      const UpdatePublicKey& key) {
  if (auto same = check_signature_key(signature, key); !same.ok()) return same;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  // A legacy signature covers the message itself; a prehashed one covers the 64 digest bytes, so
  // the two must not be swapped.
  if (!signature.prehashed) return check_main(bytes, message.size(), signature, key);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (!sodium_ready() || crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0) != 0) {
    return signature_error("signature de la mise à jour invalide");
  }
  return check_main(digest.data(), digest.size(), signature, key);
}

Status<CoreError> verify_update_file(const platform::Path& file, const UpdateSignature& signature,
                                     const UpdatePublicKey& key, std::uint64_t max_bytes) {
  if (auto same = check_signature_key(signature, key); !same.ok()) return same;
  auto opened = platform::current().open_for_read(file);
  if (!opened.ok()) return core_error_from_io("lecture de la mise à jour", opened.error());
  platform::ReadableFile& reader = *opened.value();

  crypto_generichash_state state;
  if (!sodium_ready() || crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) {
    return signature_error("signature de la mise à jour invalide");
  }
  std::string whole;  // legacy signatures only
  std::vector<std::uint8_t> block(kReadBlock);
  std::uint64_t total = 0;
  for (;;) {
    auto read = reader.read(block.data(), block.size());
    if (!read.ok()) return core_error_from_io("lecture de la mise à jour", read.error());
    const std::size_t n = read.value();
    if (n == 0) break;
    total += n;
    // Tested before the block is hashed or appended, so `whole` stays within max_bytes. Counting
    // the bytes actually read also caps a file that grows meanwhile; a total equal to max_bytes
    // passes.
    if (total > max_bytes) return signature_error("mise à jour trop volumineuse");
    if (signature.prehashed) {
      crypto_generichash_update(&state, block.data(), n);
    } else {
      whole.append(reinterpret_cast<const char*>(block.data()), n);
    }
  }
  if (!signature.prehashed) {
    return check_main(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size(), signature, key);
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // The length must equal the one given to crypto_generichash_init, since BLAKE2b mixes the output
  // length into its starting state.
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_main(digest.data(), digest.size(), signature, key);
}

}  // namespace qm::updater
