// A journal that waits (an update whose swap and its undo both failed: the previous folder,
// with the player's saves, is only in the trash) is settled by the next job of the game, or
// refuses it with nothing touched; never overwritten, removed or forgotten.
#include <gtest/gtest.h>

#include <functional>

#include "engine/install_records.h"
#include "engine/library_move.h"
#include "engine/uninstall.h"
#include "engine/waiting_journal.h"
#include "engine_install_fixture.h"
#include "store/store.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const BuiltRelease& journal_v1() {
  static const BuiltRelease r = build_release(star_forge_spec(1, {{"data/readme.txt", "Bienvenue.\n"}}));
  return r;
}
const BuiltRelease& journal_v2() {
  static const BuiltRelease r = build_release(star_forge_spec(2, {{"data/readme.txt", "Version 2.\n"}}));
  return r;
}
const Files kSaves = {{"saves/slot1.sav", "partie 1"}};

Files with_saves(const BuiltRelease& r) {
  Files f = release_files(r);
  f.insert(kSaves.begin(), kSaves.end());
  return f;
}

class WaitingJournalTest : public EngineJobTest {
 public:
  fs::path chosen() const { return tmp_->path() / "lib"; }
  fs::path lib_root() const { return chosen() / "QUELMORIA"; }
  fs::path game() const { return games_dir(lib_root()) / "star-forge"; }

  // Version 1 installed in a chosen library with the player's saves, then an update whose swap and
  // undo both fail (a drive dropping out between the two renames).
  void wait_after_failed_swap() {
    reset();
    ASSERT_TRUE(validate_library_dir(std::nullopt, chosen()).ok());
    EngineState state;
    state.settings.library_dir = chosen();
    open({journal_v1()}, std::move(state));
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    offer({journal_v2()});
    for (const auto& [name, bytes] : kSaves) {
      fs::create_directories((game() / name).parent_path());
      write_file(game() / name, bytes);
    }
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    // Set aside (let through), then the new folder into place and the way back: both fail.
    faults.add_rule(FaultRule{Op::RenameNoreplace, game(), errno_error(EIO), 1, 2, nullptr});
    const JobOutcome update = run("star-forge", TaskKind::Update);
    ASSERT_EQ(update.kind, JobOutcome::Kind::Failed) << outcome_text(update);
    ASSERT_FALSE(fs::exists(game()));
    ASSERT_EQ(folder_files(waiting_trash()), with_saves(journal_v1()));
  }
  fs::path waiting_trash() const {
    const std::vector<std::string> entries = folder_entries(trash_dir(lib_root()));
    return entries.size() == 1 ? trash_dir(lib_root()) / entries[0] : fs::path();
  }
};

CoreError still_waits() { return core_error_new(ErrorCode::Io, kJournalStillWaits); }

// Every job that can follow: while the previous folder still cannot come back, each is
// refused and the journal, its trash and the record stay as they were; once it can, each
// settles the journal first and ends with the player's saves where they belong.
TEST_F(WaitingJournalTest, EveryJobSettlesTheJournalFirstOrIsRefused) {
  struct Case {
    const char* job;
    std::function<std::optional<CoreError>(WaitingJournalTest&)> run;
    std::function<void(WaitingJournalTest&)> after;  // once the job could run
  };
  auto outcome_error = [](const JobOutcome& o) {
    if (o.kind == JobOutcome::Kind::Done) return std::optional<CoreError>();
    return std::optional<CoreError>(o.error.value_or(core_error_new(ErrorCode::Unknown, outcome_text(o))));
  };
  auto view_error = [](const auto& result) {
    return result.ok() ? std::optional<CoreError>() : std::optional<CoreError>(result.error());
  };
  const Case cases[] = {
      {"update, tried again",
       [&](WaitingJournalTest& t) { return outcome_error(t.run("star-forge", TaskKind::Update)); },
       [](WaitingJournalTest& t) { EXPECT_EQ(folder_files(t.game()), with_saves(journal_v2())); }},
      {"repair", [&](WaitingJournalTest& t) { return outcome_error(t.run("star-forge", TaskKind::Repair)); },
       [](WaitingJournalTest& t) { EXPECT_EQ(folder_files(t.game()), with_saves(journal_v2())); }},
      {"uninstall",
       [&](WaitingJournalTest& t) { return view_error(uninstall_game_blocking(*t.engine_, "star-forge")); },
       [](WaitingJournalTest& t) {
         EXPECT_FALSE(t.library().games.contains("star-forge"));
         EXPECT_FALSE(fs::exists(t.game()));
       }},
      {"move of the library",
       [&](WaitingJournalTest& t) {
         return view_error(move_library_blocking(*t.engine_, t.tmp_->path() / "new", true));
       },
       [](WaitingJournalTest& t) {
         const fs::path moved = t.tmp_->path() / "new" / "QUELMORIA" / "Games" / "star-forge";
         EXPECT_EQ(t.library().games.at("star-forge").install_dir, moved);
         EXPECT_EQ(folder_files(moved), with_saves(journal_v1()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    wait_after_failed_swap();
    const std::string journal_bytes = read_file(journal("star-forge"));
    const fs::path trash = waiting_trash();
    const LibraryState before = library();
    {
      FaultInjectingPlatform faults(platform::posix());
      ScopedPlatform installed(faults);
      faults.fail_always(Op::RenameNoreplace, game(), errno_error(EIO));
      EXPECT_EQ(c.run(*this), still_waits());
    }
    EXPECT_EQ(read_file(journal("star-forge")), journal_bytes);
    EXPECT_EQ(folder_files(trash), with_saves(journal_v1()));
    EXPECT_FALSE(fs::exists(game()));
    EXPECT_EQ(library().games.at("star-forge").install_dir, before.games.at("star-forge").install_dir);

    const std::optional<CoreError> error = c.run(*this);
    EXPECT_FALSE(error) << core_error_display(*error);
    c.after(*this);
    EXPECT_FALSE(fs::exists(journal("star-forge")));
    EXPECT_TRUE(folder_entries(trash_dir(lib_root())).empty());
  }
}

// The drive is not connected: the game cannot be forgotten while its previous folder waits
// on that drive (the next start would empty the trash that holds it); once the drive is
// back, the uninstall settles the journal and removes the game as usual.
TEST_F(WaitingJournalTest, AGameWhoseJournalWaitsOnAMissingDriveIsNotForgotten) {
  wait_after_failed_swap();
  const std::string journal_bytes = read_file(journal("star-forge"));
  const fs::path away = tmp_->path() / "lib-away";
  fs::rename(chosen(), away);
  Result<GameView> forget = uninstall_game_blocking(*engine_, "star-forge", MissingLibrary::Forget);
  ASSERT_FALSE(forget.ok());
  EXPECT_EQ(forget.error().code, ErrorCode::Io);
  EXPECT_EQ(forget.error().message,
            "ce jeu ne peut pas être oublié : une opération inachevée garde son ancien dossier sur le disque de la "
            "bibliothèque ; branchez ce disque, puis réessayez");
  EXPECT_TRUE(library().games.contains("star-forge"));
  EXPECT_EQ(read_file(journal("star-forge")), journal_bytes);
  // Without asking to forget, the answer is the drive's.
  Result<GameView> refused = uninstall_game_blocking(*engine_, "star-forge");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_library_missing_error(refused.error()));

  fs::rename(away, chosen());
  EXPECT_EQ(folder_files(waiting_trash()), with_saves(journal_v1()));
  ASSERT_TRUE(uninstall_game_blocking(*engine_, "star-forge", MissingLibrary::Forget).ok());
  EXPECT_FALSE(library().games.contains("star-forge"));
  EXPECT_FALSE(fs::exists(journal("star-forge")));
}

}  // namespace
}  // namespace qm::testing
