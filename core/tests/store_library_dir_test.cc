// The library root in effect, the page's settings view, and the checks on a chosen folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/test_support.h"

namespace qm {
namespace {

using platform::DriveType;
using testing::TempDir;

// --- root in effect and settings view -----------------------------------------------------

TEST(StoreLibraryRoot, EffectiveRootAndView) {
  // Stands for the default location. It is used as the root exactly as given, whereas a chosen
  // folder gets "QUELMORIA" appended.
  const Path data = "/home/u/.local/share/quelmoria";
  struct Case {
    std::optional<Path> library_dir;
    Path root;
  };
  // A trailing slash makes no difference to the root. The last path needs its explicit length of
  // 10 (8 characters, the NUL and "y"), since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {std::nullopt, data},
      {Path("/media/Jeux"), "/media/Jeux/QUELMORIA"},
      {Path("/media/Jeux/"), "/media/Jeux/QUELMORIA"},
      {Path(""), data},                              // empty: no folder chosen
      {Path("Jeux/x"), data},                        // relative: no folder chosen
      {Path(std::string("/media/x\0y", 10)), data},  // would be cut short at the NUL
  };
  for (const Case& c : cases) {
    Settings s;
    s.library_dir = c.library_dir;
    EXPECT_EQ(effective_library_root(s, data), c.root) << c.library_dir.value_or("(none)");
  }

  Settings none;
  // The view shows the root in effect, not the stored setting: with no folder chosen,
  // `library_dir` is the default path here, where the settings file has null.
  EXPECT_EQ(json_to_string(settings_view(none, data)),
            R"({"language":"system","auto_update_games":true,"minimize_on_launch":false,)"
            R"("library_dir":"/home/u/.local/share/quelmoria",)"
            R"("default_library_dir":"/home/u/.local/share/quelmoria"})");

  // With a folder chosen, the two paths differ, and the appended "/QUELMORIA" follows the replaced
  // byte. The expected text switches to an ordinary literal for that line because raw strings do
  // not process escapes.
  Settings chosen{"en", false, true, Path("/media/Jeux \xff")};
  EXPECT_EQ(json_to_string(settings_view(chosen, data)),
            R"({"language":"en","auto_update_games":false,"minimize_on_launch":true,)"
            "\"library_dir\":\"/media/Jeux \xEF\xBF\xBD/QUELMORIA\","
            R"("default_library_dir":"/home/u/.local/share/quelmoria"})");
}

// --- validate_library_dir -------------------------------------------------------------------

// The real platform, with the drive type, WINDIR and probe writing under the test's control.
// (The fault-injecting platform fails calls; a drive type is an answer, not a failure.)
class FakeOs final : public platform::Platform {
 public:
  // Fixed by default, so tests that are not about drives get past the drive check. It can also
  // hold an error, to stand for a query that fails.
  IoResult<DriveType> drive = DriveType::Fixed;
  std::vector<Path> drive_queries;
  // Unset means that WINDIR is absent, whatever the real environment contains.
  std::optional<std::string> windir;
  std::optional<IoError> write_failure;
  // Paths passed to `open_for_write` only; `create_new` and the other calls are forwarded without
  // being recorded.
  std::vector<Path> written;

  IoResult<DriveType> drive_type(const Path& p) override {
    drive_queries.push_back(p);
    return drive;
  }
  std::optional<std::string> getenv(std::string_view name) override {
    return name == "WINDIR" ? windir : os.getenv(name);
  }
  // The path is recorded before the failure is returned, so an attempt that fails is listed as
  // well.
  IoResult<std::unique_ptr<platform::WritableFile>> open_for_write(const Path& p) override {
    written.push_back(p);
    if (write_failure) return *write_failure;
    return os.open_for_write(p);
  }

  IoResult<std::unique_ptr<platform::WritableFile>> create_new(const Path& p) override { return os.create_new(p); }
  IoResult<std::unique_ptr<platform::ReadableFile>> open_for_read(const Path& p) override {
    return os.open_for_read(p);
  }
  IoStatus rename_replace(const Path& a, const Path& b) override { return os.rename_replace(a, b); }
  IoStatus rename_noreplace(const Path& a, const Path& b) override { return os.rename_noreplace(a, b); }
  IoStatus remove_file(const Path& p) override { return os.remove_file(p); }
  IoStatus remove_dir(const Path& p) override { return os.remove_dir(p); }
  IoStatus copy_file(const Path& a, const Path& b) override { return os.copy_file(a, b); }
  IoStatus set_mode(const Path& p, std::uint32_t m) override { return os.set_mode(p, m); }
  IoStatus create_dir(const Path& p) override { return os.create_dir(p); }
  IoStatus create_dir_all(const Path& p) override { return os.create_dir_all(p); }
  IoResult<std::vector<std::string>> list_dir(const Path& p) override { return os.list_dir(p); }
  IoStatus sync_dir(const Path& p) override { return os.sync_dir(p); }
  IoResult<platform::FileInfo> symlink_metadata(const Path& p) override { return os.symlink_metadata(p); }
  IoResult<platform::FileInfo> metadata(const Path& p) override { return os.metadata(p); }
  IoResult<std::uint64_t> free_space(const Path& p) override { return os.free_space(p); }
  std::uint32_t current_pid() override { return os.current_pid(); }
  unsigned __int128 now_unix_nanos() override { return os.now_unix_nanos(); }

 private:
  // Bound to the POSIX platform directly. Forwarding to the current platform instead would call
  // this object again while the fixture has it installed.
  platform::Platform& os = platform::posix();
};

// GoogleTest builds a new fixture for each test, so the drive answer, WINDIR and the recorded
// paths always start from their defaults.
class ValidateLibraryDir : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = platform::set_current_for_testing(&os_); }
  // Puts back what was current before `SetUp`, so the global pointer does not outlive `os_`.
  void TearDown() override { platform::set_current_for_testing(previous_); }

  // Directory iteration has no fixed order and the names are not sorted, so callers compare
  // against lists of at most one name.
  std::vector<std::string> entries(const Path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  TempDir tmp_;
  FakeOs os_;
  platform::Platform* previous_ = nullptr;
};

// The two messages tell which check refused the path: this one is about its form, the next one
// about the drive.
constexpr std::string_view kNotLocalDisk = "choisissez un dossier d'un disque de cet ordinateur";
constexpr std::string_view kNotAcceptedDrive = "les lecteurs réseau et optiques ne sont pas acceptés";

TEST_F(ValidateLibraryDir, RefusesPathsThatAreNotPlainAbsolute) {
  // A real, existing folder, so the refusals below come from how the path is written. The one
  // ending in "/../" plus the folder's own name even leads back to this folder and is still
  // refused.
  const std::string t = tmp_.path().string();
  for (const std::string& chosen :
       {std::string(""), std::string("Jeux"), std::string("./Jeux"),
        "/" + t,  // "//" start: left to the system by POSIX
        t + "/../" + tmp_.path().filename().string(), t + "/./x", t + "/x/..", std::string("/.")}) {
    auto r = validate_library_dir(std::nullopt, chosen);
    ASSERT_FALSE(r.ok()) << chosen;
    EXPECT_EQ(r.error(), (CoreError{ErrorCode::InvalidPath, std::string(kNotLocalDisk)})) << chosen;
  }
  // The form is checked first: no drive was queried and nothing was created.
  EXPECT_TRUE(os_.drive_queries.empty());
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(ValidateLibraryDir, DriveTypeOfTheNearestExistingAncestor) {
  std::filesystem::create_directory(tmp_ / "Jeux");
  // Only "Jeux" exists, so the drive must be looked up there, once, and not on the two levels
  // still to be created.
  const Path chosen = tmp_ / "Jeux" / "deeper" / "still";
  struct Case {
    IoResult<DriveType> drive;
    bool accepted;
  };
  // Only the three local types pass. An unknown type and a failed query are refused with the same
  // message as a network drive.
  const std::vector<Case> cases = {
      {DriveType::Fixed, true},
      {DriveType::Removable, true},
      {DriveType::RamDisk, true},
      {DriveType::Remote, false},
      {DriveType::Optical, false},
      {DriveType::Unknown, false},
      {IoError::from_kind(IoErrorKind::PermissionDenied), false},
  };
  for (const Case& c : cases) {
    os_.drive = c.drive;
    // The list grows with each call, so it is emptied to check one round at a time.
    os_.drive_queries.clear();
    auto r = validate_library_dir(std::nullopt, chosen);
    EXPECT_EQ(os_.drive_queries, std::vector<Path>{tmp_ / "Jeux"});
    if (c.accepted) {
      EXPECT_TRUE(r.ok());
      // An accepted round creates the missing folders. Left in place, they would become the
      // nearest existing ancestor and the next round would query a different path.
      std::filesystem::remove_all(tmp_ / "Jeux" / "deeper");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (CoreError{ErrorCode::InvalidPath, std::string(kNotAcceptedDrive)}));
      EXPECT_FALSE(std::filesystem::exists(tmp_ / "Jeux" / "deeper"));
    }
  }

  // A NUL would cut the path short in every system call.
  os_.drive = DriveType::Fixed;
  // The length 4 keeps the NUL and the "b" after it. The drive is fixed here, yet the refusal
  // carries the drive message, not the one about the path's form.
  auto r = validate_library_dir(std::nullopt, Path(tmp_.path().string() + std::string("/a\0b", 4)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNotAcceptedDrive);
}

TEST_F(ValidateLibraryDir, LauncherAndSystemFoldersInOrder) {
  // Neither this folder nor the Windows one is ever created, so the comparison has to work on the
  // paths themselves.
  const Path exe = tmp_ / "opt" / "quelmoria";
  const Path win = tmp_ / "win";
  os_.windir = win.string();
  struct Case {
    Path chosen;
    std::string_view message;  // empty: accepted
  };
  // Both texts are named strings because the rows hold only views into them; they must live as
  // long as `cases`.
  const std::string program = "ce dossier appartient au programme QUELMORIA";
  const std::string windows = "le dossier de Windows n'est pas accepté";
  // The folder itself, with or without a trailing slash, and anything below it are refused. Names
  // are compared whole: "quelmoria2" and "window" merely begin like a refused folder and are
  // accepted.
  const std::vector<Case> cases = {
      {exe, program},        {exe.string() + "/", program},     {exe / "games", program}, {win / "Temp" / "x", windows},
      {win, windows},        {tmp_ / "opt" / "quelmoria2", ""},  // a sibling whose name starts the same
      {tmp_ / "window", ""},
  };
  for (const Case& c : cases) {
    auto r = validate_library_dir(exe, c.chosen);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.chosen;
    } else {
      ASSERT_FALSE(r.ok()) << c.chosen;
      EXPECT_EQ(r.error(), (CoreError{ErrorCode::InvalidPath, std::string(c.message)})) << c.chosen;
    }
  }
  // A refusal comes before any folder is created, even though the accepted sibling has by now
  // created "opt".
  EXPECT_FALSE(std::filesystem::exists(exe));
  EXPECT_FALSE(std::filesystem::exists(win));

  // The drive check comes before the launcher's folder; the launcher's before the system's.
  os_.drive = DriveType::Remote;
  EXPECT_EQ(validate_library_dir(exe, exe).error().message, kNotAcceptedDrive);
  os_.drive = DriveType::Fixed;
  // Both checks now match the same folder, so the message shows which one runs first.
  os_.windir = exe.string();
  EXPECT_EQ(validate_library_dir(exe, exe).error().message, program);

  // Without WINDIR, or without a known launcher folder, those checks are skipped.
  os_.windir.reset();
  EXPECT_TRUE(validate_library_dir(std::nullopt, win / "Temp" / "x").ok());
  EXPECT_TRUE(validate_library_dir(std::nullopt, exe).ok());
}

TEST_F(ValidateLibraryDir, RootThatIsAFileOrALink) {
  std::filesystem::create_directories(tmp_ / "file-case");
  // A regular file already holds the name the root needs. The create error is reported as it
  // comes, as `Io` with code 17.
  testing::write_file(tmp_ / "file-case" / "QUELMORIA", "x");
  auto r = validate_library_dir(std::nullopt, tmp_ / "file-case");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CoreError{ErrorCode::Io, "création du dossier : AlreadyExists (code 17)"}));

  std::filesystem::create_directories(tmp_ / "elsewhere");
  std::filesystem::create_directories(tmp_ / "link-case");
  // Here the name is taken by a link to a real folder. It gets a different error from the file
  // case: the root must be an ordinary folder, not a link to one.
  std::filesystem::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "link-case" / "QUELMORIA");
  r = validate_library_dir(std::nullopt, tmp_ / "link-case");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CoreError{ErrorCode::InvalidPath, "le dossier choisi n'est pas un dossier ordinaire"}));
  EXPECT_TRUE(os_.written.empty());  // no probe through the link
  EXPECT_TRUE(entries(tmp_ / "elsewhere").empty());
}

TEST_F(ValidateLibraryDir, ProbeFailureKeepsTheCreatedRoot) {
  // ENOSPC is reported as `DiskSpace` rather than the general `Io`, so a full disk can be told
  // apart from other write failures.
  os_.write_failure = platform::io_error_from_errno(ENOSPC);
  auto r = validate_library_dir(std::nullopt, tmp_ / "Jeux");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CoreError{ErrorCode::DiskSpace, "écriture dans le dossier : StorageFull (code 28)"}));
  // The folders made before the probe are not rolled back when it fails.
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "Jeux" / "QUELMORIA"));
}

TEST_F(ValidateLibraryDir, SuccessCreatesTheRootAndRemovesTheProbe) {
  // Neither level exists yet, so the call has to create the whole chain, and the space in the name
  // must survive.
  const Path chosen = tmp_ / "Jeux" / "Steam like";
  auto r = validate_library_dir(std::nullopt, chosen);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->root, chosen / "QUELMORIA");
  EXPECT_TRUE(std::filesystem::is_directory(r->root));
  EXPECT_GT(r->free_bytes, 0u);

  // The probe, then the root's marker (written beside itself and renamed into place).
  ASSERT_EQ(os_.written.size(), 2u);
  EXPECT_EQ(os_.written[0].parent_path(), r->root);
  // `rfind` with position 0 matches only at the start, so this is a prefix test. The size check
  // that follows makes sure something comes after the prefix.
  EXPECT_EQ(os_.written[0].filename().string().rfind(".ecriture-", 0), 0u);
  EXPECT_GT(os_.written[0].filename().string().size(), std::string(".ecriture-").size());
  EXPECT_EQ(os_.written[1], r->root / ".bibliotheque-quelmoria.tmp");
  // One entry is left: the probe is gone and the marker stands under its final name, without
  // ".tmp".
  EXPECT_EQ(entries(r->root), std::vector<std::string>{".bibliotheque-quelmoria"});

  // An existing root is accepted again, with a fresh probe name and the marker it has.
  auto again = validate_library_dir(std::nullopt, chosen);
  ASSERT_TRUE(again.ok());
  // Three writes in total, not four: the second call adds its probe but does not write the marker
  // again.
  ASSERT_EQ(os_.written.size(), 3u);
  EXPECT_NE(os_.written[0], os_.written[2]);
}

TEST(StoreErrors, Helpers) {
  EXPECT_EQ(invalid_path_error("x"), (CoreError{ErrorCode::InvalidPath, "x"}));
  // No error in, no error out: both helpers pass `nullopt` through, so a caller can hand them a
  // status directly.
  EXPECT_EQ(create_dir_error(std::nullopt), std::nullopt);
  EXPECT_EQ(write_probe_error(std::nullopt), std::nullopt);
  // An error built from a kind alone has no system code, so the text ends without the "(code 17)"
  // seen in the file case above.
  EXPECT_EQ(create_dir_error(IoError::from_kind(IoErrorKind::PermissionDenied)),
            (CoreError{ErrorCode::Io, "création du dossier : PermissionDenied"}));
}

}  // namespace
}  // namespace qm
