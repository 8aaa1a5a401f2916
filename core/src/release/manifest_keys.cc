#include "release/manifest_keys.h"

#include <algorithm>
#include <variant>

#include "json/json.h"
#include "release/base64.h"
#include "release/manifest_fields.h"

namespace qm {

ReleaseKeySet parse_release_keys(std::string_view key_list_text) {
  JsonParseResult parsed = parse_json(key_list_text);
  const JsonValue* root = std::get_if<JsonValue>(&parsed);
  if (root == nullptr || !root->is_array()) return {};

  // A list that is wrong in its structure is not trusted at all: half of a damaged list
  // could drop a revocation that the rest relied on.
  ReleaseKeySet set;
  for (const JsonValue& entry : root->as_array()) {
    std::optional<std::string_view> key_id = json_get_str(entry, "key_id");
    if (!key_id) return {};

    const JsonValue* revoked = json_get(entry, "revoked");
    if (revoked != nullptr && revoked->is_bool() && revoked->as_bool()) {
      set.revoked.emplace_back(*key_id);
      continue;
    }

    std::optional<std::string_view> public_key = json_get_str(entry, "public_key");
    if (!public_key) return {};
    std::optional<std::vector<std::uint8_t>> bytes = base64_decode(*public_key);
    if (!bytes || bytes->size() != kEd25519PublicKeyBytes || !is_valid_key_id(*key_id)) continue;

    ReleaseKey key;
    key.key_id = std::string(*key_id);
    std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
    set.keys.push_back(std::move(key));
  }
  return set;
}

}  // namespace qm
