// Strict base64: the one decoder the core uses for signatures and public keys.
//
// Only padded standard base64 is accepted, and only in its canonical form, so every byte
// string has exactly one accepted text. A signature or key that could be written two ways
// would let two different catalog texts stand for the same bytes; refusing the variants
// keeps what is compared byte for byte and what is verified the same thing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// Decodes `text` as padded standard base64 (alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/").
// Returns nothing when:
//   - the text is empty or its length is not a multiple of 4;
//   - any character is outside the alphabet, blanks and line ends included;
//   - "=" appears anywhere but the end of the last group, in a group's first two
//     positions, or is followed by anything but another "=";
//   - the bits a shortened last group leaves over are not zero.
// Pure and thread-safe.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qm
