// Release-signing fixtures for tests: a fixed Ed25519 test key pair, manifest signing, a
// plain base64 encoder, and crafted signatures that only a lax verifier would accept.
//
// The key pairs here exist only in test builds; the product holds public keys alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "release/manifest.h"

namespace qm::testing {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Key id under which test_key_set() trusts the test key.
inline constexpr std::string_view kTestKeyId = "qm-test-a";

struct TestKeyPair {
  Ed25519PublicKey public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // libsodium form: seed then public key
};

// The fixed test key pair (seed 0x01, 0x02, ... 0x20). Same bytes in every run.
const TestKeyPair& test_key_pair();
// Another fixed key pair, every seed byte equal to `fill`; distinct from test_key_pair().
TestKeyPair key_pair_from_seed_byte(std::uint8_t fill);

// Padded standard base64 of `bytes`.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string base64_encode(const std::array<std::uint8_t, N>& bytes) {
  return base64_encode(bytes.data(), N);
}

// Detached Ed25519 signature of `message` (raw bytes, no header added).
Ed25519Signature sign_bytes(std::string_view message, const TestKeyPair& key = test_key_pair());
// Signature of the release message ("QUELMORIA-RELEASE-V1\n" + manifest_text), as base64.
std::string sign_manifest(std::string_view manifest_text, const TestKeyPair& key = test_key_pair());

// A key set that trusts test_key_pair() under kTestKeyId and revokes nothing.
ReleaseKeySet test_key_set();
// The same key as a key-list text: [{"key_id":"qm-test-a","public_key":"<base64>"}].
std::string test_key_list_json();

// --- crafted signatures ---
// Each satisfies the Ed25519 group equation S·B = R + k·A (see lax_verify), so a verifier
// that skips the strict checks would accept it; a strict verifier must refuse it.

// The same signature with S replaced by S + L (L the group order): a second encoding of the
// same scalar.
Ed25519Signature with_non_canonical_s(const Ed25519Signature& signature);
// A signature of `message` by `key` whose point R is the identity (small order).
Ed25519Signature small_order_r_signature(std::string_view message, const TestKeyPair& key = test_key_pair());
// A forgery for any message under the identity point used as a public key (small order):
// with A of small order, k·A vanishes and S·B = R holds for any message.
struct SmallOrderKeyForgery {
  Ed25519PublicKey public_key{};
  Ed25519Signature signature{};
};
SmallOrderKeyForgery small_order_key_forgery(std::string_view message);

// The bare group equation S·B == R + k·A with k = SHA-512(R || A || message) mod L, with no
// canonical-scalar or small-order check: what a lax verifier checks. Used to show that a
// crafted signature fails the strict checks and nothing else.
bool lax_verify(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& public_key);

}  // namespace qm::testing
