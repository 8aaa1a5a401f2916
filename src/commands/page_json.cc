#include "commands/page_json.h"

namespace qm::shell {

nlohmann::json to_framework_json(const JsonValue& value) {
  // allow_exceptions=false: a text that does not read (invalid UTF-8 would be one) gives a
  // discarded value instead of an exception crossing the boundary.
  nlohmann::json page = nlohmann::json::parse(json_to_string(value, false), nullptr, false);
  if (page.is_discarded()) return nullptr;
  return page;
}

nlohmann::json command_error(const CoreError& error) { return to_framework_json(core_error_to_json(error)); }

std::string rejection_text(const CoreError& error) { return command_error(error).dump(); }

CoreError interrupted_error() { return core_error_new(ErrorCode::Unknown, "opération interrompue"); }

}  // namespace qm::shell
