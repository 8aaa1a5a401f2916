// A library root in place, or not: its marker, the roots from before the marker, and the empty
// folder a drive that is not connected leaves at its mount point.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LibraryRoot, InPlaceOnlyWithItsMarkerOrSeenInPlace) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& data)> make;
    bool data_dir_is_root;
    bool in_place;
    std::vector<std::string> after;  // the root's entries afterwards
  };
  const std::string marker(kLibraryMarkerName);
  const std::vector<Case> cases = {
      {"no root at all (the drive's mount point only)", [](auto&, auto&) {}, false, false, {}},
      {"an empty root (a drive mounted at the root itself)",
       [](const fs::path& root, auto&) { fs::create_directories(root); },
       false,
       false,
       {}},
      {"a root with its marker",
       [&](const fs::path& root, auto&) {
         fs::create_directories(root);
         testing::write_file(root / marker, "{}");
       },
       false,
       true,
       {marker}},
      {"a root from before the marker, holding its games",
       [](const fs::path& root, auto&) { fs::create_directories(root / "Games"); },
       false,
       true,
       {marker, "Games"}},
      {"a root holding only downloads",
       [](const fs::path& root, auto&) { fs::create_directories(root / "Downloads"); },
       false,
       false,
       {"Downloads"}},
      {"a marker that is a folder",
       [&](const fs::path& root, auto&) { fs::create_directories(root / marker); },
       false,
       false,
       {marker}},
      {"a link to a library (moved by hand, a link left in its place)",
       [&](const fs::path& root, const fs::path& data) {
         fs::create_directories(data / "real" / "Games");
         testing::write_file(data / "real" / marker, "{}");
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(data / "real", root);
       },
       false,
       true,
       {marker, "Games"}},
      {"a link to a folder without the marker",
       [&](const fs::path& root, const fs::path& data) {
         fs::create_directories(data / "real" / "Games");
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(data / "real", root);
       },
       false,
       false,
       {"Games"}},
      {"a link leading nowhere",
       [&](const fs::path& root, const fs::path& data) {
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(data / "gone", root);
       },
       false,
       false,
       {}},
      {"the data folder, the default root, however empty",
       [](const fs::path& root, auto&) { fs::create_directories(root); },
       true,
       true,
       {marker}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path root = c.data_dir_is_root ? data : tmp.path() / "drive" / "QUELMORIA";
    fs::create_directories(tmp.path() / "drive");
    c.make(root, data);
    const bool existed = fs::exists(fs::symlink_status(root));
    EXPECT_EQ(library_root_in_place(root, data), c.in_place);
    Status<CoreError> required = require_library_root(root, data);
    EXPECT_EQ(required.ok(), c.in_place);
    if (!required.ok()) {
      EXPECT_EQ(
          required.error(),
          (CoreError{ErrorCode::Io, "le dossier de la bibliothèque est introuvable : le disque est-il branché ?"}));
      EXPECT_TRUE(is_library_missing_error(required.error()));
    }
    EXPECT_EQ(names(root), c.after);
    EXPECT_EQ(fs::exists(fs::symlink_status(root)), existed);  // never made here
  }
  EXPECT_FALSE(is_library_missing_error(CoreError{ErrorCode::InvalidPath, library_missing_error().message}));
}

// The marker is written where the root is, never through a folder made for it; a root seen in
// place whose marker cannot be written (a read-only volume) still counts, and a new library
// whose marker cannot be written is refused like one that cannot be written to.
TEST(LibraryRoot, AMarkerThatCannotBeWritten) {
  TempDir tmp;
  const fs::path root = tmp.path() / "QUELMORIA";
  testing::FaultInjectingPlatform faults(platform::posix());
  testing::ScopedPlatform installed(faults);

  EXPECT_EQ(testing::error_kind(write_library_marker(root)), IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(root));

  fs::create_directories(root / "Games");
  const fs::path temp = root / (std::string(kLibraryMarkerName) + ".tmp");
  faults.fail_always(testing::Op::OpenForWrite, temp, testing::errno_error(EROFS));
  EXPECT_TRUE(library_root_in_place(root, tmp.path() / "data"));
  EXPECT_FALSE(fs::exists(library_marker_file(root)));

  const fs::path chosen = tmp.path() / "chosen";
  faults.fail_always(testing::Op::OpenForWrite, chosen / "QUELMORIA" / (std::string(kLibraryMarkerName) + ".tmp"),
                     testing::errno_error(ENOSPC));
  Result<LibraryDirChoice> refused = validate_library_dir(std::nullopt, chosen);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::DiskSpace);
  EXPECT_EQ(refused.error().message.rfind("écriture dans le dossier : ", 0), 0u) << refused.error().message;

  faults.clear_rules();
  Result<LibraryDirChoice> made = validate_library_dir(std::nullopt, chosen);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_regular_file(library_marker_file(made->root)));
  EXPECT_TRUE(library_root_in_place(made->root, tmp.path() / "data"));
}

// The library's own subfolders may be links to folders the player made; the working folders
// inside "Games" may not, nor may a link lead nowhere or to a file.
TEST(LibraryRoot, OwnSubfoldersMayBeLinksToFolders) {
  struct Case {
    const char* name;      // the folder beneath the root
    const char* leads_to;  // what the link there leads to: "folder", "file" or "nothing"
    bool accepted;
  };
  const Case cases[] = {
      {"Games", "folder", true},    {"Downloads", "folder", true},       {"Games", "nothing", false},
      {"Downloads", "file", false}, {"Games/.staging", "folder", false}, {"Games/.trash", "folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.leads_to);
    TempDir tmp;
    const fs::path root = tmp.path() / "QUELMORIA";
    const fs::path other = tmp.path() / "other-disk" / "jeux";
    fs::create_directories(root / "Games");
    fs::create_directories(other.parent_path());
    if (std::string(c.leads_to) == "folder") fs::create_directories(other);
    if (std::string(c.leads_to) == "file") testing::write_file(other, "x");
    const fs::path folder = root / c.name;
    if (fs::exists(fs::symlink_status(folder))) fs::remove(folder);
    fs::create_directory_symlink(other, folder);
    IoStatus made = create_library_folder(folder);
    EXPECT_EQ(made.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(testing::error_kind(made), IoErrorKind::AlreadyExists);
    }
    EXPECT_TRUE(fs::is_symlink(folder));  // left as the player made it
  }
}

}  // namespace
}  // namespace qm
