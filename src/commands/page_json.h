// The boundary between the core's JSON and the page's.
//
// Everything the page receives (replies, rejections, event payloads) is an nlohmann::json
// value, whose objects keep their members sorted by key: the page sees every object in key
// order, whatever order the core wrote it in. The core's own files and request bodies keep
// the core's order; only what crosses to the page is converted.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "json/json.h"

namespace qm::shell {

// The page value of the same content: the core's compact text read back by the page's
// reader. Null when that text does not read back (never expected; null is the fallback, not
// an error reply).
nlohmann::json to_framework_json(const JsonValue& value);

// The rejection value {"code": the code's name, "message": the text} of a core error.
nlohmann::json command_error(const CoreError& error);
// The same value as the text a command is rejected with (the page parses it back).
std::string rejection_text(const CoreError& error);

// The rejection of a job that did not end normally: unknown "opération interrompue".
CoreError interrupted_error();

}  // namespace qm::shell
