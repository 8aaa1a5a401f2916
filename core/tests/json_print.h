// Readable failures in the JSON suites: GoogleTest finds these by argument-dependent lookup.
#pragma once

#include <ostream>

#include "json/json.h"

namespace qm {

inline void PrintTo(const JsonParseError& e, std::ostream* os) { *os << '"' << e.message << "\" at " << e.offset; }
inline void PrintTo(const JsonValue& v, std::ostream* os) { *os << json_to_string(v); }

}  // namespace qm
