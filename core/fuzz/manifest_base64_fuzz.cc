// The strict base64 decoder against an independent standard encoder: every text the decoder
// accepts must be exactly the encoding of what it decoded (one accepted text per byte string),
// and the encoding of any bytes must decode back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "release/base64.h"

namespace {

std::string encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (size - i == 2) {
    const unsigned v = data[i] << 16 | data[i + 1] << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = qm::base64_decode(text)) {
    if (decoded->empty() || encode(decoded->data(), decoded->size()) != text) std::abort();
  }

  if (size > 0) {
    const std::string encoded = encode(data, size);
    auto back = qm::base64_decode(encoded);
    if (!back || *back != std::vector<std::uint8_t>(data, data + size)) std::abort();
  }
  return 0;
}
