// A disk that really fills up while the archive is extracted. The library lives on a small RAM
// disk; the fault layer only hides how small it is from the room checks, so the extraction's
// own writes meet the full disk. Needs permission to mount a tmpfs; skipped without it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>

#include "engine_install_fixture.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(EngineJobTest, AFullDiskWhileExtractingKeepsThePreviousVersion) {
  const fs::path volume = tmp_->path() / "small-volume";
  fs::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (errno " << errno << ")";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume};
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.set_free_space(std::uint64_t{1} << 40);

  EngineState state;
  state.settings.library_dir = volume;
  const fs::path lib_root = volume / "QUELMORIA";
  fs::create_directories(lib_root);  // the library, made with its marker
  ASSERT_TRUE(write_library_marker(lib_root).ok());
  ReleaseSpec small;
  small.files = {{"a.txt", "ancien"}};
  const BuiltRelease v1 = build_release(small);
  open({v1}, std::move(state));
  ASSERT_EQ(outcome_text(run("star-forge")), "done " + std::to_string(v1.archive.size()));

  // About 1.5 MB to download and 5.5 MB to write: the download fits, the extraction does not.
  std::string noise(1500000, '\0');
  std::uint32_t seed = 7;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  ReleaseSpec big;
  big.revision = 2;
  big.version = "2.0.0";
  big.files = {{"noise.bin", noise}, {"zeros.bin", std::string(4000000, '\0')}};
  const BuiltRelease v2 = build_release(big);
  offer({v2});
  const JobOutcome outcome = run("star-forge", TaskKind::Update);
  ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed) << outcome_text(outcome);
  EXPECT_EQ(outcome.error->code, ErrorCode::DiskSpace) << outcome.error->message;
  EXPECT_TRUE(folder_files(lib_root / "Games" / "star-forge") == release_files(v1));
  EXPECT_TRUE(folder_entries(lib_root / "Games" / ".staging").empty());
  EXPECT_EQ(library().games.at("star-forge").revision, 1u);
  // Not the archive's fault: it stays for when there is room.
  EXPECT_TRUE(fs::exists(lib_root / "Downloads" / (v2.spec.release_id + ".zip.part")));
}

}  // namespace
}  // namespace qm::testing
