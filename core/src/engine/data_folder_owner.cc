#include "engine/data_folder_owner.h"

#include <optional>

#include "digest/digest.h"
#include "ids/ids.h"
#include "json/json.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qm {
namespace {

constexpr std::size_t kOwnerDigits = 16;

struct Place {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct OwnerRecord {
  std::string owner;
  Place place;
};

std::optional<Place> place_of(const Path& data_dir) {
  auto info = platform::current().metadata(data_dir);
  if (!info.ok()) return std::nullopt;
  return Place{path_text(data_dir), info.value().device, info.value().inode};
}

bool is_owner_text(std::string_view text) {
  if (text.size() != kOwnerDigits) return false;
  for (char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

std::optional<OwnerRecord> read_owner_record(const Path& file) {
  LoadOutcome<JsonValue> loaded = read_state_file(file);
  if (!loaded.is_loaded()) return std::nullopt;
  const JsonValue& value = loaded.value();
  std::optional<std::string_view> owner = json_get_str(value, "owner");
  std::optional<std::string_view> folder = json_get_str(value, "folder");
  const JsonValue* device = json_get(value, "device");
  const JsonValue* inode = json_get(value, "inode");
  if (!owner || !is_owner_text(*owner) || !folder || device == nullptr || !device->is_unsigned() || inode == nullptr ||
      !inode->is_unsigned()) {
    return std::nullopt;
  }
  return OwnerRecord{std::string(*owner), Place{std::string(*folder), device->as_unsigned(), inode->as_unsigned()}};
}

std::string record_text(const OwnerRecord& record) {
  JsonValue value = JsonValue::object();
  value.push_member("owner", JsonValue::string(record.owner));
  value.push_member("folder", JsonValue::string(record.place.path));
  value.push_member("device", JsonValue::unsigned_int(record.place.device));
  value.push_member("inode", JsonValue::unsigned_int(record.place.inode));
  return json_to_string(value, true) + "\n";
}

// The owner an older version put in its names: a digest of the folder's path and identity.
std::string first_owner(const Place& place) {
  const std::string identity = place.path + "\n" + std::to_string(place.device) + ":" + std::to_string(place.inode);
  return hex_lower(sha256(identity)).substr(0, kOwnerDigits);
}

// An owner no other data folder has: the path and a name unique to this moment and process.
std::string new_owner(const Place& place) {
  return hex_lower(sha256(place.path + "\n" + unique_temp_name())).substr(0, kOwnerDigits);
}

// Writes the record where none is; another call's record, made first, wins and is returned.
std::optional<OwnerRecord> create_record(const Path& data_dir, const OwnerRecord& record) {
  platform::Platform& os = platform::current();
  const Path file = data_folder_owner_file(data_dir);
  const Path fresh = path_with_suffix(file, "." + unique_temp_name());
  if (!write_atomic(fresh, record_text(record)).ok()) {
    (void)os.remove_file(fresh);
    return std::nullopt;
  }
  IoStatus placed = os.rename_noreplace(fresh, file);
  if (!placed.ok()) {
    (void)os.remove_file(fresh);
    if (placed.error().kind == IoErrorKind::AlreadyExists) return read_owner_record(file);
    return std::nullopt;
  }
  (void)os.sync_dir(config_dir(data_dir));
  return record;
}

// A record whose place is not this folder's: this folder moved (renamed, restored from a
// backup, its disk renumbered) or it is a copy. It is a copy when the recorded place still
// holds the same folder with the same owner.
bool is_copy_of_a_folder_still_there(const OwnerRecord& record, const Place& here) {
  if (record.place.path == here.path) return false;
  if (record.place.device == here.device && record.place.inode == here.inode) return false;
  std::optional<Place> there = place_of(Path(record.place.path));
  if (!there || there->device != record.place.device || there->inode != record.place.inode) return false;
  std::optional<OwnerRecord> theirs = read_owner_record(data_folder_owner_file(Path(record.place.path)));
  return theirs && theirs->owner == record.owner;
}

}  // namespace

Path data_folder_owner_file(const Path& data_dir) { return config_dir(data_dir) / "owner.json"; }

std::string open_data_folder_owner(const Path& data_dir) {
  const std::optional<Place> here = place_of(data_dir);
  const Path file = data_folder_owner_file(data_dir);
  std::optional<OwnerRecord> record = read_owner_record(file);
  if (!here) return record ? record->owner : std::string();
  if (!record) {
    // None yet, or unreadable: the older version's owner, so that its leftovers stay ours.
    const OwnerRecord made{first_owner(*here), *here};
    if (LoadOutcome<JsonValue> existing = read_state_file(file); existing.is_missing()) {
      std::optional<OwnerRecord> created = create_record(data_dir, made);
      return created ? created->owner : std::string();
    }
    return write_atomic(file, record_text(made)).ok() ? made.owner : std::string();
  }
  if (record->place.path == here->path && record->place.device == here->device && record->place.inode == here->inode) {
    return record->owner;
  }
  if (is_copy_of_a_folder_still_there(*record, *here)) {
    // Unless recorded, the jobs would still name their folders with the original's owner:
    // then no owned entry is cleaned at all rather than the original's.
    const OwnerRecord own{new_owner(*here), *here};
    return write_atomic(file, record_text(own)).ok() ? own.owner : std::string();
  }
  // The same folder elsewhere: its place now, so that a later copy is told from it. Not
  // recorded, the next start only looks again.
  (void)write_atomic(file, record_text(OwnerRecord{record->owner, *here}));
  return record->owner;
}

std::string data_folder_owner(const Path& data_dir) {
  if (std::optional<OwnerRecord> record = read_owner_record(data_folder_owner_file(data_dir))) return record->owner;
  const std::optional<Place> here = place_of(data_dir);
  if (!here) return {};
  std::optional<OwnerRecord> created = create_record(data_dir, OwnerRecord{first_owner(*here), *here});
  return created ? created->owner : std::string();
}

}  // namespace qm
