// The extractor and the archive reader reach the disk only through the platform: a wrapping
// platform sees every folder, file, write and read, and can fail any of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/extract.h"
#include "archive/zip.h"
#include "support/fault_platform.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::errno_error;
using testing::FaultInjectingPlatform;
using testing::Op;
using testing::ScopedPlatform;

class ArchiveSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ZipFixture f;
    f.entries = {testing::zip_dir("data"), testing::zip_file("data/a.txt", std::string(5000, 'a')),
                 testing::zip_file("data/deep/b.bin", "bbb", 0), testing::zip_file("game.exe", "MZ")};
    testing::write_file(archive_path(), testing::build_zip(f));
    fs::create_directory(staging());
  }
  fs::path archive_path() const { return dir_ / "game.zip"; }
  fs::path staging() const { return dir_ / "staging"; }

  // Opens and lists the archive, then extracts it, all under `platform`.
  std::string extract_under(FaultInjectingPlatform& platform) {
    ScopedPlatform installed(platform);
    auto file = open_archive_file(archive_path());
    if (!file.ok()) return "open failed";
    auto listing = read_zip_directory(*file.value());
    if (!listing.ok()) return core_error_display(listing.error());
    ExtractionProgress progress;
    ExtractionOutcome outcome = extract_archive(*file.value(), listing.value(), staging(), progress);
    if (auto* error = std::get_if<CoreError>(&outcome)) return core_error_display(*error);
    if (std::holds_alternative<ExtractionCancelled>(outcome)) return "cancelled";
    return "done " + std::to_string(std::get<std::vector<ExtractedFile>>(outcome).size());
  }

  testing::TempDir dir_;
};

TEST_F(ArchiveSeamTest, EveryStepGoesThroughThePlatform) {
  FaultInjectingPlatform counting(platform::posix());
  EXPECT_EQ(extract_under(counting), "done 3");
  EXPECT_EQ(counting.calls(Op::CreateNew), 3);  // one per file, created new
  EXPECT_EQ(counting.calls(Op::CreateDir), 2);  // "data" and "data/deep"
  EXPECT_GE(counting.calls(Op::Write), 3);
  EXPECT_EQ(counting.calls(Op::SyncFilesystem), 1);
  EXPECT_GE(counting.calls(Op::Read), 2);  // the listing and the entries, by position
  EXPECT_EQ(testing::read_file(staging() / "data" / "deep" / "b.bin"), "bbb");
}

// Faults anywhere on the way are the extractor's own errors, and take back what was written.
TEST_F(ArchiveSeamTest, FaultsAtEachStepAreReportedAndCleanedUp) {
  struct Case {
    std::string name;
    Op op;
    int nth;
    int err;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"second file cannot be created", Op::CreateNew, 2, ENOSPC,
       "disk_space : écriture d'un fichier extrait : StorageFull (code 28)"},
      {"a write fails", Op::Write, 1, EIO, "io : écriture d'un fichier extrait : InputOutputError (code 5)"},
      {"a folder cannot be made", Op::CreateDir, 2, EACCES,
       "io : écriture d'un fichier extrait : PermissionDenied (code 13)"},
      {"the final flush fails", Op::SyncFilesystem, 1, EIO,
       "io : écriture d'un fichier extrait : InputOutputError (code 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    fs::create_directory(staging());
    FaultInjectingPlatform faults(platform::posix());
    faults.fail_nth(c.op, std::nullopt, c.nth, errno_error(c.err));
    EXPECT_EQ(extract_under(faults), c.expected);
    EXPECT_TRUE(fs::is_empty(staging()));
  }
}

}  // namespace
}  // namespace qm
