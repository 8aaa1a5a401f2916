// The library move's journal: what a crash in the middle of moving one game leaves to undo or
// to finish.
//
// Moving a game changes two things that cannot change together: where its folder is and
// where library.json says it is. So before the first file operation on a game, the move
// writes "<data>/Config/library-move.json" (atomically, flushed), naming the game, its
// folder before the move ("from"), its target "<new root>/Games/<game id>" ("to"), the
// temporary copy used across volumes ("<target>.copie-<unique>") and whether that copy was
// started. Once the game's folder and library.json agree again the journal is deleted.
//
// Settling a journal looks only at the disk and at the folder the library records for the
// game, and is safe to repeat after a crash at any point of it:
//   - the copy, still being made or checked, is never the game: it is removed;
//   - recorded at the target: the game moved; the old folder of a copy-move is removed;
//   - recorded at the old folder: the move is undone; a renamed folder is renamed back, a
//     copy that had already taken the target's name is removed (the old folder was still
//     whole: it is removed only once the target is recorded).
// A journal is trusted only for the folders a move of this library makes: "from" and "to"
// must be "<root>/Games/<game id>" of two different roots that library.json records (a move
// saves its new root there before the first game's journal) or of the library in effect, the
// copy must lie beside "to", and a game that library.json names must be recorded at "from" or
// at "to". Any other journal (a hand-edited file naming some other folder) is deleted without
// touching any folder.
#pragma once

#include <optional>
#include <string>

#include "engine/root_locks.h"
#include "fsutil/fsutil.h"
#include "json/json.h"
#include "store/store.h"

namespace qm {

struct MoveJournal {
  std::string game_id;
  Path from;             // the install folder before the move
  Path to;               // <new root>/Games/<game id>
  Path copy;             // <new root>/Games/<game id>.copie-<unique>, used across volumes
  bool copying = false;  // the copy was started: a folder at `to` can only be that copy
};

Path move_journal_file(const Path& data_dir);  // <data>/Config/library-move.json

// {"game_id", "from", "to", "copy", "copying"}.
JsonValue move_journal_json(const MoveJournal& journal);
// Nothing unless the members are there with their types, the id is a valid game id, `from`
// and `to` end in "Games/<game id>" and `copy` lies beside `to` with the name
// "<game id>.copie-<something>".
std::optional<MoveJournal> move_journal_from_json(const JsonValue& value);

// Writes the journal atomically and durably (no ".bak": the file lives only while one game
// moves, and its atomic replacement never leaves it half written).
IoStatus write_move_journal(const Path& data_dir, const MoveJournal& journal);
// Deletes the journal and flushes its folder.
IoStatus remove_move_journal(const Path& data_dir);

// Brings the game's folders in line with `recorded`, the install folder the library names
// for the game (nothing when it does not hold the game: then only the copy is removed).
// True when nothing is left to do; false when a step failed (the journal must stay, so that
// a later attempt finishes the work).
bool settle_moved_game(const MoveJournal& journal, const std::optional<Path>& recorded);

// Checks a journal against the library it would change (`library` as library.json holds it,
// `current_root` the library root in effect): nothing when the journal is not one this
// library's move could have written (see above); else the folder library.json records for
// the game (the inner nothing when it does not hold the game).
std::optional<std::optional<Path>> move_journal_record(const MoveJournal& journal, const LibraryState& library,
                                                       const Path& current_root);

// For the engine's opening, with the library as loaded from disk and before anything else
// touches a library folder: settles a journal left by a crash and deletes it once settled.
// A journal that cannot be read, has the wrong shape or fails move_journal_record is deleted
// and nothing else is touched. A journal whose roots are not both in place, or, when `held`
// is given, not both held by this engine, waits. Never fails.
void replay_library_move(const Path& data_dir, const LibraryState& library, const Path& current_root,
                         const LibraryRootLocks* held = nullptr);

}  // namespace qm
