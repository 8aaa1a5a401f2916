// The image scheme: the page loads every catalog image from `qmasset://localhost/<id>`, and
// the program answers from its image cache or, on a miss, fetches the image's source from the
// service, keeps it in the cache and serves it.
//
// The cache file of an image is "<data folder>/Cache/images/<id>.img": the bytes exactly as
// the service sent them, written with write_atomic. It lives until the cache is cleared,
// whether or not the catalog still lists the image. A cached PNG, JPEG or WebP file that is
// visibly cut short (no end marker, or shorter than its own declared size), or an empty one,
// is treated as not cached: it is fetched and written again rather than served for a year
// under an "immutable" header.
//
// Every failure (an id of the wrong form, an id the catalog does not know when the image is
// not cached, a transport failure, a status other than 200, an empty body) is the same
// answer: 404 with no headers and an empty body. A cache file that cannot be written is not
// an error: the image is served and fetched again next time.
//
// Thread-safety: no state besides the files; any number of requests may run at once. Two
// requests for the same uncached image both fetch it; write_atomic orders their writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/packed_assets.h"
#include "net/net.h"
#include "platform/platform.h"

namespace qm::images {

inline constexpr std::string_view kAssetUrlPrefix = "qmasset://localhost/";
// 12 MiB: a bigger body is not a catalog image.
inline constexpr std::uint64_t kImageBodyLimit = 0xC00000;
inline constexpr std::string_view kCacheControl = "max-age=31536000, immutable";

// The page address of an image: "qmasset://localhost/" + id. The engine's image-URL builder.
std::string asset_url(std::string_view image_id);

// Exactly 64 characters, each a digit or "a"-"f" / "A"-"F".
bool is_image_id(std::string_view id);

// "<data_dir>/Cache/images/<id>.img", the id in lower case: the service's ids are lower
// case, and a page that asks for one in capitals gets the same file (the file names of the
// system this scheme was first written for ignore case).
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
  platform::Path data_dir;
  HttpTransportHandle transport;  // the engine's transport (the service's origin)
  ImageSourceLookup source_of;
};

// The answer for one id (the request path without its query and leading "/"). Blocks on the
// cache file and, on a miss, on the network.
desktop::SchemeResponse handle_image_request(const ImageScheme& scheme, std::string_view id);

// One qmasset request: runs handle_image_request on a short-lived thread of its own and
// answers through `responder`. `scheme` may be null while the program is not set up: the
// answer is then 404. Generic over the responder so that this module does not link the window
// layer: `Responder` has `respond(desktop::SchemeResponse) const`.
template <typename Responder>
void handle_asset_request(const std::shared_ptr<const ImageScheme>& scheme, std::string id, Responder responder) {
  if (!scheme) {
    responder.respond(desktop::SchemeResponse::not_found());
    return;
  }
  try {
    std::thread([scheme, id = std::move(id), responder]() mutable {
      responder.respond(handle_image_request(*scheme, id));
    }).detach();
  } catch (...) {
    // No thread to be had: the request cannot wait for one.
    responder.respond(desktop::SchemeResponse::not_found());
  }
}

// The desktop layer's qmasset handler: handle_asset_request over `scheme`.
inline auto image_asset_handler(std::shared_ptr<const ImageScheme> scheme) {
  return [scheme = std::move(scheme)](std::string id, auto responder) {
    handle_asset_request(scheme, std::move(id), std::move(responder));
  };
}

}  // namespace qm::images
