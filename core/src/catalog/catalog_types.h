// The values the catalog parser builds: the page's game, category, image and text objects, and
// the engine's copy of a game's current release.
//
// The page reads the catalog document without reshaping it, so the member order of every
// object it receives is fixed here, in the to_json functions, and nowhere else. The structs
// hold owned copies only: once a catalog is built, the parsed input can be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/json_cursor.h"

namespace qm {

// A text in French with an optional English version: {"fr": text, "en": text or null}.
struct LocalizedText {
  std::string fr;
  std::optional<std::string> en;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// A LocalizedText when `value` is an object whose "fr" is text; its "en" is kept when it is
// text and becomes null otherwise. Anything else (absent, null, another kind) gives nothing.
// `value` is a value of the validated catalog text (the parser reads it in place).
std::optional<LocalizedText> parse_localized_text(JsonSpan value);
// The same, with null in place of nothing (for members whose absence the page shows as null).
JsonValue parse_optional_localized_text(JsonSpan value);

// One image as the page loads it: {"url", "width", "height"}. `url` is the page's address in
// the image scheme, never the source address.
struct CatalogImage {
  std::string url;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// {"id", "slug", "name", "position"}
struct CatalogCategory {
  std::uint64_t id = 0;
  std::string slug;
  LocalizedText name;
  std::uint64_t position = 0;
};

// One game of the page's catalog document; always written with all 18 members.
struct CatalogGame {
  struct Poster {
    CatalogImage small;
    CatalogImage large;
  };
  struct Banner {
    CatalogImage medium;
    CatalogImage large;
    double focus_x = 0.5;  // 0..1
    double focus_y = 0.5;  // 0..1
  };
  struct Screenshot {
    CatalogImage thumb;
    CatalogImage full;
  };
  struct Players {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
  };
  // The page's short view of the current release; the signed parts stay with the engine.
  struct Release {
    std::string id;
    std::string version;
    std::uint64_t revision = 0;
    std::uint64_t size = 0;
    std::uint64_t unpacked_size = 0;
    std::string published_at;
    std::optional<LocalizedText> notes;
  };

  std::string id;
  LocalizedText title;
  LocalizedText short_description;
  std::optional<LocalizedText> description;
  std::vector<std::uint64_t> categories;
  std::optional<Poster> poster;
  std::optional<Banner> banner;
  std::vector<Screenshot> screenshots;
  bool has_trailer = false;
  std::optional<Players> players;
  std::optional<std::string> controller_support;
  std::optional<std::string> age_rating;
  std::optional<LocalizedText> min_requirements;
  std::optional<std::string> release_date;
  std::string published_at;
  std::string updated_at;
  std::uint64_t position = 0;
  std::optional<Release> release;
};

// A game's current release as the engine keeps it. The manifest, signature and key id are
// carried unchanged; they are checked only when a job installs or launches the release.
struct CatalogRelease {
  std::string game_id;
  std::string release_id;           // 26 characters of Crockford's base 32, upper case
  std::string version;              // passes is_valid_version
  std::string download_url;         // under the service's origin
  std::string manifest;             // the signed manifest text, as the JSON reader decoded it
  std::string signature;            // base64, unchecked here
  std::string key_id;               // unchecked here
  std::uint64_t revision = 0;       // never 0
  std::uint64_t size = 0;           // bytes of the archive
  std::uint64_t unpacked_size = 0;  // 0 when the catalog gives none
  friend bool operator==(const CatalogRelease&, const CatalogRelease&) = default;
};

// JSON forms, members in the page's order. A JSON text value keeps its own copy of the bytes.
JsonValue to_json(const LocalizedText& text);
JsonValue to_json(const CatalogImage& image);
JsonValue to_json(const CatalogCategory& category);
JsonValue to_json(const CatalogGame::Release& release);
JsonValue to_json(const CatalogGame& game);

}  // namespace qm
