// Keys that all share one std::hash<std::string_view> value, for flood tests of hash sets and
// maps keyed by outside text.
//
// libstdc++ hashes text with a Murmur-style function under a fixed seed: the state starts at
// seed ^ (length * m) and takes each 8-byte block as h = (h ^ mix(block)) * m, where m is odd
// and mix(x) = shift_mix(x * m) * m; both steps can be undone. So after any first block the
// second can be solved for a chosen state, and every 16-byte key built that way ends with
// that state, hence one hash. The solved block is kept when all its bytes are ASCII (about
// one try in 256), so that every key is valid UTF-8 and can be written in JSON.
//
// Every key is checked against std::hash; on a library whose hash differs the functions
// return nothing and the tests that need them skip.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

namespace colliding_detail {

using u64 = std::uint64_t;
constexpr u64 kMul = (u64{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr u64 kSeed = 0xc70f6907;
constexpr u64 inverse(u64 a) {
  u64 x = a;  // Newton's iteration doubles the correct low bits each round
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr u64 kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);
constexpr u64 shift_mix(u64 v) { return v ^ (v >> 47); }  // its own inverse (47 > 32)
constexpr u64 mix(u64 block) { return shift_mix(block * kMul) * kMul; }
constexpr u64 unmix(u64 mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

}  // namespace colliding_detail

// `count` distinct 16-byte keys of one std::hash<std::string_view> value; nothing when this
// library hashes otherwise.
inline std::optional<std::vector<std::string>> colliding_keys(std::size_t count) {
  using namespace colliding_detail;
  if constexpr (sizeof(std::size_t) != 8) return std::nullopt;
  constexpr std::size_t kLength = 16;
  const u64 start = kSeed ^ (kLength * kMul);
  const u64 wanted = 0x51ed270b27c8f8a3;  // any state will do
  std::vector<std::string> keys;
  keys.reserve(count);
  for (u64 n = 0; keys.size() < count; ++n) {
    char key[kLength];
    u64 digits = n;  // the first block: n in base 64, printable and distinct per key
    for (int i = 0; i < 8; ++i, digits >>= 6) key[i] = static_cast<char>('0' + (digits & 63));
    u64 first;
    std::memcpy(&first, key, 8);
    const u64 after_first = (start ^ mix(first)) * kMul;
    const u64 second = unmix((wanted * kMulInverse) ^ after_first);
    if ((second & 0x8080808080808080ull) != 0) continue;  // not all ASCII
    std::memcpy(key + 8, &second, 8);
    keys.emplace_back(key, kLength);
  }
  const std::size_t hash = std::hash<std::string_view>{}(keys.front());
  for (const std::string& key : keys) {
    if (std::hash<std::string_view>{}(key) != hash) return std::nullopt;
  }
  return keys;
}

// Appends `text` as a JSON string: controls, '"' and '\' as \u00XX, the rest as it is.
inline void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// {"<key>":0,...} over `keys`, in order.
inline std::string json_object_with_keys(const std::vector<std::string>& keys) {
  std::string out = "{";
  for (const std::string& key : keys) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ":0";
  }
  out += '}';
  return out;
}

}  // namespace qm::testing
