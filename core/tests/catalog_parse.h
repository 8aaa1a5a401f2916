// The catalog suites' way of parsing a document: the test service's origin for media addresses,
// the asset scheme for image addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_parser.h"
#include "support/test_support.h"

namespace qm::testing {

inline std::optional<Catalog> parse_catalog_text(std::string_view text) {
  MediaUrlRule rule = [](std::string_view url) { return media_url_allowed(kServiceOrigin, url); };
  ImageUrlBuilder builder = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };
  return parse_catalog(text, rule, builder);
}

}  // namespace qm::testing
