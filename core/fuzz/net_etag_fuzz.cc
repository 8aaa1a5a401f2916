// The entity-tag rule and the request headers built from stored tags: a tag comes back
// unchanged or not at all, and no request header ever carries a byte that could end its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/net_headers.h"

namespace {

void check_headers(const qm::HttpHeaders& headers) {
  for (const auto& header : headers) {
    for (unsigned char c : header.value) {
      if (c == '\r' || c == '\n' || c == '\0' || c > 0x7E) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto tag = qm::etag_from_value(value);
  if (tag.has_value() != qm::is_safe_header_value(value)) std::abort();
  if (tag && *tag != value) std::abort();

  const qm::HttpHeaders response = {{"ETag", std::string(value)}, {"etag", "\"second\""}};
  if (qm::etag_header(response) != tag) std::abort();

  check_headers(qm::get_request_headers(value));
  const auto ranged = qm::download_request_headers(size + 1, value);
  check_headers(ranged);
  // The range never goes out without its guard.
  if (!ranged.empty() && ranged.size() != 2) std::abort();
  return 0;
}
