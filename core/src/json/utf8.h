// The core's one UTF-8 decoder (well-formed means RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). For an ill-formed sequence it reports the length of its maximal
// subpart, the unit the Unicode standard's lossy decoding replaces with one U+FFFD. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Step {
  char32_t code_point = kReplacement;  // kReplacement when !valid
  std::size_t length = 1;              // bytes consumed, always >= 1
  bool valid = false;
};

// Decodes the sequence starting at bytes[pos] (pos < bytes.size()).
Step decode_at(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append(std::string& out, char32_t code_point);

// Length of the longest well-formed prefix of `bytes`.
std::size_t valid_prefix(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

// `bytes` with each ill-formed subpart replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

}  // namespace qm::utf8
