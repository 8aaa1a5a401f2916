// The owner in the names of a data folder's staging and trash entries: the same for one data
// folder whatever happens to it on disk, so that its own crash leftovers are always cleaned,
// and never another data folder's, a copy's included.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "digest/digest.h"
#include "engine/data_folder_owner.h"
#include "engine/install_records.h"
#include "engine/storage.h"
#include "engine_fixture.h"
#include "ids/ids.h"
#include "support/private_mounts.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;

using testing::write_file_making_folders;

// The owner an older version put in its names: a digest of the data folder's path and identity.
std::string older_version_owner(const fs::path& data) {
  struct stat st {};
  EXPECT_EQ(::stat(data.c_str(), &st), 0);
  const std::string identity = data.string() + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return hex_lower(sha256(identity)).substr(0, 16);
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

TEST(DataFolderOwnerTest, LeftoversAreCleanedByTheirOwnDataFolderOnly) {
  struct Case {
    std::string what;
    // Changes the data folder `data` on disk (the engine closed); returns the folder to open.
    std::function<fs::path(const fs::path& data, const fs::path& dir)> change;
    bool cleaned;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path& data, const fs::path&) { return data; }, true},
      {"renamed",
       [](const fs::path& data, const fs::path& dir) {
         fs::rename(data, dir / "renamed");
         return dir / "renamed";
       },
       true},
      {"restored from a backup (a new inode)",
       [](const fs::path& data, const fs::path& dir) {
         copy_folder(data, dir / "backup");
         fs::rename(data, dir / "lost");  // still there while the backup comes back: a new inode
         copy_folder(dir / "backup", data);
         fs::remove_all(dir / "lost");
         return data;
       },
       true},
      {"moved by a copy, the original removed",
       [](const fs::path& data, const fs::path& dir) {
         copy_folder(data, dir / "moved");
         fs::remove_all(data);
         return dir / "moved";
       },
       true},
      {"copied, the original still there",
       [](const fs::path& data, const fs::path& dir) {
         copy_folder(data, dir / "copy");
         return dir / "copy";
       },
       false},
      {"of an older version (no owner recorded)",
       [](const fs::path& data, const fs::path&) {
         fs::remove(data_folder_owner_file(data));
         return data;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture fx;
    const fs::path data = fx.data_dir();
    // A library outside the data folder, which two data folders may share.
    Result<LibraryDirChoice> choice = validate_library_dir(std::nullopt, fx.dir().path() / "shared");
    ASSERT_TRUE(choice.ok());
    Settings settings;
    settings.library_dir = fx.dir().path() / "shared";
    fs::create_directories(data / "Config");
    ASSERT_TRUE(save_json(settings_file(data), settings_to_json(settings)).ok());
    fx.open();
    fx.close();
    const std::string owner = c.what.starts_with("of an older") ? older_version_owner(data) : data_folder_owner(data);
    ASSERT_EQ(owner.size(), 16u);
    const fs::path staged = staging_dir(choice->root) / ("alpha-1@" + owner);
    const fs::path trashed = trash_dir(choice->root) / ("alpha-2@" + owner);
    write_file_making_folders(staged / "game.exe", "MZ");
    write_file_making_folders(trashed / "game.exe", "MZ");

    fx.config().data_dir = c.change(data, fx.dir().path());
    fx.open();
    fx.close();
    EXPECT_EQ(!fs::exists(staged) && !fs::exists(trashed), c.cleaned);
    if (c.cleaned) continue;
    // A copy has an owner of its own; the original still cleans its leftovers.
    EXPECT_NE(data_folder_owner(fx.config().data_dir), owner);
    fx.config().data_dir = data;
    fx.open();
    fx.close();
    EXPECT_EQ(data_folder_owner(data), owner);
    EXPECT_FALSE(fs::exists(staged) || fs::exists(trashed));
  }
}

// A real disk that comes up with another device number (a tmpfs mounted again, in a private
// mount namespace), the data folder and its library restored on it: the crash leftovers are
// still this launcher's, cleaned at the start, and never counted as games.
TEST(DataFolderOwnerTest, ADiskWithAnotherDeviceNumberKeepsTheOwner) {
  if (std::optional<std::string> why_not = testing::enter_private_mount_namespace()) {
    GTEST_SKIP() << "skipped: " << *why_not;
  }
  EngineFixture fx;
  const fs::path disk = fx.dir().path() / "disk";
  const fs::path saved = fx.dir().path() / "saved";
  fs::create_directories(disk);
  if (std::optional<std::string> why_not = testing::mount_tmpfs(disk.string())) GTEST_SKIP() << "skipped: " << *why_not;
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  fx.config().data_dir = disk / "data";
  fx.open();
  fx.close();
  const std::string owner = data_folder_owner(disk / "data");
  ASSERT_EQ(owner.size(), 16u);
  const fs::path trashed = trash_dir(disk / "data") / ("alpha-1@" + owner);
  write_file_making_folders(trashed / "game.exe", std::string(3000, 'x'));
  struct stat before {};
  ASSERT_EQ(::stat((disk / "data").c_str(), &before), 0);

  // The new disk is made while the old one is still there, so that it cannot take its number.
  fs::create_directories(saved);
  ASSERT_FALSE(testing::mount_tmpfs(saved.string()));
  copy_folder(disk / "data", saved / "data");
  ASSERT_EQ(::umount2(disk.c_str(), 0), 0) << "errno " << errno;
  ASSERT_EQ(::mount(saved.c_str(), disk.c_str(), nullptr, MS_MOVE, nullptr), 0) << "errno " << errno;
  struct stat after {};
  ASSERT_EQ(::stat((disk / "data").c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev);

  Engine& engine = fx.open();
  EXPECT_FALSE(fs::exists(trashed));
  Result<StorageInfo> info = storage_info(engine);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(json_get(info.value(), "games_bytes")->as_unsigned(), 0u);
  fx.close();
}

}  // namespace
}  // namespace qm
