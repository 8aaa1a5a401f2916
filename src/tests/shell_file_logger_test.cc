/*
 * Checks the file logger from the outside: the tests write records through it, directly or through
 * the log facade, then read the files in a temporary folder back as lines. File 0 is the current
 * log and higher numbers are older ones. A written line is a 20-character UTC stamp, a space, the
 * level padded to five characters, a space and the message, which is why many checks skip 21
 * characters with substr(21). The exact sizes expected around a rotation depend on that layout, so
 * a change of line format has to be followed here.
 */
#include "app/file_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// getline drops the line ends, so a file ending in a newline gives no empty last line, while a
// last line without one is still counted.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FileLogger, KeepsOnlyProgramTargetsWithTheirLevelField) {
  TempDir dir;
  FileLogger logger(dir.path());
  struct Case {
    log::Level level;
    std::string target;
    bool kept;
  };
  // The refused targets are near misses as well as strangers: one letter short, another case, an
  // unrelated name and an empty one. The level plays no part, since an Error with an empty target
  // is dropped too.
  const Case cases[] = {
      {log::Level::Info, "quelmoria", true},
      {log::Level::Warn, "quelmoria_core::store", true},
      {log::Level::Error, "quelmoria::updater", true},
      {log::Level::Info, "quelmori", false},
      {log::Level::Info, "Quelmoria", false},
      {log::Level::Warn, "webkit", false},
      {log::Level::Error, "", false},
  };
  for (const Case& c : cases) file_logger_log(logger, {c.level, c.target, "cible " + c.target});

  std::vector<std::string> lines = lines_of(log_file_name(dir.path(), 0));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The level column is five wide plus a space, so INFO and WARN are followed by two spaces and
  // ERROR by one.
  EXPECT_EQ(lines[0].substr(21), "INFO  cible quelmoria");
  EXPECT_EQ(lines[1].substr(21), "WARN  cible quelmoria_core::store");
  EXPECT_EQ(lines[2].substr(21), "ERROR cible quelmoria::updater");
}

TEST(FileLogger, EscapesControlCharactersSoNoLineCanBeForged) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, 5, because a plain literal would end at the NUL and lose the
  // x.
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mrouge", "\\x1b[31mrouge"},
      {"del\x7f", "del\\x7f"},
      {"nel\xC2\x85", "nel\\u0085"},  // U+0085, a line end for some readers
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"é « ok » \xC2\xA0", "é « ok » \xC2\xA0"},    // text, not controls
      {"invalide \xFF \xC2", "invalide \xFF \xC2"},  // kept as it is
      {"C:\\chemin", "C:\\chemin"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_log_message(c.in), c.out) << c.out;

  // The second half goes through the logger itself: a message holding a newline and an imitation
  // record must come back as one line.
  TempDir dir;
  FileLogger logger(dir.path());
  file_logger_log(logger, {log::Level::Info, "quelmoria", "jeu « x »\n2026-01-01T00:00:00Z ERROR fausse ligne"});
  std::vector<std::string> lines = lines_of(log_file_name(dir.path(), 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("x »\\n2026-01-01T00:00:00Z ERROR fausse"), std::string::npos);
}

TEST(FileLogger, RotatesOnlyAboveTwoMebibytes) {
  TempDir dir;
  const fs::path current = log_file_name(dir.path(), 0);
  // The filler has no line end, so the first record lands on the same line as the filler.
  write_file(current, std::string(kLogRotateBytes, 'a'));
  {
    FileLogger logger(dir.path());
    file_logger_log(logger, {log::Level::Info, "quelmoria", "un"});  // opens; a file of exactly 2 MiB stays
    EXPECT_FALSE(fs::exists(log_file_name(dir.path(), 1)));
    EXPECT_GT(fs::file_size(current), kLogRotateBytes);
    file_logger_log(logger, {log::Level::Info, "quelmoria", "deux"});  // now above: rotates first
  }
  // The 30 bytes are the record "un": 21 for stamp and space, 6 for the level column, 2 for the
  // message and 1 for the newline.
  EXPECT_EQ(fs::file_size(log_file_name(dir.path(), 1)), kLogRotateBytes + 30);
  std::vector<std::string> lines = lines_of(current);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(21), "INFO  deux");
}

TEST(FileLogger, RotationShiftsEveryOlderFileAndDropsTheOldest) {
  TempDir dir;
  // Each file holds its own number, so the checks below can tell where it moved: "fichier 3" ends
  // in file 4 and "fichier 4" is gone.
  for (int i = 0; i < kLogFileCount; ++i)
    write_file(log_file_name(dir.path(), i), "fichier " + std::to_string(i) + "\n");
  {
    // The inner block closes the stream, so the added bytes are in the file before the logger
    // opens it.
    std::ofstream grow(log_file_name(dir.path(), 0), std::ios::app);
    grow << std::string(kLogRotateBytes, 'x');
  }
  FileLogger logger(dir.path());
  file_logger_log(logger, {log::Level::Info, "quelmoria", "ouvre"});  // appended to the big file
  file_logger_log(logger, {log::Level::Info, "quelmoria", "nouveau"});
  EXPECT_EQ(read_file(log_file_name(dir.path(), 4)), "fichier 3\n");
  EXPECT_EQ(read_file(log_file_name(dir.path(), 3)), "fichier 2\n");
  EXPECT_EQ(read_file(log_file_name(dir.path(), 2)), "fichier 1\n");
  EXPECT_EQ(read_file(log_file_name(dir.path(), 1)).rfind("fichier 0\n", 0), 0u);
  // One line here means "ouvre" went to the old file, already above the limit, and "nouveau"
  // started the new one.
  EXPECT_EQ(lines_of(log_file_name(dir.path(), 0)).size(), 1u);
  EXPECT_FALSE(fs::exists(log_file_name(dir.path(), 5)));
}

TEST(FileLogger, DropsRecordsWhileTheFolderIsMissingThenRecovers) {
  TempDir dir;
  const fs::path logs = dir / "Logs";
  FileLogger logger(logs);
  file_logger_log(logger, {log::Level::Info, "quelmoria", "perdu"});
  EXPECT_FALSE(fs::exists(logs));
  fs::create_directory(logs);
  // The same logger is used again: it tries the folder anew for this record, and the lost one was
  // not kept for later.
  file_logger_log(logger, {log::Level::Info, "quelmoria", "gardé"});
  std::vector<std::string> lines = lines_of(log_file_name(logs, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(21), "INFO  gardé");
}

TEST(FileLogger, LinesFromManyThreadsStayWholeAcrossARotation) {
  TempDir dir;
  FileLogger logger(dir.path());
  // 8 threads times 1500 records of 231 bytes give 2,772,000 bytes: more than one full file, less
  // than two, so files 0 and 1 together hold all 12,000 lines. Raising these numbers could cause a
  // second rotation and break the total.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  const std::string padding(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        file_logger_log(logger, {log::Level::Info, "quelmoria", "t" + std::to_string(t) + " " + padding});
    });
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(fs::exists(log_file_name(dir.path(), 1)));  // 2.6 MB written: one rotation
  const std::regex whole(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z INFO  t\d p{200}$)");
  std::size_t total = 0;
  for (int i = 0; i < 2; ++i)
    for (const std::string& line : lines_of(log_file_name(dir.path(), i))) {
      ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 60);
      ++total;
    }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
}

// With a sink already set, the install returns null, creates no file and leaves the records going
// to the first sink.
TEST(FileLogger, InstallLeavesAnExistingSinkInPlace) {
  TempDir dir;
  testing::LogCapture capture;  // a sink is installed
  EXPECT_EQ(install_file_logger(dir.path()), nullptr);
  log::info("quelmoria", "vers la capture");
  EXPECT_TRUE(capture.contains(log::Level::Info, "quelmoria", "vers la capture"));
  EXPECT_FALSE(fs::exists(log_file_name(dir.path(), 0)));
}

TEST(FileLogger, InstalledLoggerReceivesTheFacadesRecords) {
  TempDir dir;
  // The install refuses when a sink is present, so the current one is taken out first. It is put
  // back before the checks on the file, since a failed ASSERT returns at once.
  log::Sink previous = log::set_sink(nullptr);
  std::shared_ptr<FileLogger> logger = install_file_logger(dir.path());
  ASSERT_NE(logger, nullptr);
  log::warn("quelmoria_core::engine", "par la façade");
  // The file is read back while the logger is still alive, so what it holds is flushed first.
  file_logger_flush(*logger);
  log::set_sink(std::move(previous));
  std::vector<std::string> lines = lines_of(log_file_name(dir.path(), 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(21), "WARN  par la façade");
}

}  // namespace
}  // namespace qm
