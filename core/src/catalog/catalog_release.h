// A catalog game's current release and revoked revisions.
//
// A release is taken only when every field the installer needs is present and well formed;
// otherwise the game is listed without one. The manifest, its signature and key id are not
// examined here: the install job and the launch verify them before trusting anything in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/catalog_media.h"
#include "catalog/catalog_types.h"
#include "json/json.h"
#include "json/json_cursor.h"

namespace qm {

// The page's short view and the engine's full record of one release.
struct ParsedRelease {
  CatalogGame::Release summary;
  CatalogRelease release;
};

// The game's "release" member checked field by field: "id", "version", "revision" (not 0),
// "size", "unpacked_size" (0 when absent or malformed), "download_url" (must pass `allowed`),
// "manifest", "signature", "key_id". Nothing when the value is absent, null or fails a check.
std::optional<ParsedRelease> parse_release(std::string_view game_id, const MediaUrlRule& allowed, JsonSpan value);

// The unsigned-integer elements of the game's "revoked_revisions", in order; empty when the
// member is absent or not an array.
std::vector<std::uint64_t> parse_revoked_revisions(JsonSpan value);

}  // namespace qm
