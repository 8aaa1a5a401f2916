// Feeds arbitrary bytes to the strict reader. Checking without building a value must find
// the same fault, or none, as reading does. Whatever the reader accepts must survive writing:
// the compact and the pretty text both read back, and writing what was read back gives the
// same text again (write -> read -> write is a fixed point). Any mismatch aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

void check_fixed_point(const std::string& text, bool pretty) {
  qm::JsonParseResult again = qm::parse_json_bytes(text);
  if (const auto* e = std::get_if<qm::JsonParseError>(&again)) {
    mismatch(("written text refused: " + e->message + " at " + std::to_string(e->offset)).c_str(), text, "");
  }
  const std::string rewritten = qm::json_to_string(std::get<qm::JsonValue>(again), pretty);
  if (rewritten != text) mismatch(pretty ? "pretty text changed" : "compact text changed", text, rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qm::JsonParseResult result = qm::parse_json_bytes(bytes);
  const std::optional<qm::JsonParseError> checked = qm::validate_json_bytes(bytes);
  if (const auto* e = std::get_if<qm::JsonParseError>(&result)) {
    if (e->offset > size || e->message.empty()) std::abort();
    if (checked != *e) std::abort();
    return 0;
  }
  if (checked) std::abort();
  const qm::JsonValue& value = std::get<qm::JsonValue>(result);
  check_fixed_point(qm::json_to_string(value, false), false);
  check_fixed_point(qm::json_to_string(value, true), true);
  // The value a caller copies is the value it read.
  if (!(qm::json_clone(value) == value)) std::abort();
  return 0;
}
