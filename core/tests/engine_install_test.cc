// The install, update and repair job end to end against the fake transport: what it leaves in
// the game folder, library.json, the installed-file record and the journal folder, and the
// phases the page sees.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "digest/digest.h"
#include "engine/install_records.h"
#include "engine_install_fixture.h"
#include "ids/ids.h"
#include "json/json.h"
#include "store/store.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// The level file is 70,000 bytes of one letter, beside a readme of a few bytes, so the install
// meets a large, highly repetitive entry as well as a tiny one. Its version text is "1.0.0", from
// revision 1.
BuiltRelease first_version() {
  return build_release(
      star_forge_spec(1, {{"data/readme.txt", "Bienvenue.\n"}, {"data/levels/1.map", std::string(70000, 'a')}}));
}
// Compared with the first version this one changes readme.txt, adds new.bin and lacks
// levels/1.map, so one update shows a replaced, an added and a dropped file. Revision 2 gives the
// version text "1.1.0".
BuiltRelease second_version() {
  return build_release(
      star_forge_spec(2, {{"data/readme.txt", "Bienvenue, version 2.\n"}, {"data/new.bin", "nouveau"}}));
}

// The release with its archive replaced by `archive`, re-described and re-signed: the proof
// and the digest accept it, only the ZIP checks can refuse it.
BuiltRelease with_signed_archive(BuiltRelease r, std::string archive) {
  // Taken before the digest field is overwritten: the manifest still holds the old text, and that
  // text is how the place to patch is found.
  const std::string old_digest = r.archive_sha256;
  r.archive = std::move(archive);
  r.archive_sha256 = hex_lower(sha256(r.archive));
  // Both digests are 64 hex characters, so nothing else in the manifest moves. Its other fields
  // stay as they were built, which means the new archive must still agree with them.
  r.manifest.replace(r.manifest.find(old_digest), old_digest.size(), r.archive_sha256);
  // Signing comes last because the signature covers the manifest's bytes; signed before the
  // replacement, it would be refused as a bad signature and the archive would never be looked at.
  r.signature = sign_manifest(r.manifest, r.spec.key.pair);
  return r;
}

// A file that does not parse fails the test but does not stop it: the caller gets a default value,
// and its own checks then fail as well.
JsonValue read_json(const fs::path& path) {
  auto parsed = parse_json(read_file(path));
  EXPECT_TRUE(std::holds_alternative<JsonValue>(parsed)) << path;
  return std::holds_alternative<JsonValue>(parsed) ? std::get<JsonValue>(parsed) : JsonValue();
}

// Adds two checks that read the disk and the engine's memory after a job. A failed ASSERT in them
// leaves only the helper; the calling test goes on.
class InstallJobTest : public EngineJobTest {
 protected:
  // Nothing of the job is left but the game folder, its record and the journal's copy.
  void expect_no_leftovers(const BuiltRelease& r) {
    // folder_entries gives an empty list for a folder that does not exist, so this accepts an
    // emptied staging folder as well as one that was never made.
    EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
    EXPECT_TRUE(folder_entries(trash_dir(root())).empty());
    EXPECT_FALSE(fs::exists(journal(r.spec.game_id)));
    EXPECT_FALSE(fs::exists(partial(r)));
    EXPECT_FALSE(fs::exists(side_file(r)));
  }
  // `player`: files the game wrote into its folder, kept beside the release's.
  void expect_installed(const BuiltRelease& r, const std::map<std::string, std::string>& player = {}) {
    std::map<std::string, std::string> expected = release_files(r);
    // insert does not replace a key that is present: if `player` named one of the release's files,
    // the release's bytes would still be the expected ones.
    expected.insert(player.begin(), player.end());
    EXPECT_TRUE(folder_files(game_dir(r.spec.game_id)) == expected);
    // A copy made under the engine's lock, so the checks below hold no lock and all see the same
    // moment.
    LibraryState lib = library();
    ASSERT_TRUE(lib.games.contains(r.spec.game_id));
    const InstalledGame& g = lib.games.at(r.spec.game_id);
    EXPECT_EQ(g.release_id, r.spec.release_id);
    EXPECT_EQ(g.revision, r.spec.revision);
    EXPECT_EQ(g.manifest, r.manifest);
    EXPECT_EQ(g.archive_sha256, r.archive_sha256);
    EXPECT_EQ(g.install_dir, game_dir(r.spec.game_id));
    EXPECT_EQ(g.size_bytes, r.unpacked_size);
    // The accepted revision and its archive digest are what a later job compares an offer with to
    // refuse a rollback. An install that left them behind would let an older release through.
    EXPECT_EQ(lib.security.at(r.spec.game_id).max_revision, r.spec.revision);
    EXPECT_EQ(lib.security.at(r.spec.game_id).max_revision_sha256, r.archive_sha256);
    // library.json says the same as memory.
    auto on_disk = load_library(library_file(data_dir()));
    ASSERT_TRUE(on_disk.is_loaded());
    // Compares the whole library, so a field set in memory but not saved, or the reverse, is
    // caught without being listed here.
    EXPECT_EQ(on_disk.value(), lib);
    // The installed-file record lists every file with its size and digest.
    JsonValue rec = read_json(record(r.spec.game_id));
    EXPECT_EQ(json_get_str(rec, "release_id"), r.spec.release_id);
    std::map<std::string, std::string> listed;
    for (const JsonValue& f : json_get(rec, "files")->as_array()) {
      const JsonArray& item = f.as_array();
      // An item is a three-element array: relative name, size in bytes, SHA-256 in lower-case hex.
      ASSERT_EQ(item.size(), 3u);
      // at() throws for a name the release does not have, so a file of the player's that slipped
      // into the record ends the test here.
      const std::string bytes = release_files(r).at(std::string(item[0].as_string()));
      EXPECT_EQ(item[1].as_unsigned(), bytes.size());
      EXPECT_EQ(item[2].as_string(), hex_lower(sha256(bytes)));
      listed[std::string(item[0].as_string())] = bytes;
    }
    // The loop can only judge names that are in the record; this comparison finds a release file
    // the record left out.
    EXPECT_TRUE(listed == release_files(r));
  }
};

// The three runs share one engine and build on each other: the update needs the first install in
// place, and the repair needs the files and the record the update left.
TEST_F(InstallJobTest, InstallUpdateAndRepairLeaveTheReleaseInPlaceAndRecorded) {
  const BuiltRelease v1 = first_version();
  open({v1});
  // Has to exist before the run, since it is the run's log line that is looked up below.
  LogCapture logs;
  JobOutcome installed = run("star-forge");
  EXPECT_EQ(outcome_text(installed), "done " + std::to_string(v1.archive.size()));
  expect_installed(v1);
  expect_no_leftovers(v1);
  // Repeated views of one phase are folded, so the check is on the order of the phases and not on
  // how many progress events were sent.
  EXPECT_EQ(events_.phases("star-forge"), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  EXPECT_TRUE(
      logs.contains(log::Level::Info, "quelmoria_core::engine", "jeu installé : star-forge 1.0.0 (révision 1)"));
  // The journal goes with its copy, the copy first: a crash in between leaves the newer one.
  EXPECT_FALSE(fs::exists(path_with_suffix(journal("star-forge"), ".bak")));

  // An update replaces the folder as a whole (a file the new version drops goes) and keeps
  // the last play time.
  {
    // The block ends the lock before run(), which takes the engine's lock itself. The play time is
    // set by hand because no game is launched here.
    EngineLock lock = engine_->lock();
    lock->library.games.at("star-forge").last_played_at = "2026-02-01T10:00:00Z";
  }
  const BuiltRelease v2 = second_version();
  // Replaces the catalog as a whole: from here the first version is no longer offered.
  offer({v2});
  EXPECT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
  expect_installed(v2);
  expect_no_leftovers(v2);
  EXPECT_EQ(library().games.at("star-forge").last_played_at, "2026-02-01T10:00:00Z");

  // A repair of a damaged game brings every file back and clears the damage mark.
  write_file(game_dir("star-forge") / "data/readme.txt", "abîmé");
  // Together with the writes around it this gives three kinds of difference: a release file with
  // other bytes, a missing one, and a file the release never had.
  fs::remove(game_dir("star-forge") / "data/new.bin");
  write_file(game_dir("star-forge") / "intrus.dll", "x");
  {
    EngineLock lock = engine_->lock();
    lock->broken.insert("star-forge");
  }
  // The update has already removed its archive, as checked above, so the repair starts from an
  // empty Downloads folder and reports the full archive size again.
  EXPECT_EQ(outcome_text(run("star-forge", TaskKind::Repair)), "done " + std::to_string(v2.archive.size()));
  expect_installed(v2, {{"intrus.dll", "x"}});  // not the release's: the game's own, kept
  {
    EngineLock lock = engine_->lock();
    EXPECT_FALSE(lock->broken.contains("star-forge"));
    // Three jobs ran in the same root and it is listed once: an install must not add a root that
    // is already known.
    EXPECT_EQ(lock->library.roots, std::vector<Path>{root()});
  }
}

// A download cut off between its last byte and the next step leaves this state; the job goes
// straight to verification, and the "downloading" phase is absent from the views.
TEST_F(InstallJobTest, ACompletePartialArchiveIsNotDownloadedAgain) {
  const BuiltRelease v1 = first_version();
  open({v1});
  fs::create_directories(partial(v1).parent_path());
  write_file(partial(v1), v1.archive);  // no side file: a complete archive needs none
  EXPECT_EQ(outcome_text(run("star-forge")), "done " + std::to_string(v1.archive.size()));
  EXPECT_EQ(transport_->requests().size(), 1u);  // the statistics event only
  EXPECT_EQ(transport_->requests()[0].operation, FakeOperation::PostJson);
  EXPECT_EQ(events_.phases("star-forge"), (std::vector<std::string>{"verifying", "installing"}));
  expect_installed(v1);
}

// Every refusal before the download: the code and message, no archive requested, and the
// installed version untouched.
TEST_F(InstallJobTest, ProofFailuresRefuseBeforeAnyDownload) {
  // The initialisers below follow this field order. `launcher` comes last with a default, so just
  // the cases about the launcher's own version need to give it.
  struct Case {
    std::string name;
    ReleaseFaults faults;
    std::optional<std::string> min_launcher;
    GameSecurity security;   // max_revision, digest, revoked
    bool withdrawn = false;  // the catalog offers nothing for the game
    CoreError expected;
    std::string launcher = "1.4.0";
  };
  const CoreError rollback{ErrorCode::RollbackRejected, "version plus ancienne que celle déjà acceptée : refusée"};
  ReleaseFaults bad_signature;
  bad_signature.tamper_manifest = true;
  ReleaseFaults other_revision;
  // The catalog says revision 2 for this release while its signed manifest says 3. The signature
  // is valid, so the refusal has to come from comparing the two.
  other_revision.manifest_revision = 3;
  ReleaseFaults other_game;
  other_game.manifest_game_id = "autre-jeu";
  // The release offered is revision 2 throughout. "older revision" has already accepted 3, and 2 <
  // 3. "same revision, other archive" has accepted 2 with another digest. "revoked" has accepted
  // 1, so the rollback rule lets 2 pass and the revoked list has to stop it. Against launcher
  // 1.4.0, a minimum of 1.10.0 is newer by number (10 > 4), although a text comparison would put
  // it lower. "1.4" is not a full version and is refused even for a minimum of 1.0.0.
  const std::vector<Case> cases = {
      {"no release", {}, {}, {}, true, {ErrorCode::Server, "cette version n'est plus proposée"}},
      {"bad signature",
       bad_signature,
       {},
       {},
       false,
       {ErrorCode::SignatureInvalid, "la signature ne correspond pas au manifeste"}},
      {"manifest revision differs",
       other_revision,
       {},
       {},
       false,
       {ErrorCode::ManifestInvalid, "le manifeste ne correspond pas au catalogue"}},
      {"manifest game differs",
       other_game,
       {},
       {},
       false,
       {ErrorCode::ManifestInvalid, "le manifeste ne correspond pas au catalogue"}},
      {"older revision", {}, {}, {"star-forge", 3, "", {}}, false, rollback},
      {"same revision, other archive", {}, {}, {"star-forge", 2, std::string(64, 'e'), {}}, false, rollback},
      {"revoked",
       {},
       {},
       {"star-forge", 1, "", {2}},
       false,
       {ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité"}},
      {"launcher too old",
       {},
       "1.10.0",
       {},
       false,
       {ErrorCode::LauncherOutdated, "ce jeu demande une version plus récente de QUELMORIA"}},
      {"launcher pre-release below its release",
       {},
       "1.4.0",
       {},
       false,
       {ErrorCode::LauncherOutdated, "ce jeu demande une version plus récente de QUELMORIA"},
       "1.4.0-beta.2"},
      {"launcher version not readable",
       {},
       "1.0.0",
       {},
       false,
       {ErrorCode::LauncherOutdated, "ce jeu demande une version plus récente de QUELMORIA"},
       "1.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Must precede open(): engine_config() copies the launcher version into the engine when it is
    // made.
    launcher_version_ = c.launcher;
    ReleaseSpec spec = star_forge_spec(2, {{"a.txt", "a"}});
    spec.faults = c.faults;
    spec.min_launcher_version = c.min_launcher;
    const BuiltRelease release = build_release(spec);
    EngineState state;
    // An empty game id marks a case without history; the security entry is then left out
    // altogether, as for a game never installed.
    if (!c.security.game_id.empty()) state.library.security["star-forge"] = c.security;
    // For the withdrawn case the catalog is present but empty, so queue() builds a bare task
    // without a release and the job itself finds that nothing is offered.
    open(c.withdrawn ? std::vector<BuiltRelease>{} : std::vector<BuiltRelease>{release}, std::move(state));
    const JobOutcome outcome = run("star-forge");
    ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed);
    EXPECT_EQ(*outcome.error, c.expected);
    // Other kinds of request are allowed; what matters is that no archive was asked for.
    for (const RecordedRequest& r : transport_->requests()) EXPECT_NE(r.operation, FakeOperation::Download);
    // Even the Games folder is not created, so a refusal leaves no trace in the library.
    EXPECT_FALSE(fs::exists(root() / "Games"));
  }
}

TEST_F(InstallJobTest, ARevisionEqualToTheAcceptedOneWithoutDigestIsAccepted) {
  const BuiltRelease v1 = first_version();
  EngineState state;
  // With an empty digest there is nothing to compare the archive with, so an equal revision
  // passes. With another digest recorded, the same revision is refused as a rollback in the table
  // above.
  state.library.security["star-forge"] = GameSecurity{"star-forge", 1, "", {}};
  // Build data after "+" does not count in the order of versions, so this launcher equals the
  // minimum 2.0.0-rc.1, and equal is enough.
  launcher_version_ = "2.0.0-rc.1+build.7";
  ReleaseSpec spec = star_forge_spec(1, {{"a.txt", "a"}});
  spec.min_launcher_version = "2.0.0-rc.1";
  const BuiltRelease release = build_release(spec);
  open({release}, std::move(state));
  EXPECT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
}

// Failures after the download: the previous version stays, and the partial archive goes or
// stays as the failure table says.
TEST_F(InstallJobTest, BadArchivesFailAndKeepThePreviousVersion) {
  // `make` is called inside the loop, so a case can shape its release or damage its bytes.
  // `partial_deleted` tells whether the downloaded archive is given up or kept.
  struct Case {
    std::string name;
    std::function<BuiltRelease()> make;
    ErrorCode code;
    std::string message;  // empty: only the code is checked
    bool partial_deleted;
  };
  const std::vector<Case> cases = {
      {"digest mismatch",
       [] {
         ReleaseSpec s = star_forge_spec(2, {{"a.txt", "a"}});
         // The manifest keeps the digest of the untouched archive, so the signature passes and the
         // mismatch appears once the download is hashed.
         s.faults.tamper_archive = true;
         return build_release(s);
       },
       ErrorCode::HashMismatch, "l'archive téléchargée ne correspond pas à son empreinte signée", true},
      {"unsafe entry name",
       [] {
         return build_release(star_forge_spec(2, {{"../evil.txt", "x"}}));
       },
       ErrorCode::ArchiveUnsafe, "", true},
      {"corrupt data",
       [] {
         BuiltRelease r = build_release(star_forge_spec(2, {{"a.txt", std::string(5000, 'z')}}));
         std::string archive = r.archive;
         // A ZIP local header has 30 fixed bytes, then the name, then the data when there is no
         // extra field. With an 8-letter name, 30 + 8 + 2 = 40 is the third data byte. XOR with a
         // non-zero value is sure to change it, and the length stays the same.
         archive[30 + r.spec.executable.size() + 2] ^= 0x55;  // inside the executable's data
         return with_signed_archive(r, archive);
       },
       ErrorCode::ArchiveCorrupt, "", true},
      {"file count differs",
       [] {
         ReleaseSpec s = star_forge_spec(2, {{"a.txt", "a"}});
         // The archive holds two files, a.txt and the executable; the manifest announces seven.
         s.faults.manifest_file_count = 7;
         return build_release(s);
       },
       ErrorCode::ArchiveUnsafe, "nombre de fichiers différent du manifeste (2 au lieu de 7)", true},
      {"executable missing",
       [] {
         ReleaseSpec s = star_forge_spec(2, {{"a.txt", "a"}});
         s.faults.omit_executable = true;
         return build_release(s);
       },
       ErrorCode::ExeMissing, "l'exécutable du manifeste est absent de l'archive", true},
      {"executable not a Windows program",
       [] {
         ReleaseSpec s = star_forge_spec(2, {{"a.txt", "a"}});
         // A shell script in place of the executable. The archive is exactly what was signed and
         // its file is present, so this is the one case where the partial archive stays.
         s.executable_bytes = "#!/bin/sh\n";
         return build_release(s);
       },
       ErrorCode::ExeMissing, "l'exécutable du jeu n'est pas un programme Windows", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // a.txt holds "ancien" here and other bytes in the bad releases that carry it, so a
    // half-applied update would show in the folder comparison.
    const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "ancien"}}));
    open({v1});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);

    const BuiltRelease bad = c.make();
    offer({bad});
    const JobOutcome outcome = run("star-forge", TaskKind::Update);
    ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed) << outcome_text(outcome);
    EXPECT_EQ(outcome.error->code, c.code) << outcome.error->message;
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error->message, c.message);
    }
    EXPECT_TRUE(folder_files(game_dir("star-forge")) == release_files(v1));
    EXPECT_EQ(library().games.at("star-forge").revision, 1u);
    EXPECT_EQ(fs::exists(partial(bad)), !c.partial_deleted);
    EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
    EXPECT_FALSE(fs::exists(journal("star-forge")));
  }
}

TEST_F(InstallJobTest, TooLittleRoomToUnpackFailsBeforeExtracting) {
  const BuiltRelease v1 = first_version();
  open({v1});
  fs::create_directories(partial(v1).parent_path());
  // The archive is already complete, so no download has to find room and the refusal comes from
  // the check before unpacking.
  write_file(partial(v1), v1.archive);
  // Declared before the ScopedPlatform that puts it in place, so it is destroyed after it and the
  // engine never calls a dead layer.
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  // One byte less than needed: the unpacked size, a twentieth more, and 64 MiB. For 1,000,000
  // bytes that is 1,000,000 + 50,000 + 67,108,864 = 68,158,864, so 68,158,863 is refused.
  faults.set_free_space(v1.unpacked_size + v1.unpacked_size / 20 + 64 * 1024 * 1024 - 1);
  const JobOutcome outcome = run("star-forge");
  ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed);
  EXPECT_EQ(*outcome.error, (CoreError{ErrorCode::DiskSpace, "espace disque insuffisant pour installer le jeu"}));
  EXPECT_TRUE(fs::exists(partial(v1)));  // kept for when there is room
  EXPECT_TRUE(folder_entries(staging_dir(root())).empty());

  // Exactly the required amount is enough. This run starts from the partial archive the refused
  // one kept.
  faults.set_free_space(v1.unpacked_size + v1.unpacked_size / 20 + 64 * 1024 * 1024);
  EXPECT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
}

// The swap's failures, each injected at one file operation: the table of what stays.
TEST_F(InstallJobTest, SwapFailuresPutThePreviousVersionBack) {
  const BuiltRelease v1 = first_version();
  const BuiltRelease v2 = second_version();
  struct Case {
    std::string name;
    // Receives the fault layer when the case runs, because that layer is made anew for each
    // update.
    std::function<void(FaultInjectingPlatform&)> inject;
    CoreError expected;
  };
  const std::string aside = "mise de côté de la version précédente (un fichier du jeu est peut-être ouvert)";
  const std::vector<Case> cases = {
      {"old folder held open",
       [&](FaultInjectingPlatform& f) {
         // The two numbers are how many matching calls pass first and how many then fail: here the
         // first fails and later ones work. The first rename to touch the game folder is the one
         // that sets it aside.
         f.add_rule({Op::RenameNoreplace, std::nullopt, errno_error(EBUSY), 0, 1,
                     [&](const Path& p) { return p == game_dir("star-forge"); }});
       },
       core_error_from_io(aside, errno_error(EBUSY))},
      {"new folder cannot be placed",
       [&](FaultInjectingPlatform& f) {
         // Matches a folder lying directly in staging, so the old version has already gone aside
         // when this fails and has to be renamed back, a rename this rule does not touch.
         f.add_rule({Op::RenameNoreplace, std::nullopt, errno_error(EIO), 0, 1,
                     [&](const Path& p) { return p.parent_path() == staging_dir(root()); }});
       },
       core_error_from_io("mise en place de la nouvelle version", errno_error(EIO))},
      {"journal cannot be written",
       [&](FaultInjectingPlatform& f) {
         // Matches by parent folder, so it covers whatever name the journal is written under, and
         // -1 keeps it failing for the whole run.
         f.add_rule({Op::OpenForWrite, std::nullopt, errno_error(ENOSPC), 0, -1,
                     [&](const Path& p) { return p.parent_path() == journal("star-forge").parent_path(); }});
       },
       core_error_from_io("enregistrement de l'état local", errno_error(ENOSPC))},
      {"library cannot be saved",
       [&](FaultInjectingPlatform& f) {
         // The save goes through a ".tmp" file beside library.json; failing there leaves the real
         // file unopened, which is why its bytes can be compared afterwards.
         f.fail_always(Op::OpenForWrite, path_with_suffix(library_file(data_dir()), ".tmp"), errno_error(EIO));
       },
       core_error_from_io("enregistrement de l'état local", errno_error(EIO))},
      {"installed-file record cannot be saved",
       [&](FaultInjectingPlatform& f) {
         f.fail_always(Op::OpenForWrite, path_with_suffix(record("star-forge"), ".tmp"), errno_error(EIO));
       },
       core_error_from_io("enregistrement de l'état local", errno_error(EIO))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    open({v1});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    // Taken after the first version is installed and before the second is offered: the state that
    // each failure has to return to.
    const std::string record_before = read_file(record("star-forge"));
    const std::string library_before = read_file(library_file(data_dir()));
    const LibraryState memory_before = library();

    offer({v2});
    // The lambda limits the faults to the update: the real platform is back before the checks read
    // the disk.
    JobOutcome outcome = [&] {
      FaultInjectingPlatform faults(platform::posix());
      ScopedPlatform installed(faults);
      c.inject(faults);
      return run("star-forge", TaskKind::Update);
    }();
    ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed) << outcome_text(outcome);
    EXPECT_EQ(*outcome.error, c.expected);
    // The previous version, its record and library.json as they were; memory agrees.
    EXPECT_TRUE(folder_files(game_dir("star-forge")) == release_files(v1));
    EXPECT_EQ(read_file(record("star-forge")), record_before);
    // The copy must describe the first version too; one naming the second version's files would
    // contradict the folder that was put back.
    EXPECT_EQ(read_file(path_with_suffix(record("star-forge"), ".bak")), record_before);
    EXPECT_EQ(read_file(library_file(data_dir())), library_before);
    EXPECT_EQ(library(), memory_before);
    EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
    EXPECT_TRUE(folder_entries(trash_dir(root())).empty());
    EXPECT_FALSE(fs::exists(journal("star-forge")));
    EXPECT_TRUE(fs::exists(partial(v2)));  // the verified archive stays for another try
  }
}

TEST_F(InstallJobTest, AnObstacleWhereTheGameFolderGoesIsLeftAlone) {
  const BuiltRelease v1 = first_version();
  open({v1});
  fs::create_directories(root() / "Games");
  // A plain file under the game's name, unknown to the library. The job may neither replace it nor
  // move it to the trash.
  write_file(game_dir("star-forge"), "un fichier, pas un dossier");
  const JobOutcome outcome = run("star-forge");
  ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed);
  EXPECT_EQ(*outcome.error, (CoreError{ErrorCode::InvalidPath, "le dossier du jeu n'est pas un dossier ordinaire"}));
  EXPECT_EQ(read_file(game_dir("star-forge")), "un fichier, pas un dossier");
  EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
  EXPECT_FALSE(fs::exists(journal("star-forge")));
  EXPECT_FALSE(library().games.contains("star-forge"));

  // A link to a folder is not a folder either: nothing is written through it.
  fs::remove(game_dir("star-forge"));
  fs::create_directories(tmp_->path() / "ailleurs");
  fs::create_directory_symlink(tmp_->path() / "ailleurs", game_dir("star-forge"));
  EXPECT_EQ(run("star-forge").error->code, ErrorCode::InvalidPath);
  // Had the link been followed, the game's files would have landed in this folder outside the
  // library.
  EXPECT_TRUE(folder_entries(tmp_->path() / "ailleurs").empty());
}

// When the previous version cannot be put back, the journal stays: it is the only way back to
// the folder in the trash, and the next opening replays it.
TEST_F(InstallJobTest, APreviousVersionThatCannotComeBackKeepsItsJournal) {
  const BuiltRelease v1 = first_version();
  const BuiltRelease v2 = second_version();
  open({v1});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  offer({v2});
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  // The old folder goes aside; then every rename into its place fails: the new version's,
  // then the way back.
  faults.add_rule({Op::RenameNoreplace, std::nullopt, errno_error(EIO), 1, -1,
                   [&](const Path& p) { return p == game_dir("star-forge"); }});
  const JobOutcome outcome = run("star-forge", TaskKind::Update);
  ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed);
  ASSERT_TRUE(fs::exists(journal("star-forge")));
  JsonValue j = read_json(journal("star-forge"));
  EXPECT_EQ(json_get_str(j, "stage"), "swap");
  const std::string trash = std::string(*json_get_str(j, "trash"));
  // The journal's "trash" is used as a path as it stands, and the whole first version is found
  // there, so the record really leads back to the files.
  EXPECT_TRUE(folder_files(trash) == release_files(v1));
  // The new version is dropped even though the old one is not back; its archive can be unpacked
  // again, the folder in the trash cannot be remade that way.
  EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
}

TEST_F(InstallJobTest, ACancelWhileTheGameRunsDropsTheExtractedFolder) {
  const BuiltRelease v1 = first_version();
  const BuiltRelease v2 = second_version();
  open({v1});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  offer({v2});
  {
    EngineLock lock = engine_->lock();
    // An entry in `running` is enough to make the job wait before the swap; no process is started.
    lock->running["star-forge"] = RunningGame{};
  }
  // queue() returns the byte that the runner entry holds too, so the test steers the job as the
  // engine would. run() is not used because it would block this thread.
  auto control = queue("star-forge", TaskKind::Update);
  std::thread job([&] {
    JobOutcome outcome = run_install_job(engine_, "star-forge", "update", control);
    EXPECT_EQ(outcome_text(outcome), "cancelled");
  });
  // Waits until the job reached the wait, then pauses (ignored there) and cancels.
  for (int i = 0; i < 2000 && folder_entries(staging_dir(root())).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  control->exchange(static_cast<std::uint8_t>(JobControlValue::Pause));
  // The fixture polls for the game's end every 5 ms, so 30 ms leaves room for several looks at the
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(folder_entries(staging_dir(root())).empty());  // a pause does not end the wait
  control->exchange(static_cast<std::uint8_t>(JobControlValue::Cancel));
  // The join comes before the folder checks, since the job removes its staging folder on its own
  // thread.
  job.join();
  EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
  EXPECT_TRUE(folder_files(game_dir("star-forge")) == release_files(v1));
  EXPECT_FALSE(fs::exists(journal("star-forge")));
  EXPECT_TRUE(fs::exists(partial(v2)));  // the worker deletes it for a cancel
}

TEST_F(InstallJobTest, WithoutAControlByteTheJobIsCancelled) {
  const BuiltRelease v1 = first_version();
  open({v1});
  // Puts the task and runner entry in place as usual; the control byte it returns is dropped, so
  // the null below is the one thing that differs from a normal run.
  queue("star-forge", TaskKind::Install);
  // Nobody could pause or cancel it: the download stops at its first chunk.
  const JobOutcome outcome = run_install_job(engine_, "star-forge", "install", nullptr);
  EXPECT_EQ(outcome_text(outcome), "cancelled");
  EXPECT_FALSE(fs::exists(game_dir("star-forge")));
}

}  // namespace
}  // namespace qm::testing
