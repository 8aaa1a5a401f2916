// Pure rules over HTTP header values, shared by the transport, its fakes and the fuzz targets.
//
// Nothing here touches the network. The few rules a fake transport needs to behave like the
// real one (which request headers go out) are inline so that test doubles can use them
// without linking the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One header: name as sent, value without surrounding spaces.
struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// Every byte is TAB or 0x20..0x7E (the empty value passes). Values read from disk or from the
// network go into a request header only when they pass, so that none can end the header line
// early and add one of its own.
inline bool is_safe_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The conditional headers of `get`: "If-None-Match" with the entity tag unchanged, only when
// one is given and it is a safe header value (an unsafe one is left out: the answer is then a
// full 200, which costs bandwidth, never correctness).
inline HttpHeaders get_request_headers(std::optional<std::string_view> if_none_match) {
  HttpHeaders headers;
  if (if_none_match && is_safe_header_value(*if_none_match)) {
    headers.push_back({"If-None-Match", std::string(*if_none_match)});
  }
  return headers;
}

// The range headers of `download`: none at offset 0; otherwise "Range: bytes=<offset>-" and,
// when given, "If-Range". An `if_range` that is not a safe header value drops the range as
// well: a range without its guard could splice bytes of a changed archive onto the old ones,
// while a full answer from byte 0 is always right.
inline HttpHeaders download_request_headers(std::uint64_t resume_offset, std::optional<std::string_view> if_range) {
  HttpHeaders headers;
  if (resume_offset == 0) return headers;
  if (if_range && !is_safe_header_value(*if_range)) return headers;
  headers.push_back({"Range", "bytes=" + std::to_string(resume_offset) + "-"});
  if (if_range) headers.push_back({"If-Range", std::string(*if_range)});
  return headers;
}

// The entity-tag rule on one header value: the value, unchanged (quotes and weak prefix
// included), when it is a safe header value; otherwise none. The empty value gives "".
std::optional<std::string> etag_from_value(std::string_view value);

// The first header named `name`, compared without regard to ASCII case; none when missing.
const HttpHeader* find_header(const HttpHeaders& headers, std::string_view name);

// The first "etag" header under the entity-tag rule; none when missing.
std::optional<std::string> etag_header(const HttpHeaders& headers);

// The range-start rule on one "content-range" value. A number only when the value is not
// empty, is a safe header value, is at least 6 bytes long and begins with "bytes " (lower
// case, one space); the candidate runs from there to the first "-" (or the end) and must be
// an unsigned 64-bit decimal: an optional single "+", then one or more digits, no overflow.
// "bytes 0-99/100" gives 0; "bytes */100", "bytes -5" and "Bytes 0-1/2" give none.
std::optional<std::uint64_t> content_range_start(std::string_view value);

// The first "content-range" header under the range-start rule; none when missing.
std::optional<std::uint64_t> range_start_header(const HttpHeaders& headers);

// The first "content-length" header when its value is digits only (no sign, no blank) and
// fits 64 bits; none otherwise.
std::optional<std::uint64_t> content_length_header(const HttpHeaders& headers);

}  // namespace qm
