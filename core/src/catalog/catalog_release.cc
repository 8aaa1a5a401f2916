#include "catalog/catalog_release.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ids/ids.h"

namespace qm {

namespace {

std::optional<std::uint64_t> unsigned_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = json_get(object, key);
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

}  // namespace

std::optional<ParsedRelease> parse_release(std::string_view game_id, const MediaUrlRule& allowed,
                                           const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const JsonValue& r = *value;

  // Checked in this order; the first failure drops the release.
  std::optional<std::string_view> id = json_get_str(r, "id");
  if (!id || !is_valid_release_id(*id)) return std::nullopt;
  std::optional<std::string_view> version = json_get_str(r, "version");
  if (!version || !is_valid_version(*version)) return std::nullopt;
  std::optional<std::uint64_t> revision = unsigned_member(r, "revision");
  if (!revision || *revision == 0) return std::nullopt;
  std::optional<std::uint64_t> size = unsigned_member(r, "size");
  if (!size) return std::nullopt;
  const std::uint64_t unpacked_size = unsigned_member(r, "unpacked_size").value_or(0);
  std::optional<std::string_view> download_url = json_get_str(r, "download_url");
  if (!download_url || !allowed || !allowed(*download_url)) return std::nullopt;
  std::optional<std::string_view> manifest = json_get_str(r, "manifest");
  if (!manifest) return std::nullopt;
  std::optional<std::string_view> signature = json_get_str(r, "signature");
  if (!signature) return std::nullopt;
  std::optional<std::string_view> key_id = json_get_str(r, "key_id");
  if (!key_id) return std::nullopt;

  ParsedRelease parsed;
  parsed.summary.id = std::string(*id);
  parsed.summary.version = std::string(*version);
  parsed.summary.revision = *revision;
  parsed.summary.size = *size;
  parsed.summary.unpacked_size = unpacked_size;
  parsed.summary.published_at = std::string(json_get_str(r, "published_at").value_or(""));
  parsed.summary.notes = parse_localized_text(json_get(r, "notes"));

  CatalogRelease& full = parsed.release;
  full.game_id = std::string(game_id);
  full.release_id = std::string(*id);
  full.version = std::string(*version);
  full.download_url = std::string(*download_url);
  full.manifest = std::string(*manifest);
  full.signature = std::string(*signature);
  full.key_id = std::string(*key_id);
  full.revision = *revision;
  full.size = *size;
  full.unpacked_size = unpacked_size;
  return parsed;
}

std::vector<std::uint64_t> parse_revoked_revisions(const JsonValue* value) {
  if (value == nullptr || !value->is_array()) return {};
  return json_u64_list(value->as_array());
}

}  // namespace qm
