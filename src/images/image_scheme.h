// The image scheme: the page loads every catalog image from `qmasset://localhost/<id>`, and
// the program answers from its image cache or, on a miss, fetches the image's source from the
// service, keeps it in the cache and serves it.
//
// The cache file of an image is "<data folder>/Cache/images/<id>.img": the bytes exactly as
// the service sent them, written with write_atomic, within the cache's bounds (image_cache.h:
// a size cap with the least recently used images removed first, a free-space margin, and the
// images the catalog no longer lists removed after each refresh). A cached PNG, JPEG or WebP
// file that is visibly cut short (no end marker, or shorter than its own declared size), or
// an empty one, is treated as not cached: it is fetched and written again rather than served
// for a year under an "immutable" header.
//
// Every failure (an id of the wrong form, an id the catalog does not know when the image is
// not cached, a transport failure, a status other than 200, an empty body) is the same
// answer: 404 with no headers and an empty body. A cache file that cannot be written is not
// an error: the image is served and fetched again next time.
//
// Thread-safety: any number of requests may run at once (the cache is thread-safe). Two
// requests for the same uncached image both fetch it; write_atomic orders their writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/packed_assets.h"
#include "images/image_cache.h"
#include "net/net.h"
#include "platform/platform.h"

namespace qm::images {

inline constexpr std::string_view kAssetUrlPrefix = "qmasset://localhost/";
inline constexpr std::string_view kCacheControl = "max-age=31536000, immutable";

// The page address of an image: "qmasset://localhost/" + id. The engine's image-URL builder.
std::string asset_url(std::string_view image_id);

// Exactly 64 characters, each a digit or "a"-"f" / "A"-"F".
bool is_image_id(std::string_view id);

// "<data_dir>/Cache/images", the image cache's folder.
platform::Path image_cache_dir(const platform::Path& data_dir);
// "<data_dir>/Cache/images/<id>.img", the id in lower case (ImageCache::path_of).
platform::Path image_cache_path(const platform::Path& data_dir, std::string_view id);

// "image/png", "image/jpeg", "image/webp" from the first bytes, else
// "application/octet-stream".
std::string_view image_content_type(std::string_view body);

// False for an empty body and for a PNG without its closing chunk, a JPEG without its end
// marker near the end, or a WebP shorter than its RIFF size; true for anything else.
bool looks_whole(std::string_view body);

// Image id -> source address from the loaded catalog, exact comparison; none when no
// catalog is loaded or it does not list the id. Takes the engine lock for the look-up only.
using ImageSourceLookup = std::function<std::optional<std::string>(std::string_view id)>;

struct ImageScheme {
  std::shared_ptr<ImageCache> cache;  // over image_cache_dir of the data folder
  HttpTransportHandle transport;      // the engine's transport (the service's origin)
  ImageSourceLookup source_of;
};

// The answer the cache alone gives for one id (the request path without its query and
// leading "/"): the image when it is cached whole; 404 when the id is of the wrong form or is
// not cached and the catalog has no source for it. None when the image must be fetched.
std::optional<desktop::SchemeResponse> answer_from_cache(const ImageScheme& scheme, std::string_view id);
// Fetches the image from its source, keeps it in the cache (within its bounds) and serves it;
// 404 on any failure. Blocks on the network.
desktop::SchemeResponse fetch_image(const ImageScheme& scheme, std::string_view id);
// Both in turn: the whole answer for one id.
desktop::SchemeResponse handle_image_request(const ImageScheme& scheme, std::string_view id);

// Where the handler's work runs, each returning false when it cannot take the job: `read`
// looks in the cache (short work: one file read), `fetch` waits on the network (kept to a few
// at once, so a screen of images from a slow service cannot take every thread).
struct ImageJobRunners {
  std::function<bool(std::function<void()>)> read;
  std::function<bool(std::function<void()>)> fetch;
};

// One qmasset request: the cache look-up runs as a `read` job and a miss goes on as a `fetch`
// job; the request answers once through `responder` (404 when a job cannot be started).
// `scheme` may be null while the program is not set up: the answer is then 404. Generic over
// the responder so that this module does not link the window layer: `Responder` has
// `respond(desktop::SchemeResponse) const`.
template <typename Responder>
void handle_asset_request(const std::shared_ptr<const ImageScheme>& scheme, const ImageJobRunners& runners,
                          const std::string& id, Responder responder) {
  if (!scheme || !runners.read || !runners.fetch) {
    responder.respond(desktop::SchemeResponse::not_found());
    return;
  }
  const bool started = runners.read([scheme, runners, id, responder] {
    if (std::optional<desktop::SchemeResponse> answer = answer_from_cache(*scheme, id)) {
      responder.respond(std::move(*answer));
      return;
    }
    const bool fetching = runners.fetch([scheme, id, responder] { responder.respond(fetch_image(*scheme, id)); });
    if (!fetching) responder.respond(desktop::SchemeResponse::not_found());
  });
  if (!started) responder.respond(desktop::SchemeResponse::not_found());
}

// The desktop layer's qmasset handler: handle_asset_request over `scheme` and `runners`.
inline auto image_asset_handler(std::shared_ptr<const ImageScheme> scheme, ImageJobRunners runners) {
  return [scheme = std::move(scheme), runners = std::move(runners)](const std::string& id, auto responder) {
    handle_asset_request(scheme, runners, id, std::move(responder));
  };
}

// The ids of every image address ("qmasset://localhost/<id>") in a catalog document, at any
// depth: the images the page may ask for, including those of installed games the service no
// longer lists. An id in capitals counts in lower case.
std::set<std::string, std::less<>> listed_image_ids(const nlohmann::json& document);

// After a catalog refresh, given the "catalog-updated" snapshot: removes from the cache the
// images its catalog document does not list, then the least recently used beyond the cap. A
// snapshot without a catalog removes nothing.
void prune_to_snapshot(ImageCache& cache, const nlohmann::json& catalog_snapshot);

}  // namespace qm::images
