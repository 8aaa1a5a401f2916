#include "json/text_hash.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qm {

namespace {

struct ProcessKey {
  unsigned char bytes[crypto_shorthash_KEYBYTES];
  ProcessKey() {
    // Without a working random source there is no key to keep keys unguessable.
    if (sodium_init() < 0) std::abort();
    crypto_shorthash_keygen(bytes);
  }
};

const ProcessKey& process_key() {
  static const ProcessKey key;
  return key;
}

}  // namespace

std::size_t TextHash::operator()(std::string_view text) const noexcept {
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
  static const unsigned char kNothing = 0;  // an empty view may carry no pointer
  const auto* bytes = text.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(text.data());
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, bytes, text.size(), process_key().bytes);
  std::uint64_t hash;
  std::memcpy(&hash, out, sizeof hash);
  return static_cast<std::size_t>(hash);
}

}  // namespace qm
