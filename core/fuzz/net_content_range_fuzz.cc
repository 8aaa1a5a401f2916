// The range-start rule on arbitrary "content-range" values: never crashes, and a number comes
// out only for a printable value that starts with "bytes " and whose first word is exactly
// that number (with at most one "+").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/net_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto start = qm::content_range_start(value);
  if (!start) return 0;

  if (value.substr(0, 6) != "bytes " || !qm::is_safe_header_value(value)) std::abort();
  std::string_view candidate = value.substr(6);
  candidate = candidate.substr(0, candidate.find('-'));
  if (!candidate.empty() && candidate.front() == '+') candidate.remove_prefix(1);
  // Same number once leading zeros are set aside.
  while (candidate.size() > 1 && candidate.front() == '0') candidate.remove_prefix(1);
  if (candidate != std::to_string(*start)) std::abort();
  return 0;
}
