// UTF-8 decoding shared by the entry-name rules: one step of a decoder that reports, for an
// ill-formed sequence, the length of its maximal subpart (the unit the Unicode standard's
// lossy decoding replaces with one U+FFFD). Pure and thread-safe.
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

}  // namespace qm::utf8
