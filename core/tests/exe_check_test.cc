/*
 * Runs check_game_executable on real files, links and a FIFO in a temporary folder, and checks
 * which error each bad case gives. The cases fix an order: the name is judged first, then whether
 * the path resolves, then whether it is a plain file inside the game folder, and last its first
 * two bytes. Success returns the canonical path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "release/exe_check.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

const CoreError kInvalidName{ErrorCode::ManifestInvalid, "exécutable invalide"};
// Shares the code ExeMissing with kNotWindows; only the message tells a file that is absent or too
// short from one with the wrong first bytes.
const CoreError kMissing{ErrorCode::ExeMissing, "l'exécutable du jeu est introuvable"};
const CoreError kOutside{ErrorCode::InvalidPath, "exécutable hors du dossier du jeu"};
const CoreError kNotWindows{ErrorCode::ExeMissing, "l'exécutable du jeu n'est pas un programme Windows"};

// The length is given because the literal holds NUL bytes: without it the string would end after
// "MZ\x90", three bytes instead of eight.
const std::string kProgram = std::string("MZ\x90\0\x03\0\0\0", 8);

// GoogleTest builds a new fixture for each test, so files and links made in one test are not seen
// by another.
class ExeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = tmp_ / "game";
    fs::create_directories(game_ / "bin");
  }
  // Creates the parent folders first, so a test can name a nested path in one step.
  void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, bytes);
  }
  void expect_error(const fs::path& folder, std::string_view executable, const CoreError& expected) {
    auto result = check_game_executable(folder, executable);
    // ASSERT returns from this helper only; the calling test goes on with its next case.
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), expected);
  }

  testing::TempDir tmp_;
  fs::path game_;
};

TEST_F(ExeCheck, GoodExecutableGivesItsCanonicalPath) {
  put(game_ / "bin" / "Star Forge.exe", kProgram);
  auto result = check_game_executable(game_, "bin/Star Forge.exe");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), fs::canonical(game_ / "bin" / "Star Forge.exe"));
  EXPECT_TRUE(result.value().is_absolute());
}

// A file shorter than two bytes counts as missing, while two wrong bytes mean it is not a Windows
// program. The match is exact: "mz" and "ZM" both fail.
TEST_F(ExeCheck, OnlyTheFirstTwoBytesMatter) {
  put(game_ / "two.exe", "MZ");
  put(game_ / "junk.exe", "MZ not really a program");
  put(game_ / "one.exe", "M");
  put(game_ / "empty.exe", "");
  put(game_ / "swapped.exe", "ZM\x90");
  // The literal is split because \x takes every hex digit that follows, and the E of ELF is one.
  put(game_ / "elf.exe",
      "\x7f"
      "ELF");
  put(game_ / "lower.exe", "mz");
  EXPECT_TRUE(check_game_executable(game_, "two.exe").ok());
  EXPECT_TRUE(check_game_executable(game_, "junk.exe").ok());
  expect_error(game_, "one.exe", kMissing);
  expect_error(game_, "empty.exe", kMissing);
  expect_error(game_, "swapped.exe", kNotWindows);
  expect_error(game_, "elf.exe", kNotWindows);
  expect_error(game_, "lower.exe", kNotWindows);
}

TEST_F(ExeCheck, NameRuleComesBeforeTheDisk) {
  // The folder does not even exist: a bad name is reported as such, not as missing.
  const fs::path nowhere = tmp_ / "nowhere";
  // Any check of the disk made first would give kMissing for all of these, so kInvalidName proves
  // the order.
  for (std::string_view name : {"bin\\game.exe", "game.exe/", "game.ex", "game", "game.exe.", "../game.exe",
                                "/game.exe", "bin//game.exe", "./game.exe", "", "con.exe", "C:/game.exe"}) {
    SCOPED_TRACE(std::string(name));
    expect_error(nowhere, name, kInvalidName);
  }
  // The extension is accepted in capitals too.
  put(game_ / "GAME.EXE", kProgram);
  EXPECT_TRUE(check_game_executable(game_, "GAME.EXE").ok());
}

TEST_F(ExeCheck, MissingFolderOrFileIsMissing) {
  expect_error(tmp_ / "nowhere", "game.exe", kMissing);
  expect_error(game_, "game.exe", kMissing);
  expect_error(game_, "nobin/game.exe", kMissing);
  // A file where a folder should be.
  put(tmp_ / "plain", kProgram);
  expect_error(tmp_ / "plain", "game.exe", kMissing);
  // data.exe is itself a good program, but used as a folder it leads nowhere, so the answer is
  // missing.
  put(game_ / "data.exe", kProgram);
  expect_error(game_, "data.exe/game.exe", kMissing);
}

TEST_F(ExeCheck, LinksAndOtherNonFilesAreRefused) {
  put(game_ / "real.exe", kProgram);
  // Has a valid header, so the refusals below come from where the file lies and not from its
  // contents.
  put(tmp_ / "outside" / "evil.exe", kProgram);

  fs::create_symlink(game_ / "real.exe", game_ / "inside-link.exe");
  fs::create_symlink("real.exe", game_ / "relative-link.exe");
  fs::create_symlink(tmp_ / "outside" / "evil.exe", game_ / "outside-link.exe");
  fs::create_directory_symlink(tmp_ / "outside", game_ / "linked-dir");
  fs::create_directory(game_ / "folder.exe");
  // Must succeed: without the FIFO, the pipe.exe case would meet a missing file instead of a
  // special one.
  ASSERT_EQ(::mkfifo((game_ / "pipe.exe").c_str(), 0644), 0);

  // A link is not a plain file, even when it resolves to a good file inside the folder.
  expect_error(game_, "inside-link.exe", kOutside);
  expect_error(game_, "relative-link.exe", kOutside);
  expect_error(game_, "outside-link.exe", kOutside);
  // A folder above the file that leads outside.
  expect_error(game_, "linked-dir/evil.exe", kOutside);
  // A folder may have a name that passes the name rule; it is refused by its type.
  expect_error(game_, "folder.exe", kOutside);
  // Refused before it is opened: opening a FIFO would wait for a writer.
  expect_error(game_, "pipe.exe", kOutside);
  // A link that resolves to nothing cannot be made canonical.
  fs::create_symlink(game_ / "gone.exe", game_ / "dangling.exe");
  expect_error(game_, "dangling.exe", kMissing);
}

// Links are refused as the last part of the path but allowed in the folders above it, provided the
// resolved file stays inside the resolved game folder.
TEST_F(ExeCheck, FoldersReachedThroughLinksAreResolved) {
  put(tmp_ / "store" / "game" / "bin" / "game.exe", kProgram);
  fs::create_directory_symlink(tmp_ / "store" / "game", tmp_ / "game-link");
  auto through_link = check_game_executable(tmp_ / "game-link", "bin/game.exe");
  ASSERT_TRUE(through_link.ok()) << through_link.error().message;
  // The result names the real location under store, with no trace of game-link.
  EXPECT_EQ(through_link.value(), fs::canonical(tmp_ / "store" / "game" / "bin" / "game.exe"));

  // A folder inside the game folder that links to another folder inside it stays inside.
  fs::create_directory_symlink(tmp_ / "store" / "game" / "bin", tmp_ / "store" / "game" / "alias");
  auto via_alias = check_game_executable(tmp_ / "store" / "game", "alias/game.exe");
  ASSERT_TRUE(via_alias.ok()) << via_alias.error().message;
  // Both routes end at the same file, so they must give the same path.
  EXPECT_EQ(via_alias.value(), through_link.value());
}

}  // namespace
}  // namespace qm
