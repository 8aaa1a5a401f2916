/*
 * Turns one game's release JSON into two records at once: a short summary for the page and a
 * fuller record, with the manifest and its signature, for the engine. The members are located
 * together, then read in a fixed order, and the first required one that is missing or malformed
 * ends the parse with nothing, so no half-filled pair is returned. A missing unpacked size, date
 * or notes does not drop the release. Revoked revisions are read by a separate function, whatever
 * becomes of the release.
 */
#include "catalog/catalog_release.h"

#include <array>
#include <string>
#include <utility>

#include "ids/ids.h"

namespace qm {

namespace {

// The members of a release, in the order they are checked.
enum ReleaseMember : std::size_t {
  kReleaseId,
  kReleaseVersion,
  kReleaseRevision,
  kReleaseSize,
  kReleaseUnpackedSize,
  kReleaseDownloadUrl,
  kReleaseManifest,
  kReleaseSignature,
  kReleaseKeyId,
  kReleasePublishedAt,
  kReleaseNotes,
  kReleaseMemberCount
};
// Must stay in step with ReleaseMember: a member's span is fetched by the index of its key here,
// so swapping two entries would read one field as another.
constexpr std::array<std::string_view, kReleaseMemberCount> kReleaseKeys = {
    "id",       "version",   "revision", "size",         "unpacked_size", "download_url",
    "manifest", "signature", "key_id",   "published_at", "notes"};

}  // namespace

std::optional<ParsedRelease> parse_release(std::string_view game_id, const MediaUrlRule& allowed, JsonSpan value) {
  if (!value.is_object()) return std::nullopt;
  std::array<JsonSpan, kReleaseMemberCount> r;
  json_find_members(value, kReleaseKeys, r);

  // Checked in this order; the first failure drops the release.
  std::optional<std::string> id = r[kReleaseId].string_copy();
  if (!id || !is_valid_release_id(*id)) return std::nullopt;
  std::optional<std::string> version = r[kReleaseVersion].string_copy();
  if (!version || !is_valid_version(*version)) return std::nullopt;
  std::optional<std::uint64_t> revision = r[kReleaseRevision].unsigned_value();
  // Zero is refused here but not for the size below: a revision of 0 drops the release, a size of
  // 0 passes.
  if (!revision || *revision == 0) return std::nullopt;
  std::optional<std::uint64_t> size = r[kReleaseSize].unsigned_value();
  if (!size) return std::nullopt;
  const std::uint64_t unpacked_size = r[kReleaseUnpackedSize].unsigned_value().value_or(0);
  std::optional<std::string> download_url = r[kReleaseDownloadUrl].string_copy();
  // Without a rule no address passes, so the release is dropped rather than taken unchecked.
  if (!download_url || !allowed || !allowed(*download_url)) return std::nullopt;
  std::optional<std::string> manifest = r[kReleaseManifest].string_copy();
  if (!manifest) return std::nullopt;
  std::optional<std::string> signature = r[kReleaseSignature].string_copy();
  if (!signature) return std::nullopt;
  std::optional<std::string> key_id = r[kReleaseKeyId].string_copy();
  if (!key_id) return std::nullopt;

  ParsedRelease parsed;
  // The summary copies the strings first because the full record below moves them out; the two
  // blocks cannot be swapped.
  parsed.summary.id = *id;
  parsed.summary.version = *version;
  parsed.summary.revision = *revision;
  parsed.summary.size = *size;
  parsed.summary.unpacked_size = unpacked_size;
  parsed.summary.published_at = r[kReleasePublishedAt].string_copy().value_or("");
  parsed.summary.notes = parse_localized_text(r[kReleaseNotes]);

  CatalogRelease& full = parsed.release;
  full.game_id = std::string(game_id);
  full.release_id = std::move(*id);
  full.version = std::move(*version);
  full.download_url = std::move(*download_url);
  full.manifest = std::move(*manifest);
  full.signature = std::move(*signature);
  full.key_id = std::move(*key_id);
  full.revision = *revision;
  full.size = *size;
  full.unpacked_size = unpacked_size;
  return parsed;
}

std::vector<std::uint64_t> parse_revoked_revisions(JsonSpan value) { return json_span_u64_list(value); }

}  // namespace qm
