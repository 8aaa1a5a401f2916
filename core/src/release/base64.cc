#include "release/base64.h"

#include <array>

namespace qm {
namespace {

constexpr std::int8_t kInvalid = -1;

// Value of each byte in the alphabet, kInvalid for every other byte ("=" included: padding
// is handled by position, never by lookup).
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  std::int8_t value = 0;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = value++;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = value++;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = value++;
  table[static_cast<unsigned char>('+')] = value++;
  table[static_cast<unsigned char>('/')] = value++;
  return table;
}

constexpr std::array<std::int8_t, 256> kTable = make_table();

int value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;

  // Padding may only shorten the last group, so everything before it is plain characters.
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);

  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const bool last = g + 1 == groups;
    const std::size_t kept = last ? 4 - padding : 4;  // 2, 3 or 4 alphabet characters
    int v[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < kept; ++i) {
      v[i] = value_of(text[g * 4 + i]);
      // Catches a stray "=" too: it is not in the table.
      if (v[i] == kInvalid) return std::nullopt;
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(v[0]) << 18 | static_cast<std::uint32_t>(v[1]) << 12 |
                               static_cast<std::uint32_t>(v[2]) << 6 | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (kept >= 3) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (kept == 4) out.push_back(static_cast<std::uint8_t>(bits));

    // A shortened group must not carry bits that no byte holds: without this rule
    // "QR==" and "QQ==" would both decode to "A".
    if (kept == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (kept == 3 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace qm
