// Rules for the parts of a catalog game that point outside the document: its images and its
// trailer address.
//
// Images are accepted only from the service's own origin. Each accepted image gets an id
// (the lower-case hex SHA-256 of its source address) and a page address from the caller's
// builder; the id -> source map stays with the engine so that the page never learns, and
// never loads, an address outside the image scheme. All functions here are pure apart from
// the index and builder they are handed; none logs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalog/catalog_types.h"
#include "json/json.h"
#include "json/json_cursor.h"
#include "json/text_hash.h"

namespace qm {

// Whether an address may be fetched for the catalog (images, release archives).
using MediaUrlRule = std::function<bool(std::string_view address)>;
// Image id (64 lower-case hex digits) -> the page's address of that image.
using ImageUrlBuilder = std::function<std::string(std::string_view image_id)>;
// The hash of the catalog's indexes: TextHash (keyed: the service chooses the texts), with
// each node keeping its hash. libstdc++ keeps it only for a hasher that may throw or that it
// knows to be slow; without it every rehash, and every step along a bucket, hashes a key
// again, and SipHash over a 64-digit image id costs more than the rest of the insert. Not
// noexcept on purpose, for that reason.
struct IndexHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return TextHash{}(text); }
};

// Image id -> source address. The ids derive from the service's addresses: keyed hashing
// keeps it from choosing addresses whose ids land in one bucket.
using ImageIndex = std::unordered_map<std::string, std::string, IndexHash, std::equal_to<>>;

// True when `address` is longer than `origin`, begins with it byte for byte and has "/" right
// after it: the HTTP transport's address rule (is_under_origin in net.h).
bool media_url_allowed(std::string_view origin, std::string_view address);

// The image id of a source address: hex_lower(SHA-256(address bytes)).
std::string catalog_image_id(std::string_view source_address);

// Everything parse_image needs besides the value itself.
struct ImageContext {
  const MediaUrlRule& allowed;
  const ImageUrlBuilder& page_url;
  ImageIndex& images;
};

// The values handed to the functions below are values of the validated catalog text, read in
// place (json_cursor.h); an absent span stands for a missing member.

// A CatalogImage when `value` has a text "url" that passes the rule; "width" and "height" are
// taken when they are unsigned integers, else 0. On success the source is entered in
// `images` under its id (replacing an equal entry) and the builder is called once. An empty
// rule accepts nothing; an empty builder makes every image fail.
std::optional<CatalogImage> parse_image(const ImageContext& context, JsonSpan value);

// The game's "poster", "banner" and "screenshots" members. An image enters the index as soon
// as it is accepted, even when the poster, banner or screenshot holding it is dropped.
std::optional<CatalogGame::Poster> parse_poster(const ImageContext& context, JsonSpan value);
std::optional<CatalogGame::Banner> parse_banner(const ImageContext& context, JsonSpan value);
std::vector<CatalogGame::Screenshot> parse_screenshots(const ImageContext& context, JsonSpan value);

// The game's "trailer_url" when it is text beginning with "https://" (lower case). It is not
// held to the service's origin: the link command applies its own allow-list.
std::optional<std::string> parse_trailer_url(JsonSpan value);

}  // namespace qm
