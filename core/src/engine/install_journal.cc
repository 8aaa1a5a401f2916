#include "engine/install_journal.h"

#include <utility>
#include <vector>

#include "engine/download.h"
#include "engine/install_records.h"
#include "ids/ids.h"

namespace qm {
namespace {

constexpr std::string_view kBakSuffix = ".bak";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr unsigned __int128 kStaleAfterNanos = 604800ull * kNanosPerSecond;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "<folder>/<game id>-<something>": a folder the job names for this game in `folder`.
bool is_job_folder(const Path& path, const Path& folder, std::string_view game_id) {
  const std::string name = path.filename().string();
  return paths_equal(path.parent_path(), folder) && name.size() > game_id.size() + 1 &&
         name.compare(0, game_id.size(), game_id) == 0 && name[game_id.size()] == '-' &&
         path_components(path).has_value();
}

// The library roots whose folders a journal of the game may name: the root library.json
// records the game under (when it is one of its roots) and the root in effect.
std::vector<Path> journal_roots(const LibraryState& library, const std::string& game_id, const Path& current_root) {
  std::vector<Path> roots{current_root};
  auto game = library.games.find(game_id);
  if (game != library.games.end()) {
    if (std::optional<Path> recorded = game_folder_root(game->second.install_dir, game_id, library.roots)) {
      roots.push_back(*recorded);
    }
  }
  return roots;
}

// The game a journal is about, when its three folders are exactly the ones the job or the
// uninstall names for it in one library root the game may be in: its Games folder, one entry
// of that root's trash and one of its staging. Journals come from disk: one naming any other
// folder (a hand-edited file, another user's folder that also ends in "Games/<id>") must not
// make the opening remove or move that folder.
struct JournalGame {
  std::string game_id;
  Path root;  // the library root its folders lie in
};

std::optional<JournalGame> journal_game(const InstallJournal& j, const LibraryState& library,
                                        const Path& current_root) {
  const std::string game_id = j.target.filename().string();
  if (!is_valid_slug(game_id)) return std::nullopt;
  const bool no_staging = j.stage == kJournalStageUninstall && j.staging.empty();
  for (const Path& root : journal_roots(library, game_id, current_root)) {
    if (paths_equal(j.target, join_name(games_dir(root), game_id)) &&
        is_job_folder(j.trash, trash_dir(root), game_id) &&
        (no_staging || is_job_folder(j.staging, staging_dir(root), game_id))) {
      return JournalGame{game_id, root};
    }
  }
  return std::nullopt;
}

// The library names `target` as the game's folder (with `release_id` when one is given).
bool library_names(const LibraryState& library, const std::string& game_id, const Path& target,
                   const std::optional<std::string>& release_id) {
  auto game = library.games.find(game_id);
  if (game == library.games.end() || !paths_equal(game->second.install_dir, target)) return false;
  return !release_id || game->second.release_id == *release_id;
}

// The installed-file record as the previous folder had it.
void restore_record(const Path& data_dir, const std::string& game_id, const std::optional<JsonValue>& previous) {
  const Path record = install_record_file(data_dir, game_id);
  if (previous) {
    (void)save_json(record, *previous);
  } else {
    (void)platform::current().remove_file(path_with_suffix(record, kBakSuffix));
    (void)platform::current().remove_file(record);
  }
}

// Puts the previous folder back from the trash; false when it is there and could not be.
bool put_back(const InstallJournal& j) {
  platform::Platform& os = platform::current();
  if (!exists_no_follow(j.trash)) return true;
  if (exists_no_follow(j.target) && !remove_tree(j.target).ok()) return false;
  if (!os.rename_noreplace(j.trash, j.target).ok()) return false;
  (void)os.sync_dir(j.target.parent_path());
  return true;
}

// Settles one game's journal; false when it must stay (with its trash).
bool settle(const Path& data_dir, const InstallJournal& j, const std::string& game_id, const LibraryState& library) {
  if (!j.staging.empty()) (void)remove_tree(j.staging);
  if (j.stage == kJournalStageRecorded) {
    (void)remove_tree(j.trash);
    return true;
  }
  if (j.stage == kJournalStageUninstall) {
    if (!library_names(library, game_id, j.target, std::nullopt)) {
      // Forgotten by the library: finish what the uninstall started.
      (void)remove_tree(j.trash);
      (void)platform::current().remove_file(install_record_file(data_dir, game_id));
      return true;
    }
    return exists_no_follow(j.target) || put_back(j);
  }
  if (j.stage != kJournalStageSwap) return true;

  // A journal from before the release was written down cannot tell the sides apart: the
  // previous folder comes back, as it always did.
  if (j.release_id && is_plain_dir(j.target) && library_names(library, game_id, j.target, j.release_id)) {
    // library.json was saved: the new version won; the journal had not said so yet.
    (void)remove_tree(j.trash);
    return true;
  }
  if (exists_no_follow(j.trash)) {
    if (!put_back(j)) return false;
  } else if (j.release_id && !library_names(library, game_id, j.target, std::nullopt) && exists_no_follow(j.target)) {
    // A first install cut short after its folder took its place: no library record names it.
    if (!remove_tree(j.target).ok()) return false;
  }
  if (j.previous_record) restore_record(data_dir, game_id, *j.previous_record);
  return true;
}

std::optional<InstallJournal> read_journal(const Path& file) {
  LoadOutcome<JsonValue> read = read_state_file(file);
  if (!read.is_loaded()) return std::nullopt;
  return install_journal_from_json(read.value());
}

}  // namespace

JsonValue swap_record(const InstallJournal& journal) {
  JsonValue value = json_object({{"stage", JsonValue::string(journal.stage)},
                                 {"target", JsonValue::string(path_text(journal.target))},
                                 {"trash", JsonValue::string(path_text(journal.trash))},
                                 {"staging", JsonValue::string(path_text(journal.staging))}});
  if (journal.release_id) value.push_member("release_id", JsonValue::string(*journal.release_id));
  if (journal.previous_record) {
    value.push_member("previous_record", journal.previous_record->value_or(JsonValue::null()));
  }
  return value;
}

std::optional<InstallJournal> install_journal_from_json(const JsonValue& value) {
  auto stage = json_get_str(value, "stage");
  auto target = json_get_str(value, "target");
  auto trash = json_get_str(value, "trash");
  auto staging = json_get_str(value, "staging");
  if (!stage || !target || !trash || !staging) return std::nullopt;
  InstallJournal j{std::string(*stage),
                   Path(std::string(*target)),
                   Path(std::string(*trash)),
                   Path(std::string(*staging)),
                   json_get_opt_string(value, "release_id"),
                   std::nullopt};
  if (const JsonValue* previous = json_get(value, "previous_record")) {
    if (previous->is_null()) {
      j.previous_record.emplace(std::nullopt);
    } else if (previous->is_object()) {
      j.previous_record.emplace(*previous);
    }
  }
  return j;
}

IoStatus remove_install_journal(const Path& journal) {
  platform::Platform& os = platform::current();
  for (const Path& file : {path_with_suffix(journal, kBakSuffix), journal}) {
    IoStatus removed = os.remove_file(file);
    if (!removed.ok() && removed.error().kind != IoErrorKind::NotFound) return removed;
  }
  return IoStatus::success();
}

std::optional<Path> install_journal_root(const Path& journal, const LibraryState& library, const Path& current_root) {
  std::optional<InstallJournal> read = read_journal(journal);
  if (!read) read = read_journal(path_with_suffix(journal, kBakSuffix));
  if (!read) return std::nullopt;
  std::optional<JournalGame> game = journal_game(*read, library, current_root);
  if (!game) return std::nullopt;
  return game->root;
}

JournalSettling settle_install_journal(const Path& data_dir, const Path& journal, const LibraryState& library,
                                       const Path& current_root, const LibraryRootLocks* held) {
  std::optional<InstallJournal> read = read_journal(journal);
  if (!read) read = read_journal(path_with_suffix(journal, kBakSuffix));
  std::optional<JournalGame> game = read ? journal_game(*read, library, current_root) : std::nullopt;
  if (game) {
    // A library that is not in place (its drive not connected) cannot be settled: every
    // folder the journal names is out of reach, and acting on their absence would undo the
    // record of what is on that drive. Nor can a library another launcher holds: its folders
    // are that launcher's to settle. The journal waits, and so does the trash it names.
    const bool reachable = library_root_in_place(game->root, data_dir) && (held == nullptr || held->holds(game->root));
    if (!reachable) return {JournalFate::Waits, path_text(read->trash)};
    if (!settle(data_dir, *read, game->game_id, library)) return {JournalFate::Kept, path_text(read->trash)};
  }
  // Settled, or not a journal this library's jobs could have written (unreadable, or naming
  // other folders): it goes, and no folder is touched for it.
  (void)remove_install_journal(journal);
  return {JournalFate::Settled, {}};
}

std::set<std::string> replay_install_journals(const Path& data_dir, const LibraryState& library,
                                              const Path& current_root, const LibraryRootLocks* held) {
  std::set<std::string> keep;
  const Path folder = journal_dir(data_dir);
  auto names = platform::current().list_dir(folder);
  if (!names.ok()) return keep;

  // One journal per main file name: the main file and its ".bak" copy.
  std::set<std::string> mains;
  for (const std::string& name : names.value()) {
    mains.insert(ends_with(name, kBakSuffix) ? name.substr(0, name.size() - kBakSuffix.size()) : name);
  }
  for (const std::string& main : mains) {
    JournalSettling settled = settle_install_journal(data_dir, join_name(folder, main), library, current_root, held);
    if (settled.fate != JournalFate::Settled) keep.insert(settled.trash);
  }
  (void)platform::current().sync_dir(folder);
  return keep;
}

std::string job_folder_name(std::string_view game_id, const Path& data_dir) {
  std::string name = std::string(game_id) + "-" + unique_temp_name();
  if (std::string owner = data_folder_owner(data_dir); !owner.empty()) name += "@" + owner;
  return name;
}

void clean_staging_and_trash(const Path& root, const std::set<std::string>& keep, std::string_view owner) {
  for (const Path& folder : {staging_dir(root), trash_dir(root)}) {
    auto names = platform::current().list_dir(folder);
    if (!names.ok()) continue;
    for (const std::string& name : names.value()) {
      const Path entry = join_name(folder, name);
      if (keep.contains(path_text(entry))) continue;
      // Another launcher's: its journal may need it to bring a game back after a crash.
      if (std::size_t at = name.rfind('@'); at != std::string::npos && name.substr(at + 1) != owner) continue;
      (void)remove_tree(entry);
    }
  }
}

void delete_stale_downloads(const Path& root, const std::set<std::string>& needed, unsigned __int128 now) {
  const Path folder = downloads_dir(root);
  auto names = platform::current().list_dir(folder);
  if (!names.ok()) return;
  for (const std::string& name : names.value()) {
    const std::string release_id = name.substr(0, name.find('.'));
    if (needed.contains(release_id)) continue;
    const Path entry = join_name(folder, name);
    auto info = platform::current().symlink_metadata(entry);
    if (!info.ok() || info.value().modified_unix_nanos < 0) continue;
    const auto modified = static_cast<unsigned __int128>(info.value().modified_unix_nanos);
    if (now < modified || now - modified <= kStaleAfterNanos) continue;
    (void)platform::current().remove_file(entry);
  }
}

}  // namespace qm
