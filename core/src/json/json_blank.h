// The blanks JSON allows around its tokens (RFC 8259: space, tab, line feed, carriage return),
// for the reader and the in-place cursor alike.
#pragma once

namespace qm {

inline bool is_json_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace qm
