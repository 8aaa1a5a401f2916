// The catalog parser: turns the service's catalog text into the page's catalog document and
// the engine's indexes.
//
// Strict about one thing only, the document's "schema" (it must be the unsigned integer 1).
// Everything else is lenient: a malformed category, game, image or release is dropped or
// replaced by a default and the rest of the document is still used, because one bad entry
// published by the service must not hide the whole catalog. The parser never logs.
//
// Thread-safety: parse_catalog is a pure function of its arguments (it calls the supplied
// rule and builder on the calling thread); any number of parses may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog_media.h"
#include "catalog/catalog_release.h"
#include "catalog/catalog_types.h"
#include "json/json.h"
#include "json/text_hash.h"

namespace qm {

// Game id -> a value. The ids are the service's text: keyed hashing (IndexHash) keeps a
// catalog from choosing ids that all land in one bucket.
template <typename Value>
using GameIdMap = std::unordered_map<std::string, Value, IndexHash, std::equal_to<>>;

// The parsed catalog as the engine keeps it. Maps are keyed by exact text; their order
// carries no meaning. Every value is an owned copy of the input.
struct Catalog {
  // Ids of the accepted games, in document order.
  std::vector<std::string> game_ids;
  // The page's document: {"schema", "generated_at", "new_badge_days", "launcher",
  // "categories", "featured_game_id", "games"}, in that order.
  JsonValue document;
  // Current release of each accepted game whose "release" was valid.
  GameIdMap<CatalogRelease> releases;
  // Revoked revisions of every accepted game, possibly an empty list.
  GameIdMap<std::vector<std::uint64_t>> revoked;
  // Trailer address of each accepted game whose "trailer_url" was accepted.
  GameIdMap<std::string> trailers;
  // Image id -> source address of every accepted image.
  ImageIndex images;
};

// Parses the catalog text. Returns nothing, without a message, in two cases only: the bytes
// are not UTF-8 JSON, or the top value is not an object whose "schema" is the unsigned
// integer 1. `media_allowed` decides which image and archive addresses are accepted (bind it
// to the service's origin with media_url_allowed); `image_url` is called once per accepted
// image, during the parse, to get the page's address for an image id.
std::optional<Catalog> parse_catalog(std::string_view bytes, const MediaUrlRule& media_allowed,
                                     const ImageUrlBuilder& image_url);

}  // namespace qm
