// Loaders of the three state files. A loader never fails: it reports the file as loaded,
// missing or invalid, and the engine's opening chooses between the file, its ".bak" copy and
// the defaults. Within library.json a single bad entry makes the whole file invalid, so that a
// half-understood library is never taken for the whole one; within tasks.json a bad task is
// only skipped, since a lost task can be started again.
#include <memory>
#include <string>

#include "ids/ids.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qm {

namespace {

// Reads at most `limit` + 1 bytes, so a file that grew after its size was checked is still
// refused without being read whole.
std::optional<std::string> read_capped(const Path& path, std::uint64_t expected, std::uint64_t limit) {
  // The size check above followed links; so does the read (a state file may be a user's link).
  auto opened = platform::current().open_for_read_following(path);
  if (!opened.ok()) return std::nullopt;
  std::unique_ptr<platform::ReadableFile> file = std::move(opened).value();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(expected));
  char buffer[64 * 1024];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got.ok()) return std::nullopt;
    if (got.value() == 0) break;
    bytes.append(buffer, got.value());
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (text == a) return true;
  return false;
}

const JsonValue* member_of_kind(const JsonValue& value, std::string_view key, JsonValue::Kind kind) {
  const JsonValue* m = json_get(value, key);
  return m != nullptr && m->kind() == kind ? m : nullptr;
}

// Required members: the caller gives up on the record when one is missing or of another kind.
bool read_string(const JsonValue& value, std::string_view key, std::string& out) {
  auto s = json_get_str(value, key);
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool read_u64(const JsonValue& value, std::string_view key, std::uint64_t& out) {
  const JsonValue* m = member_of_kind(value, key, JsonValue::Kind::Unsigned);
  if (m == nullptr) return false;
  out = m->as_unsigned();
  return true;
}

bool read_slug(const JsonValue& value, std::string_view key, std::string& out) {
  return read_string(value, key, out) && is_valid_slug(out);
}

// Optional members fall back to their default when missing or of another kind.
std::uint64_t optional_u64(const JsonValue& value, std::string_view key) {
  std::uint64_t v = 0;
  return read_u64(value, key, v) ? v : 0;
}

std::optional<InstalledGame> game_from_json(const JsonValue& v) {
  InstalledGame g;
  std::string install_dir;
  if (!read_slug(v, "game_id", g.game_id) || !read_string(v, "release_id", g.release_id) ||
      !read_string(v, "version", g.version) || !read_u64(v, "revision", g.revision) ||
      !read_string(v, "install_dir", install_dir) || !read_string(v, "installed_at", g.installed_at) ||
      !read_string(v, "manifest", g.manifest) || !read_string(v, "signature", g.signature) ||
      !read_string(v, "key_id", g.key_id)) {
    return std::nullopt;
  }
  g.install_dir = Path(std::move(install_dir));
  g.size_bytes = optional_u64(v, "size_bytes");
  g.last_played_at = json_get_opt_string(v, "last_played_at");
  g.archive_sha256 = json_get_opt_string(v, "archive_sha256").value_or(std::string());
  return g;
}

std::optional<GameSecurity> security_from_json(const JsonValue& v) {
  GameSecurity s;
  if (!read_slug(v, "game_id", s.game_id) || !read_u64(v, "max_revision", s.max_revision)) {
    return std::nullopt;
  }
  s.max_revision_sha256 = json_get_opt_string(v, "max_revision_sha256").value_or(std::string());
  if (const JsonValue* revoked = member_of_kind(v, "revoked", JsonValue::Kind::Array)) {
    s.revoked = json_u64_list(revoked->as_array());
  }
  return s;
}

template <typename T, typename Convert>
LoadOutcome<T> load_with(const Path& path, Convert convert) {
  LoadOutcome<JsonValue> read = read_state_file(path);
  if (read.is_missing()) return LoadOutcome<T>::missing();
  if (!read.is_loaded()) return LoadOutcome<T>::invalid();
  std::optional<T> value = convert(read.value());
  if (!value) return LoadOutcome<T>::invalid();
  return LoadOutcome<T>::loaded(std::move(*value));
}

}  // namespace

LoadOutcome<JsonValue> read_state_file(const Path& path) {
  auto info = platform::current().metadata(path);
  if (!info.ok()) {
    return info.error().kind == IoErrorKind::NotFound ? LoadOutcome<JsonValue>::missing()
                                                      : LoadOutcome<JsonValue>::invalid();
  }
  // Regular files only: a folder cannot be read, and a FIFO or device would block or never end.
  if (info->type != platform::FileType::File) return LoadOutcome<JsonValue>::invalid();
  if (info->size > kMaxStateFileBytes) return LoadOutcome<JsonValue>::invalid();

  std::optional<std::string> bytes = read_capped(path, info->size, kMaxStateFileBytes);
  if (!bytes) return LoadOutcome<JsonValue>::invalid();
  JsonParseResult parsed = parse_json_bytes(*bytes);
  if (auto* value = std::get_if<JsonValue>(&parsed)) {
    return LoadOutcome<JsonValue>::loaded(std::move(*value));
  }
  return LoadOutcome<JsonValue>::invalid();
}

std::optional<Settings> settings_from_json(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  Settings s;
  const JsonValue* auto_update = member_of_kind(v, "auto_update_games", JsonValue::Kind::Bool);
  const JsonValue* minimize = member_of_kind(v, "minimize_on_launch", JsonValue::Kind::Bool);
  if (!read_string(v, "language", s.language) || !is_one_of(s.language, {"fr", "en", "system"}) ||
      auto_update == nullptr || minimize == nullptr) {
    return std::nullopt;
  }
  s.auto_update_games = auto_update->as_bool();
  s.minimize_on_launch = minimize->as_bool();
  // Kept as written, an empty text included; any other kind means no folder chosen.
  if (auto dir = json_get_str(v, "library_dir")) s.library_dir = Path(std::string(*dir));
  return s;
}

std::optional<LibraryState> library_from_json(const JsonValue& v) {
  const JsonValue* games = member_of_kind(v, "games", JsonValue::Kind::Array);
  const JsonValue* security = member_of_kind(v, "security", JsonValue::Kind::Array);
  if (games == nullptr || security == nullptr) return std::nullopt;

  LibraryState library;
  for (const JsonValue& element : games->as_array()) {
    std::optional<InstalledGame> game = game_from_json(element);
    if (!game) return std::nullopt;
    std::string id = game->game_id;
    library.games.insert_or_assign(std::move(id), std::move(*game));  // a later entry wins
  }
  for (const JsonValue& element : security->as_array()) {
    std::optional<GameSecurity> record = security_from_json(element);
    if (!record) return std::nullopt;
    std::string id = record->game_id;
    library.security.insert_or_assign(std::move(id), std::move(*record));
  }
  if (const JsonValue* roots = member_of_kind(v, "roots", JsonValue::Kind::Array)) {
    for (const JsonValue& root : roots->as_array()) {
      if (root.is_string()) library.roots.emplace_back(root.as_string());
    }
  }
  // "format" is written for readers to come; this one accepts whatever it says.
  return library;
}

std::optional<Task> task_from_json(const JsonValue& v) {
  Task t;
  if (!read_slug(v, "game_id", t.game_id) || !read_string(v, "release_id", t.release_id) ||
      !read_string(v, "version", t.version) || !read_string(v, "phase", t.phase) ||
      !read_string(v, "created_at", t.created_at) || !read_string(v, "updated_at", t.updated_at) ||
      !read_string(v, "kind", t.kind) || !is_one_of(t.kind, {"install", "update", "repair"})) {
    return std::nullopt;
  }
  t.bytes_done = optional_u64(v, "bytes_done");
  t.bytes_total = optional_u64(v, "bytes_total");
  if (const JsonValue* error = json_get(v, "error")) t.error = core_error_from_json(*error);
  if (const JsonValue* is_auto = member_of_kind(v, "auto", JsonValue::Kind::Bool)) {
    t.is_auto = is_auto->as_bool();
  }
  return t;
}

std::optional<std::vector<Task>> tasks_from_json(const JsonValue& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Task> tasks;
  for (const JsonValue& element : v.as_array()) {
    if (std::optional<Task> task = task_from_json(element)) tasks.push_back(std::move(*task));
  }
  return tasks;
}

LoadOutcome<Settings> load_settings(const Path& path) { return load_with<Settings>(path, settings_from_json); }

LoadOutcome<LibraryState> load_library(const Path& path) { return load_with<LibraryState>(path, library_from_json); }

LoadOutcome<std::vector<Task>> load_tasks(const Path& path) {
  return load_with<std::vector<Task>>(path, tasks_from_json);
}

}  // namespace qm
