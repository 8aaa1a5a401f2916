// Feeds arbitrary bytes to the content rules of the three state files. Whatever a rule accepts
// must survive a save: writing the record and reading that text back gives the same record,
// so a restart never changes the settings, the library or the task list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "store/store.h"

namespace {

template <typename T, typename Read, typename Write>
void check_round_trip(const qm::JsonValue& value, Read read, Write write) {
  std::optional<T> first = read(value);
  if (!first) return;
  qm::JsonParseResult again = qm::parse_json_bytes(qm::json_to_string(write(*first), true));
  if (!std::holds_alternative<qm::JsonValue>(again)) std::abort();
  std::optional<T> second = read(std::get<qm::JsonValue>(again));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qm::JsonParseResult parsed = qm::parse_json_bytes(bytes);
  const auto* value = std::get_if<qm::JsonValue>(&parsed);
  if (value == nullptr) return 0;
  check_round_trip<qm::Settings>(*value, qm::settings_from_json, qm::settings_to_json);
  check_round_trip<qm::LibraryState>(*value, qm::library_from_json, qm::library_to_json);
  check_round_trip<std::vector<qm::Task>>(*value, qm::tasks_from_json, qm::tasks_to_json);
  return 0;
}
