// The image cache's folder ("<data folder>/Cache/images", one "<id>.img" file per image, the
// bytes exactly as the service sent them) and the bounds it keeps:
// - its files never add up to more than a fixed size (kImageCacheMaxBytes). Before an image is
//   written, the least recently used images are removed until it fits; a catalog listing any
//   number of images therefore costs at most the cap on disk;
// - an image is never written while the volume would keep less than kImageCacheFreeMargin
//   free bytes after it (or when the free space cannot be read): the state files, the log and
//   the games share that volume, and a cache is only a copy. The image is then served all the
//   same, and fetched again next time;
// - after a catalog refresh, `prune` removes the images the catalog no longer lists, then the
//   least recently used ones beyond the cap.
//
// Recency: a read that hits, and a write, make the image the most recently used; images this
// process has not touched yet rank by their file's last write time, so after a restart the
// order is that of the writes.
//
// Files the cache did not write itself under an image name (a "<id>.img.tmp" that a crash
// left behind mid-write, anything else a user dropped there) count towards the cap while they
// are recent, since another process may be writing them, and are removed once older than
// kStaleFileAge. Only regular files count; links and folders are left alone (nothing of the
// cache makes them).
//
// Two processes on one data folder are not expected (the engine locks it); if one does run,
// each one measures the folder on disk before every write, so the cap holds up to the writes
// both have in flight.
//
// Thread-safety: every member may be called from any number of threads at once. The folder is
// listed under the cache's mutex before a write and during a prune; file reads and writes run
// outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::images {

inline constexpr std::uint64_t kImageCacheMaxBytes = 256ull << 20;
inline constexpr std::uint64_t kImageCacheFreeMargin = 64ull << 20;
// A write of an image takes seconds at most; a temporary file older than this was left by a
// process that died mid-write.
inline constexpr std::int64_t kStaleFileAgeNanos = 10ll * 60 * 1'000'000'000;
// No cached image is bigger than this (the fetch's body limit): a larger file is not read.
inline constexpr std::uint64_t kImageBodyLimit = 0xC00000;  // 12 MiB

struct ImageCacheLimits {
  std::uint64_t max_bytes = kImageCacheMaxBytes;
  std::uint64_t min_free_bytes = kImageCacheFreeMargin;
};

// Bytes available on the volume holding a folder (platform free_space in the program; tests
// inject their own).
using FreeSpaceProbe = std::function<IoResult<std::uint64_t>(const platform::Path& folder)>;

// The id in ASCII lower case, as the cache names and compares ids.
std::string lower_image_id(std::string_view id);

// "<folder>/<id>.img", the id in lower case.
platform::Path cached_image_path(const platform::Path& folder, std::string_view id);

class ImageCache {
 public:
  explicit ImageCache(platform::Path folder, ImageCacheLimits limits = {}, FreeSpaceProbe free_space = {});

  const platform::Path& folder() const { return folder_; }
  // "<folder>/<id>.img", the id in lower case: the service's ids are lower case, and a page
  // that asks for one in capitals gets the same file (the file names of the system this cache
  // was first written for ignore case).
  platform::Path path_of(std::string_view id) const { return cached_image_path(folder_, id); }

  // The whole cached file of `id`, or none when it is missing, unreadable or bigger than
  // kImageBodyLimit. A hit makes the image the most recently used.
  std::optional<std::string> read(std::string_view id);

  // Keeps `bytes` as the image `id`, removing least recently used images to stay within the
  // cap. False, with nothing written, when the image is empty or bigger than the cap, when
  // the free space is unknown or would fall below the margin, or when the write fails.
  bool store(std::string_view id, std::string_view bytes);

  // Removes every image `listed` rejects, the stale files, then the least recently used
  // images beyond the cap. Images being written are kept.
  void prune(const std::function<bool(std::string_view id)>& listed);

  // The regular files in the folder now, as the cap counts them.
  std::uint64_t size_on_disk();

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t last_use = 0;  // nanoseconds since 1970
  };
  struct Scan {
    std::map<std::string, Entry> images;  // by id
    std::uint64_t other_bytes = 0;        // recent files that are not images
  };

  // Lists the folder (under mutex_): its images with their recency, and removes stale files.
  Scan scan_locked();
  // Removes least recently used images of `scan` (never `keep`, never one being written)
  // until `total` is at most `limit`; returns the total left.
  std::uint64_t evict_locked(Scan& scan, std::uint64_t total, std::uint64_t limit, std::string_view keep);
  std::int64_t next_use_locked();

  platform::Path folder_;
  ImageCacheLimits limits_;
  FreeSpaceProbe free_space_;

  std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> last_use_;  // ids this process used
  std::map<std::string, std::uint64_t, std::less<>> writing_;  // id -> bytes being written
  std::int64_t latest_use_ = 0;
};

// Whether `name` is "<64 lower-case hexadecimal digits>.img"; the id when it is.
std::optional<std::string_view> image_id_of_file_name(std::string_view name);

}  // namespace qm::images
