// What the opening settles before anything else runs: swap and uninstall journals against
// library.json (the main file winning over its copy), the staging and trash folders, and
// downloads nobody needs any more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>

#include <functional>

#include "engine/install_journal.h"
#include "engine/install_records.h"
#include "engine_fixture.h"
#include "support/fault_platform.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;
using engine_testing::put_file;
using engine_testing::read_file;
using testing::FaultInjectingPlatform;
using testing::Op;
using testing::ScopedPlatform;

class RecoveryTest : public ::testing::Test {
 public:  // table cases reach the helpers through the fixture
  fs::path data() { return fx_.data_dir(); }
  fs::path games() { return data() / "Games"; }
  fs::path target() { return games() / "star-forge"; }
  fs::path trash() { return games() / ".trash" / "star-forge-aa1"; }
  fs::path staging() { return games() / ".staging" / "star-forge-bb2"; }
  fs::path journal() { return data() / "Config" / "journal" / "star-forge.json"; }
  fs::path record() { return data() / "Config" / "installs" / "star-forge.json"; }

  void folder(const fs::path& dir, std::string_view content) { put_file(dir / "game.exe", content); }
  std::string content(const fs::path& dir) {
    return fs::exists(dir / "game.exe") ? read_file(dir / "game.exe") : std::string("(absent)");
  }
  // library.json naming the game at its folder with `release_id`, or without the game.
  void library_names(std::optional<std::string> release_id) {
    LibraryState lib;
    if (release_id) {
      InstalledGame g;
      g.game_id = "star-forge";
      g.release_id = *release_id;
      g.version = "1.0.0";
      g.install_dir = target();
      g.installed_at = "2026-01-01T00:00:00Z";
      lib.games.emplace("star-forge", g);
    }
    ASSERT_TRUE(save_json(library_file(data()), library_to_json(lib)).ok());
  }
  InstallJournal swap(std::string stage) {
    return InstallJournal{std::move(stage), target(), trash(), staging(), "sf-2", std::nullopt};
  }
  void write_journal(const fs::path& file, const InstallJournal& j) {
    put_file(file, json_to_string(swap_record(j), true));
  }
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
  }

  EngineFixture fx_;
};

// Each case: what the crash left, what the opening must leave (the folder in place, by its
// content) and whether the installed-file record is the previous one.
TEST_F(RecoveryTest, SwapJournalsAreSettledAgainstTheLibrary) {
  struct Case {
    std::string name;
    std::function<void(RecoveryTest&)> setup;
    std::string expected;
  };
  const JsonValue old_record = json_object({{"release_id", JsonValue::string("sf-1")}, {"files", JsonValue::array()}});
  const std::vector<Case> cases = {
      {"old folder aside, new one in place, not recorded: the old one comes back",
       [&](RecoveryTest& t) {
         t.library_names("sf-1");
         t.folder(t.trash(), "v1");
         t.folder(t.target(), "v2");
         put_file(t.record(), "{\"release_id\": \"sf-2\", \"files\": []}");
         InstallJournal j = t.swap("swap");
         j.previous_record.emplace(old_record);
         t.write_journal(t.journal(), j);
       },
       "v1"},
      {"old folder aside, nothing in place: it comes back",
       [&](RecoveryTest& t) {
         t.library_names("sf-1");
         t.folder(t.trash(), "v1");
         t.folder(t.staging(), "v2");
         t.write_journal(t.journal(), t.swap("swap"));
       },
       "v1"},
      {"trash already gone: only the staging folder goes",
       [&](RecoveryTest& t) {
         t.library_names("sf-1");
         t.folder(t.target(), "v1");
         t.folder(t.staging(), "v2");
         t.write_journal(t.journal(), t.swap("swap"));
       },
       "v1"},
      {"library.json names the new release: the new folder won",
       [&](RecoveryTest& t) {
         t.library_names("sf-2");
         t.folder(t.trash(), "v1");
         t.folder(t.target(), "v2");
         t.write_journal(t.journal(), t.swap("swap"));
       },
       "v2"},
      {"main file says recorded, its copy still says swap: the main file wins",
       [&](RecoveryTest& t) {
         t.library_names("sf-2");
         t.folder(t.trash(), "v1");
         t.folder(t.target(), "v2");
         t.write_journal(path_with_suffix(t.journal(), ".bak"), t.swap("swap"));
         t.write_journal(t.journal(), t.swap("recorded"));
       },
       "v2"},
      {"unreadable main file: its copy is used",
       [&](RecoveryTest& t) {
         t.library_names("sf-1");
         t.folder(t.trash(), "v1");
         t.folder(t.target(), "v2");
         put_file(t.journal(), "{pas du json");
         t.write_journal(path_with_suffix(t.journal(), ".bak"), t.swap("swap"));
       },
       "v1"},
      {"a first install cut short before it was recorded: its folder goes",
       [&](RecoveryTest& t) {
         t.library_names(std::nullopt);
         t.folder(t.target(), "v2");
         put_file(t.record(), "{\"release_id\": \"sf-2\", \"files\": []}");
         InstallJournal j = t.swap("swap");
         j.previous_record.emplace(std::nullopt);
         t.write_journal(t.journal(), j);
       },
       "(absent)"},
      {"an uninstall that library.json still names: the folder comes back",
       [&](RecoveryTest& t) {
         t.library_names("sf-1");
         t.folder(t.trash(), "v1");
         t.write_journal(t.journal(),
                         InstallJournal{"uninstall", t.target(), t.trash(), Path(), std::nullopt, std::nullopt});
       },
       "v1"},
      {"an uninstall library.json has forgotten: it is finished",
       [&](RecoveryTest& t) {
         t.library_names(std::nullopt);
         t.folder(t.trash(), "v1");
         put_file(t.record(), "{}");
         t.write_journal(t.journal(),
                         InstallJournal{"uninstall", t.target(), t.trash(), Path(), std::nullopt, std::nullopt});
       },
       "(absent)"},
      {"a journal that is not JSON is only deleted",
       [&](RecoveryTest& t) {
         t.library_names("sf-1");
         t.folder(t.target(), "v1");
         put_file(t.journal(), "nope");
       },
       "v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.close();
    fs::remove_all(data());
    c.setup(*this);
    fx_.open();
    EXPECT_EQ(content(target()), c.expected);
    EXPECT_TRUE(entries(data() / "Config" / "journal").empty());
    EXPECT_TRUE(entries(games() / ".trash").empty());
    EXPECT_TRUE(entries(games() / ".staging").empty());
    if (c.name.find("comes back") != std::string::npos && fs::exists(record())) {
      EXPECT_EQ(json_get_str(std::get<JsonValue>(parse_json(read_file(record()))), "release_id"), "sf-1");
    }
    if (c.expected == "(absent)") {
      EXPECT_FALSE(fs::exists(record()));
    }
  }
}

// A journal naming folders the job never makes (a hand-edited file) moves and deletes nothing.
TEST_F(RecoveryTest, AJournalNamingOtherFoldersTouchesNothing) {
  library_names("sf-1");
  const fs::path elsewhere = fx_.dir().path() / "documents";
  folder(elsewhere, "précieux");
  folder(target(), "v1");
  write_journal(journal(), InstallJournal{"swap", target(), elsewhere, elsewhere, "sf-2", std::nullopt});
  fx_.open();
  EXPECT_EQ(content(elsewhere), "précieux");
  EXPECT_EQ(content(target()), "v1");
  EXPECT_FALSE(fs::exists(journal()));
}

// A journal is trusted only for the game's own folders in the library it is recorded in or
// the library in effect. One naming another folder that merely ends in "Games/<id>" (another
// user's files, a library that library.json does not record the game in) is deleted, and
// every folder stays as it was, whatever its stage.
TEST_F(RecoveryTest, AJournalOutsideTheGamesLibrariesTouchesNothing) {
  const fs::path other = fx_.dir().path() / "autre" / "QUELMORIA";
  const fs::path other_target = other / "Games" / "star-forge";
  const fs::path other_trash = other / "Games" / ".trash" / "star-forge-aa1";
  const fs::path other_staging = other / "Games" / ".staging" / "star-forge-bb2";
  struct Case {
    const char* name;
    std::string stage;
    bool recorded;        // library.json names the game (in the data folder's library)
    bool other_in_roots;  // library.json lists the other folder as one of its libraries
  };
  const Case cases[] = {
      {"swap: the other folder's trash would replace its target", "swap", true, false},
      {"recorded: the other folder's trash would be removed", "recorded", true, false},
      {"uninstall of a forgotten game: the other trash would be removed", "uninstall", false, false},
      {"another library of library.json, not the game's", "swap", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fx_.dir().path() / "autre");
    LibraryState lib;
    if (c.recorded) {
      InstalledGame g;
      g.game_id = "star-forge";
      g.release_id = "sf-1";
      g.version = "1.0.0";
      g.install_dir = target();
      g.installed_at = "2026-01-01T00:00:00Z";
      lib.games.emplace("star-forge", g);
    }
    lib.roots = {data()};
    if (c.other_in_roots) lib.roots.push_back(other);
    ASSERT_TRUE(save_json(library_file(data()), library_to_json(lib)).ok());
    folder(target(), "v1");
    folder(other_target, "leurs fichiers");
    folder(other_trash, "leur corbeille");
    folder(other_staging, "leur dépôt");
    InstallJournal j{c.stage, other_target, other_trash, other_staging, "sf-2", std::nullopt};
    if (c.stage == "uninstall") j.staging = fs::path();
    write_journal(journal(), j);
    fx_.open();
    EXPECT_EQ(content(other_target), "leurs fichiers");
    // (A library of library.json has its staging and trash emptied at every opening.)
    if (!c.other_in_roots) {
      EXPECT_EQ(content(other_trash), "leur corbeille");
      EXPECT_EQ(content(other_staging), "leur dépôt");
    }
    EXPECT_EQ(content(target()), "v1");
    EXPECT_FALSE(fs::exists(journal()));
    fx_.close();
  }
}

// The game recorded in a library that is no longer the one in effect (the library folder
// changed without moving the games): its journals there are its own and are settled.
TEST_F(RecoveryTest, AJournalOfTheLibraryTheGameIsRecordedInIsSettled) {
  const fs::path old_root = fx_.dir().path() / "ancienne" / "QUELMORIA";
  const fs::path old_target = old_root / "Games" / "star-forge";
  const fs::path old_trash = old_root / "Games" / ".trash" / "star-forge-aa1";
  LibraryState lib;
  InstalledGame g;
  g.game_id = "star-forge";
  g.release_id = "sf-1";
  g.version = "1.0.0";
  g.install_dir = old_target;
  g.installed_at = "2026-01-01T00:00:00Z";
  lib.games.emplace("star-forge", g);
  lib.roots = {old_root};
  ASSERT_TRUE(save_json(library_file(data()), library_to_json(lib)).ok());
  folder(old_trash, "v1");
  folder(old_target, "v2");
  write_journal(journal(), InstallJournal{"swap", old_target, old_trash,
                                          old_root / "Games" / ".staging" / "star-forge-bb2", "sf-2", std::nullopt});
  fx_.open();
  EXPECT_EQ(content(old_target), "v1");
  EXPECT_FALSE(fs::exists(old_trash));
  EXPECT_FALSE(fs::exists(journal()));
}

// The previous folder is the only good copy while it sits in the trash: when it cannot come
// back, its journal and the trash stay for the next opening.
TEST_F(RecoveryTest, APreviousFolderThatCannotComeBackKeepsJournalAndTrash) {
  library_names("sf-1");
  folder(trash(), "v1");
  folder(target(), "v2");
  write_journal(journal(), swap("swap"));
  {
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    faults.fail_always(Op::RenameNoreplace, trash(), testing::errno_error(EIO));
    fx_.open();
  }
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_EQ(content(trash()), "v1");
  fx_.close();
  fx_.open();
  EXPECT_EQ(content(target()), "v1");
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(entries(games() / ".trash").empty());
}

TEST_F(RecoveryTest, StagingAndTrashAreEmptiedAndStaleDownloadsGo) {
  folder(staging(), "x");
  folder(trash(), "y");
  put_file(games() / ".trash" / "loose-file", "z");
  const fs::path downloads = data() / "Downloads";
  constexpr std::int64_t kWeek = 604800;
  const std::int64_t now = 1'900'000'000;
  struct Download {
    std::string name;
    std::int64_t age_seconds;
    bool stays;
  };
  const std::vector<Download> files = {
      {"kept-by-task.zip.part", 8 * 86400, true},  // its task still needs it
      {"kept-by-task.zip.meta", 8 * 86400, true},
      {"orphan.zip.part", 8 * 86400, false},
      {"exactly-a-week.zip.part", kWeek, true},
      {"just-past.zip.part", kWeek + 1, false},
      {"recent.zip.part", 3600, true},
      {"future.zip.part", -3600, true},
  };
  for (const Download& d : files) {
    put_file(downloads / d.name, "data");
    const struct timespec times[2] = {{now - d.age_seconds, 0}, {now - d.age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (downloads / d.name).c_str(), times, 0), 0);
  }
  fs::create_directories(downloads / "old-folder");
  const struct timespec old[2] = {{now - 30 * 86400, 0}, {now - 30 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (downloads / "old-folder").c_str(), old, 0), 0);
  Task task;
  task.game_id = "star-forge";
  task.release_id = "kept-by-task";
  task.kind = "install";
  task.phase = "downloading";
  ASSERT_TRUE(save_json(tasks_file(data()), tasks_to_json({task})).ok());

  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.set_now_unix_nanos(static_cast<unsigned __int128>(now) * 1'000'000'000);
  fx_.open();
  for (const Download& d : files) EXPECT_EQ(fs::exists(downloads / d.name), d.stays) << d.name;
  EXPECT_TRUE(fs::is_directory(downloads / "old-folder"));
  EXPECT_TRUE(entries(games() / ".staging").empty());
  EXPECT_TRUE(entries(games() / ".trash").empty());
  EXPECT_TRUE(fs::is_directory(games() / ".trash"));
}

}  // namespace
}  // namespace qm
