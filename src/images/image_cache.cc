/*
 * Keeps image files in one folder under a byte cap, rebuilding its picture of that folder from
 * disk whenever it needs totals. `store` scans, evicts and reserves its bytes in `writing_` under
 * one lock, writes the file with the lock released, then takes the lock again to settle the
 * reservation. `read` touches the lock only to record recency. `prune` and `size_on_disk` start
 * from the same scan, and the methods ending in `_locked` need `mutex_` held by their caller.
 */
#include "images/image_cache.h"

#include <algorithm>
#include <array>

#include "fsutil/fsutil.h"

namespace qm::images {
namespace {

constexpr std::string_view kImageSuffix = ".img";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::int64_t now_nanos() { return static_cast<std::int64_t>(platform::current().now_unix_nanos()); }

}  // namespace

std::optional<std::string_view> image_id_of_file_name(std::string_view name) {
  // The length is checked first: 64 digits plus 4 for the suffix is 68, so a temporary
  // "<id>.img.tmp" (72) is not taken for an image.
  if (name.size() != 64 + kImageSuffix.size() || !name.ends_with(kImageSuffix)) return std::nullopt;
  const std::string_view id = name.substr(0, 64);
  if (!std::all_of(id.begin(), id.end(), is_lower_hex)) return std::nullopt;
  return id;
}

ImageCache::ImageCache(platform::Path folder, ImageCacheLimits limits, FreeSpaceProbe free_space)
    : folder_(std::move(folder)), limits_(limits), free_space_(std::move(free_space)) {
  if (!free_space_) free_space_ = [](const platform::Path& path) { return platform::current().free_space(path); };
}

std::string lower_image_id(std::string_view id) {
  std::string lower(id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

platform::Path cached_image_path(const platform::Path& folder, std::string_view id) {
  return folder / (lower_image_id(id) + std::string(kImageSuffix));
}

// Also holds when the clock is set back: with `latest_use_` at 1000, a clock reading of 900 gives
// 1001, so the newest use still ranks last for eviction.
std::int64_t ImageCache::next_use_locked() {
  // Strictly increasing, so two uses in the same clock tick still have an order.
  latest_use_ = std::max(now_nanos(), latest_use_ + 1);
  return latest_use_;
}

std::optional<std::string> ImageCache::read(std::string_view id) {
  const platform::Path path = path_of(id);
  const std::string name = path.filename().string();
  // The key is cut from the file name, not from `id`, so it is already in lower case and matches
  // the ids that a scan finds on disk.
  const std::string key = name.substr(0, name.size() - kImageSuffix.size());
  auto opened = platform::current().open_for_read(path);
  if (!opened.ok()) return std::nullopt;
  std::string bytes;
  std::array<char, 64 * 1024> block;
  for (;;) {
    auto got = opened.value()->read(block.data(), block.size());
    if (!got.ok()) return std::nullopt;
    if (got.value() == 0) break;
    bytes.append(block.data(), got.value());
    // Checked after each block, so an oversized file costs at most the limit plus one 64 KiB block
    // of memory; a file of exactly the limit passes.
    if (bytes.size() > kImageBodyLimit) return std::nullopt;
  }
  // The file may have been evicted since it was opened; the entry then names no file, and the next
  // scan that can list the folder drops it.
  std::lock_guard<std::mutex> lock(mutex_);
  last_use_[key] = next_use_locked();
  return bytes;
}

ImageCache::Scan ImageCache::scan_locked() {
  Scan scan;
  platform::Platform& os = platform::current();
  auto names = os.list_dir(folder_);
  if (!names.ok()) return scan;  // no folder yet: nothing cached
  const std::int64_t now = now_nanos();
  for (const std::string& name : names.value()) {
    auto info = os.symlink_metadata(folder_ / name);
    if (!info.ok() || info.value().type != platform::FileType::File) continue;
    const std::optional<std::string_view> id = image_id_of_file_name(name);
    if (id) {
      auto used = last_use_.find(*id);
      const std::int64_t last_use = used != last_use_.end() ? used->second : info.value().modified_unix_nanos;
      scan.images.emplace(std::string(*id), Entry{info.value().size, last_use});
      continue;
    }
    // A temporary file of an image this process is writing counts through writing_.
    if (name.ends_with(".img.tmp") && writing_.contains(std::string_view(name).substr(0, name.size() - 8))) continue;
    // A write time in the future gives a negative age, so such a file counts as recent.
    if (now - info.value().modified_unix_nanos > kStaleFileAgeNanos) {
      (void)os.remove_file(folder_ / name);  // left by a crash; failing, it is tried again next time
    } else {
      scan.other_bytes += info.value().size;
    }
  }
  // Forget the ids whose files are gone (removed by the cache clearing, or by hand).
  std::erase_if(last_use_,
                [&](const auto& used) { return !scan.images.contains(used.first) && !writing_.contains(used.first); });
  return scan;
}

std::uint64_t ImageCache::evict_locked(Scan& scan, std::uint64_t total, std::uint64_t limit, std::string_view keep) {
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [id, entry] : scan.images) {
    if (id != keep && !writing_.contains(id)) order.emplace_back(entry.last_use, id);
  }
  // Pairs compare by last use, then by id, so equal times still give a fixed order.
  std::sort(order.begin(), order.end());
  for (const auto& [last_use, id] : order) {
    if (total <= limit) break;
    const Entry& entry = scan.images.at(id);
    // A file that cannot be removed still takes its room: it stays counted.
    if (!platform::current().remove_file(folder_ / (id + std::string(kImageSuffix))).ok()) continue;
    // Must come before the erase below, since `entry` refers into `scan.images`. The clamp keeps
    // the unsigned total from wrapping.
    total -= std::min(total, entry.size);
    last_use_.erase(id);
    scan.images.erase(id);
  }
  return total;
}

bool ImageCache::store(std::string_view id, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  // `size` is at most `max_bytes` from here on, so the subtraction passed to `evict_locked` cannot
  // wrap; a nonzero size also keeps this write's reservation visible in `writing_`.
  if (size == 0 || size > limits_.max_bytes || size > kImageBodyLimit) return false;
  (void)platform::current().create_dir_all(folder_);  // a failure shows in the probe or the write
  auto free = free_space_(folder_);
  // The margin is compared before it is subtracted, as the values are unsigned. With 70 MiB free
  // and a 64 MiB margin, a 6 MiB image is accepted and a 7 MiB one refused. Room that eviction
  // would free is not counted.
  if (!free.ok() || free.value() < limits_.min_free_bytes || free.value() - limits_.min_free_bytes < size) return false;

  const platform::Path path = path_of(id);
  const std::string name = path.filename().string();
  const std::string key = name.substr(0, name.size() - kImageSuffix.size());
  {
    // Held from the scan to the reservation, so that two stores at once cannot both claim the same
    // free room.
    std::lock_guard<std::mutex> lock(mutex_);
    Scan scan = scan_locked();
    std::uint64_t total = scan.other_bytes;
    for (const auto& [other, entry] : scan.images) {
      if (other != key) total += entry.size;  // the file being replaced gives its room back
    }
    // Writes in flight count in full here, since the scan leaves out their temporary files.
    for (const auto& [other, writing] : writing_) total += writing;
    // With a 256 MiB cap, a total of 250 and a 10 MiB image, eviction aims for 246 and so must
    // free at least 4. The sum is checked again because files that cannot be removed may leave the
    // total above that.
    if (evict_locked(scan, total, limits_.max_bytes - size, key) + size > limits_.max_bytes) return false;
    // Added rather than assigned: two threads may be storing the same image, and each one later
    // takes back only its own share.
    writing_[key] += size;
  }
  const bool written = write_atomic(path, bytes).ok();
  std::lock_guard<std::mutex> lock(mutex_);
  // Always found: this call's share is still in the entry, which is erased only when it reaches
  // zero.
  auto writing = writing_.find(key);
  writing->second -= size;
  if (writing->second == 0) {
    writing_.erase(writing);
    // A failed write (a full disk) leaves its part written; no other writer of this image
    // is using the temporary file now.
    if (!written) (void)platform::current().remove_file(path_with_suffix(path, ".tmp"));
  }
  if (written) last_use_[key] = next_use_locked();
  return written;
}

// `listed` runs with `mutex_` held, so it must not call back into this cache: the mutex is not
// recursive.
void ImageCache::prune(const std::function<bool(std::string_view id)>& listed) {
  std::lock_guard<std::mutex> lock(mutex_);
  Scan scan = scan_locked();
  std::uint64_t total = scan.other_bytes;
  for (auto it = scan.images.begin(); it != scan.images.end();) {
    // An image being written is kept without asking `listed`.
    const bool keep = writing_.contains(it->first) || listed(it->first);
    if (!keep && platform::current().remove_file(folder_ / (it->first + std::string(kImageSuffix))).ok()) {
      last_use_.erase(it->first);
      it = scan.images.erase(it);
      continue;
    }
    // Reached by kept images and by rejected ones whose file could not be removed, which still
    // take their room.
    total += it->second.size;
    ++it;
  }
  for (const auto& [id, writing] : writing_) total += writing;
  (void)evict_locked(scan, total, limits_.max_bytes, {});
}

// Not a pure query: the scan removes stale files on the way. Temporary files of this process's own
// writes are not in the result.
std::uint64_t ImageCache::size_on_disk() {
  std::lock_guard<std::mutex> lock(mutex_);
  Scan scan = scan_locked();
  std::uint64_t total = scan.other_bytes;
  for (const auto& [id, entry] : scan.images) total += entry.size;
  return total;
}

}  // namespace qm::images
