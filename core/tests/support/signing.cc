#include "support/signing.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace qm::testing {
namespace {

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Encoding of the neutral point (x = 0, y = 1): the simplest point of small order.
constexpr std::array<std::uint8_t, 32> kIdentityPoint = {1};

void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

TestKeyPair key_pair_from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  TestKeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

// SHA-512 of the concatenation, reduced modulo L.
std::array<std::uint8_t, 32> hash_to_scalar(std::string_view a, std::string_view b, std::string_view c) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (std::string_view part : {a, b, c}) {
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  unsigned char wide[64];
  crypto_hash_sha512_final(&state, wide);
  std::array<std::uint8_t, 32> scalar{};
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide);
  return scalar;
}

std::string_view as_text(const std::uint8_t* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// The secret scalar a of a key pair (clamped SHA-512 of the seed), reduced modulo L.
std::array<std::uint8_t, 32> secret_scalar(const TestKeyPair& key) {
  unsigned char h[64];
  crypto_hash_sha512(h, key.secret_key.data(), 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  unsigned char wide[64] = {0};
  std::memcpy(wide, h, 32);
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide);
  return a;
}

}  // namespace

const TestKeyPair& test_key_pair() {
  static const TestKeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return key_pair_from_seed(seed);
  }();
  return pair;
}

TestKeyPair key_pair_from_seed_byte(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return key_pair_from_seed(seed);
}

std::string base64_encode(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = size - i < 3 ? size - i : 3;
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Ed25519Signature sign_bytes(std::string_view message, const TestKeyPair& key) {
  ensure_sodium();
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.secret_key.data());
  return signature;
}

std::string sign_manifest(std::string_view manifest_text, const TestKeyPair& key) {
  // Built here rather than with the manifest module's helper so that test support needs no
  // library of the product to link.
  std::string message(kReleaseSignaturePrefix);
  message.append(manifest_text);
  return base64_encode(sign_bytes(message, key));
}

ReleaseKeySet test_key_set() {
  ReleaseKeySet set;
  set.keys.push_back(ReleaseKey{std::string(kTestKeyId), test_key_pair().public_key});
  return set;
}

std::string test_key_list_json() {
  return "[{\"key_id\":\"" + std::string(kTestKeyId) + "\",\"public_key\":\"" +
         base64_encode(test_key_pair().public_key) + "\"}]";
}

Ed25519Signature with_non_canonical_s(const Ed25519Signature& signature) {
  Ed25519Signature out = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = out[32 + i] + kGroupOrder[i] + carry;
    out[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S < L < 2^253, so S + L < 2^254 and still fits in 32 bytes.
  return out;
}

Ed25519Signature small_order_r_signature(std::string_view message, const TestKeyPair& key) {
  ensure_sodium();
  // With R the identity, S = k·a gives S·B = k·A = R + k·A.
  const auto k = hash_to_scalar(as_text(kIdentityPoint.data(), 32), as_text(key.public_key.data(), 32), message);
  const auto a = secret_scalar(key);
  Ed25519Signature signature{};
  std::memcpy(signature.data(), kIdentityPoint.data(), 32);
  crypto_core_ed25519_scalar_mul(signature.data() + 32, k.data(), a.data());
  return signature;
}

SmallOrderKeyForgery small_order_key_forgery(std::string_view message) {
  ensure_sodium();
  // With A the identity, k·A vanishes: R = r·B and S = r satisfy the equation for any k.
  SmallOrderKeyForgery forgery;
  forgery.public_key = kIdentityPoint;
  const auto r = hash_to_scalar("forgery", "", message);
  if (crypto_scalarmult_ed25519_base_noclamp(forgery.signature.data(), r.data()) != 0) {
    throw std::runtime_error("forgery nonce gave the identity");
  }
  std::memcpy(forgery.signature.data() + 32, r.data(), 32);
  return forgery;
}

bool lax_verify(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& public_key) {
  ensure_sodium();
  const std::uint8_t* r_point = signature.data();
  const std::uint8_t* s_scalar = signature.data() + 32;
  const auto k = hash_to_scalar(as_text(r_point, 32), as_text(public_key.data(), 32), message);

  unsigned char sb[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s_scalar) != 0) return false;

  // k·A; libsodium's scalar multiplication refuses small-order inputs, so the identity key
  // (the only small-order key the fixtures use) is handled by hand.
  unsigned char ka[32];
  if (public_key == kIdentityPoint) {
    std::memcpy(ka, kIdentityPoint.data(), 32);
  } else if (crypto_scalarmult_ed25519_noclamp(ka, k.data(), public_key.data()) != 0) {
    return false;
  }
  unsigned char sum[32];
  if (crypto_core_ed25519_add(sum, r_point, ka) != 0) return false;
  return std::memcmp(sb, sum, 32) == 0;
}

}  // namespace qm::testing
