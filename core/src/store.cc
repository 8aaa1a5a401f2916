// Writers of the three state files and the task-list save.
#include "store.h"

#include <string>

#include "log.h"

namespace qm {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or, when it is ill-formed, the negated length
// of its maximal subpart (at least 1), so the caller replaces exactly that subpart.
int utf8_sequence_length(std::string_view s, std::size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers; every
  // range test below relies on this cast.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte without a lead, 0xC0, 0xC1 and 0xF5 to 0xFF end here, each refused as a
    // single byte.
    return -1;
  }
  int taken = 1;
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + 1 + static_cast<std::size_t>(k);
    // The text ends inside a sequence: a final E2 82 gives -2, so both bytes become one
    // replacement character.
    if (at >= s.size()) return -taken;
    const unsigned char c = byte(at);
    // Only the second byte has a range that depends on the lead; later ones are always 0x80 to
    // 0xBF. E0 80 80 therefore fails at its second byte and gives -1, and the two bytes left over
    // are then refused one by one, which makes three replacements.
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // The byte that fails is not counted, so the caller looks at it again as a possible start: in
    // E2 41 only E2 is replaced and the "A" survives.
    if (c < min || c > max) return -taken;
    ++taken;
  }
  return taken;
}

// Paths go through path_text because their bytes need not be UTF-8, while JSON text must be.
JsonValue path_json(const Path& path) { return JsonValue::string(path_text(path)); }

// The order of the members here is their order in the file. A game that was never launched gets an
// explicit null for "last_played_at" instead of losing the member.
JsonValue game_to_json(const InstalledGame& g) {
  return json_object({
      {"game_id", json_string(g.game_id)},
      {"release_id", json_string(g.release_id)},
      {"version", json_string(g.version)},
      {"revision", JsonValue::unsigned_int(g.revision)},
      {"install_dir", path_json(g.install_dir)},
      {"size_bytes", JsonValue::unsigned_int(g.size_bytes)},
      {"installed_at", json_string(g.installed_at)},
      {"last_played_at", g.last_played_at ? json_string(*g.last_played_at) : JsonValue::null()},
      {"manifest", json_string(g.manifest)},
      {"signature", json_string(g.signature)},
      {"key_id", json_string(g.key_id)},
      {"archive_sha256", json_string(g.archive_sha256)},
  });
}

JsonValue security_to_json(const GameSecurity& s) {
  JsonValue revoked = JsonValue::array();
  // Revisions keep the order of the vector, and repeated ones are written again; no revoked
  // revision gives an empty array.
  for (std::uint64_t r : s.revoked) revoked.push_element(JsonValue::unsigned_int(r));
  return json_object({
      {"game_id", json_string(s.game_id)},
      {"max_revision", JsonValue::unsigned_int(s.max_revision)},
      {"max_revision_sha256", json_string(s.max_revision_sha256)},
      {"revoked", std::move(revoked)},
  });
}

}  // namespace

// Copies well-formed sequences unchanged and puts one U+FFFD in place of each ill-formed part: the
// bytes 61 FF 62 become "a", U+FFFD, "b". The change cannot be undone, and two different paths may
// give the same text, so a result holding U+FFFD must not be used to find the folder again.
std::string path_text(const Path& path) {
  const std::string& s = path.native();
  std::string out;
  // Only a starting size: a single bad byte grows to three, so the text can end up longer than the
  // path.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The length is never 0, whichever its sign, so each turn moves `i` forward and the loop ends.
    const int n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// These four only join names; no folder is created and the disk is not consulted.
Path config_dir(const Path& data_dir) { return data_dir / "Config"; }
Path settings_file(const Path& data_dir) { return config_dir(data_dir) / "settings.json"; }
Path library_file(const Path& data_dir) { return config_dir(data_dir) / "library.json"; }
Path tasks_file(const Path& data_dir) { return config_dir(data_dir) / "tasks.json"; }

// "library_dir" holds the folder as the user chose it, without the library's sub-folder. An empty
// path that is set is written as an empty text, which stays distinct from the null of no choice.
JsonValue settings_to_json(const Settings& settings) {
  return json_object({
      {"language", json_string(settings.language)},
      {"auto_update_games", JsonValue::boolean(settings.auto_update_games)},
      {"minimize_on_launch", JsonValue::boolean(settings.minimize_on_launch)},
      {"library_dir", settings.library_dir ? path_json(*settings.library_dir) : JsonValue::null()},
  });
}

JsonValue library_to_json(const LibraryState& library) {
  // The maps iterate in game-id byte order, which is the order of the file.
  JsonValue games = JsonValue::array();
  // The map key is not written; the file carries the record's own game_id, so the two must agree
  // for a game to keep its key.
  for (const auto& [id, game] : library.games) games.push_element(game_to_json(game));
  JsonValue security = JsonValue::array();
  for (const auto& [id, record] : library.security) security.push_element(security_to_json(record));
  JsonValue roots = JsonValue::array();
  // Roots stay in the order they were added, unlike the two sorted lists above.
  for (const Path& root : library.roots) roots.push_element(path_json(root));
  return json_object({
      {"format", JsonValue::unsigned_int(1)},
      {"games", std::move(games)},
      {"security", std::move(security)},
      {"roots", std::move(roots)},
  });
}

// `is_auto` is stored under "auto", and a task without a failure writes null for "error". `kind`
// and `phase` go out as they are, with no check here.
JsonValue task_to_json(const Task& task) {
  return json_object({
      {"game_id", json_string(task.game_id)},
      {"release_id", json_string(task.release_id)},
      {"version", json_string(task.version)},
      {"kind", json_string(task.kind)},
      {"phase", json_string(task.phase)},
      {"bytes_done", JsonValue::unsigned_int(task.bytes_done)},
      {"bytes_total", JsonValue::unsigned_int(task.bytes_total)},
      {"error", task.error ? core_error_to_json(*task.error) : JsonValue::null()},
      {"created_at", json_string(task.created_at)},
      {"updated_at", json_string(task.updated_at)},
      {"auto", JsonValue::boolean(task.is_auto)},
  });
}

// Keeps the order of the vector; an empty list gives an empty array, which still replaces the
// tasks saved before.
JsonValue tasks_to_json(const std::vector<Task>& tasks) {
  JsonValue list = JsonValue::array();
  for (const Task& task : tasks) list.push_element(task_to_json(task));
  return list;
}

// Writes the whole list at each call, so a task removed from the vector also leaves the file. The
// caller gets no sign of a failure beyond the log line.
void save_tasks(const Path& data_dir, const std::vector<Task>& tasks) {
  Status<CoreError> saved = save_json(tasks_file(data_dir), tasks_to_json(tasks));
  if (!saved.ok()) {
    log::warn(log::kEngine, "file des tâches non enregistrée : " + core_error_display(saved.error()));
  }
}

}  // namespace qm
