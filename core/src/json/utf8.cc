#include "json/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::utf8 {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Step decode_at(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) return Step{b0, 1, true};

  // Number of continuation bytes and the allowed range of the first one (Unicode table 3-7:
  // this range is what excludes overlong forms, surrogates and values above U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Step{};  // a stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= bytes.size()) return Step{kReplacement, i, false};
    const auto b = static_cast<unsigned char>(bytes[pos + i]);
    const unsigned char first_lo = (i == 1) ? lo : 0x80;
    const unsigned char first_hi = (i == 1) ? hi : 0xBF;
    if (!in(b, first_lo, first_hi)) return Step{kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return Step{cp, i, true};
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII dominate every text the core reads; skip them without decoding, eight
    // bytes at a time while no byte has its high bit set.
    while (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = decode_at(bytes, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return i;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = decode_at(bytes, i);
    if (step.valid) {
      out.append(bytes, i, step.length);
    } else {
      append(out, kReplacement);
    }
    i += step.length;
  }
  return out;
}

}  // namespace qm::utf8
