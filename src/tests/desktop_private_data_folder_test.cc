#include "desktop/private_data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

using testing::mode_of;

void make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A data folder an earlier build made under a umask of 002: every folder of it is made 0700;
// files, the player's own links and the library's content are left as they are.
TEST(PrivateDataFolder, TheFolderAndItsSubfoldersAreMadePrivate) {
  testing::TempDir dir;
  const fs::path data = dir / "org.quelmoria.test";
  make_folder(data, 0775);
  make_folder(data / "Config", 0775);
  make_folder(data / "Config" / "installs", 0777);
  make_folder(data / "Cache" / "images", 0750);
  make_folder(data / "Logs", 0705);
  make_folder(data / "Games" / "star-forge" / "data", 0777);
  make_folder(dir / "elsewhere", 0777);
  fs::create_directory_symlink(dir / "elsewhere", data / "Downloads");
  testing::write_file(data / "Config" / "settings.json", "{}");
  ::chmod((data / "Config" / "settings.json").c_str(), 0664);

  EXPECT_EQ(make_data_folder_private(data), std::nullopt);
  for (const char* folder : {"", "Config", "Config/installs", "Cache", "Cache/images", "Logs", "Games"}) {
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(data / "Config" / "settings.json"), 0664u);
  EXPECT_EQ(mode_of(data / "Games" / "star-forge" / "data"), 0777u) << "the library's content is not walked";
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0777u) << "a link of the player's is not followed";

  // A missing data folder is made private, whatever the umask.
  const mode_t previous = ::umask(002);
  EXPECT_EQ(make_data_folder_private(dir / "new" / "org.quelmoria.test"), std::nullopt);
  ::umask(previous);
  EXPECT_EQ(mode_of(dir / "new" / "org.quelmoria.test"), 0700u);
}

// Whatever another account owns in the data folder stops the start, named in the message:
// its content cannot be trusted, and a link it planted is never followed.
TEST(PrivateDataFolder, AnythingOwnedByAnotherAccountStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to give a folder to another account";
  struct Case {
    const char* name;
    const char* owned;  // the path, in the data folder, given to another account
    std::function<void(const fs::path& data, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"the data folder", "", [](const fs::path&, const fs::path&) {}},
      {"a subfolder", "Config", [](const fs::path& data, const fs::path&) { make_folder(data / "Config", 0755); }},
      {"a subfolder's subfolder", "Config/installs",
       [](const fs::path& data, const fs::path&) { make_folder(data / "Config" / "installs", 0700); }},
      {"a settings file", "Config/settings.json",
       [](const fs::path& data, const fs::path&) {
         make_folder(data / "Config", 0700);
         testing::write_file(data / "Config" / "settings.json", R"({"library_dir":"/tmp/x"})");
       }},
      {"a link in place of a subfolder", "Config",
       [](const fs::path& data, const fs::path& elsewhere) {
         make_folder(elsewhere, 0777);
         fs::create_directory_symlink(elsewhere, data / "Config");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path data = dir / "org.quelmoria.test";
    make_folder(data, 0775);
    c.make(data, dir / "elsewhere");
    const fs::path owned = std::string(c.owned).empty() ? data : data / c.owned;
    ASSERT_EQ(::lchown(owned.c_str(), kNobody, kNobody), 0);

    std::optional<std::string> refused = make_data_folder_private(data);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(owned.string() + " appartient à un autre compte (uid 65534)"), std::string::npos)
        << *refused;
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_EQ(mode_of(dir / "elsewhere"), 0777u) << "the planted link was followed";
    }
  }
}

// A file root left in the player's folder (a start under sudo that kept the player's home) is
// no other account's word: the start goes on. A folder of root's still stops it.
TEST(PrivateDataFolder, RootsFilesAreNoStrangersButItsFoldersAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to play another player";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path data = dir / "org.quelmoria.test";
  make_folder(data / "Config", 0700);
  testing::write_file(data / "Config" / "settings.json", "{}");
  for (const char* path : {"", "Config"}) ASSERT_EQ(::lchown((data / path).c_str(), kNobody, kNobody), 0);
  const fs::path roots_folder = data / "Cache";

  // The check runs as the player (nobody here), in a child so that this process stays root.
  auto verdict_as_player = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::_exit(make_data_folder_private(data).has_value() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(verdict_as_player(), 0) << "a settings file of root's stopped the start";
  make_folder(roots_folder, 0755);
  EXPECT_EQ(verdict_as_player(), 1) << "a folder of root's was accepted";
}

}  // namespace
}  // namespace qm::desktop
