/*
 * Builds archives in memory, extracts them into a staging folder and checks the outcome, the
 * digests and the tree left on disk. The usual path is a ZipFixture turned into bytes, a
 * ZipDirectory listed from those bytes, then an extraction that reads the same bytes through
 * HookedArchive, so a test can disturb the listing or the reads independently. Hooks run on the
 * extractor's writer threads, so what they share with the test body is an atomic, a control byte
 * or a once flag. Extraction demands an empty staging folder, so a test that extracts again relies
 * on the previous run's clean-up or recreates the folder first.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/extract.h"
#include "archive/zip.h"
#include "digest/digest.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::read_file;
using testing::TempDir;
using testing::zip_dir;
using testing::zip_file;
using testing::ZipFixture;
using testing::ZipFixtureEntry;

// An in-memory archive that can run a hook before each read (to change the staging folder
// behind the extractor's back, or to flip the control byte mid-file) and slow reads down.
class HookedArchive : public ArchiveFile {
 public:
  // Takes the bytes by value and keeps them, so a temporary such as a truncated copy can be passed
  // without outliving concerns.
  explicit HookedArchive(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::uint64_t> length() override { return bytes_.size(); }
  // Called from the extractor's writer threads, possibly several at once.
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // Counted before the hook runs, so a hook that compares reads sees its own call included: on
    // the very first read it finds 1.
    ++reads;
    if (on_read) on_read(offset);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // A read at or past the end yields zero bytes, not an error. The test also keeps the
    // subtraction below from wrapping round, since both operands are unsigned.
    if (offset >= bytes_.size()) return std::size_t{0};
    // A read that crosses the end is shortened: with 5000 bytes held, offset 4096 and a size of
    // 131072, n is 904.
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  // This field and delay are plain members read by the writer threads, so they must be set before
  // extraction starts. The callable itself may run on several threads at once.
  std::function<void(std::uint64_t)> on_read;
  std::chrono::milliseconds delay{0};
  // Atomic because writers increment it concurrently while hooks and the test body read it.
  std::atomic<int> reads{0};

 private:
  std::string bytes_;
};

// The same seed gives the same bytes, so a failure can be reproduced. Noise like this hardly
// shrinks under deflate, which keeps the archive about as large as the data.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Each line carries the length reached so far, so lines differ while still compressing well. The
// final resize cuts the last line to hit n exactly.
std::string text_bytes(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Flattens the three possible outcomes into one string, so a mismatch prints the error code and
// message and not just a wrong variant index.
std::string describe(const ExtractionOutcome& outcome) {
  if (std::holds_alternative<ExtractionCancelled>(outcome)) return "cancelled";
  if (const auto* e = std::get_if<CoreError>(&outcome)) {
    return std::string(error_code_name(e->code)) + " : " + e->message;
  }
  return "done";
}

// Folders get a trailing slash to tell them from files. The sort is needed because directory
// iteration has no specified order.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the (done, total) pairs in the order the callback received them, next to the outcome.
struct Extracted {
  ExtractionOutcome outcome;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

// Starts the report interval at the call by setting last_report to now, so no report is due at
// once. The callback captures the local run by reference, which holds because extract_archive
// returns before run does. A null control leaves the extraction without a cancel signal.
Extracted extract_bytes(ArchiveFile& archive, const ZipDirectory& listing, const fs::path& staging,
                        const ControlByte* control = nullptr, std::uint64_t total = 0) {
  Extracted run;
  ExtractionProgress progress;
  progress.last_report = ExtractionProgress::Clock::now();
  progress.total = total;
  progress.control = control;
  progress.report = [&](std::uint64_t done, std::uint64_t t) { run.reports.emplace_back(done, t); };
  run.outcome = extract_archive(archive, listing, staging, progress);
  return run;
}

// Lists from a separate archive object, so these reads never count in a HookedArchive. A listing
// failure is recorded as a test failure, and an empty directory is returned so that the caller
// does not touch a missing value.
ZipDirectory listing_of(const std::string& bytes) {
  auto file = archive_file_from_bytes(bytes);
  auto listing = read_zip_directory(*file);
  EXPECT_TRUE(listing.ok()) << (listing.ok() ? "" : listing.error().message);
  return listing.ok() ? listing.value() : ZipDirectory{};
}

// GoogleTest creates a new fixture object for each test, so each one has its own temporary folder
// and a staging folder that starts out empty.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(staging()); }
  fs::path staging() const { return dir_ / "staging"; }
  TempDir dir_;
};

TEST_F(ExtractTest, WritesFoldersAndFilesByteExactWithDigests) {
  const std::string big = text_bytes(1048576);  // exactly 1 MiB: early write-back path
  const std::string noise = random_bytes(300000, 1);
  ZipFixtureEntry described = zip_file("data/desc.txt", text_bytes(70000));
  // The entries mix ways of recording sizes: this one uses a data descriptor, and the next asks
  // for zip64 although 300000 bytes would not need it.
  described.data_descriptor = true;
  ZipFixtureEntry wide = zip_file("data/deep/wide.bin", noise, 0);
  wide.zip64 = true;
  ZipFixture f;
  f.entries = {zip_dir("empty"),
               zip_file("bin/game.exe", "MZ" + text_bytes(5000)),
               zip_file("data/big.txt", big),
               zip_file("data/zero", "", 0),
               zip_file("data/zero-deflated", "", 8),
               described,
               wide,
               zip_file("readme.txt", "hello", 0)};
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);
  HookedArchive archive(bytes);

  const auto start = ExtractionProgress::Clock::now();
  Extracted run = extract_bytes(archive, listing, staging());
  const auto elapsed = ExtractionProgress::Clock::now() - start;
  ASSERT_EQ(describe(run.outcome), "done");
  const auto& files = std::get<std::vector<ExtractedFile>>(run.outcome);
  // Eight entries go in but the first is a folder, and folders are not returned as files, hence
  // seven.
  ASSERT_EQ(files.size(), 7u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The shift by one skips the folder entry: files[0] is bin/game.exe, which is entries[1]. This
    // also pins the result to listing order, whichever writer finished first.
    const ZipFixtureEntry& source = f.entries[i + 1];
    EXPECT_EQ(files[i].name, source.name);
    EXPECT_EQ(files[i].size, source.data.size());
    EXPECT_EQ(files[i].sha256, sha256(source.data)) << source.name;
    EXPECT_EQ(read_file(staging() / source.name), source.data) << source.name;
  }
  // Only "empty" has a folder entry of its own; bin, data and data/deep must come from the file
  // names.
  EXPECT_EQ(tree_of(staging()), (std::vector<std::string>{"bin/", "bin/game.exe", "data/", "data/big.txt", "data/deep/",
                                                          "data/deep/wide.bin", "data/desc.txt", "data/zero",
                                                          "data/zero-deflated", "empty/", "readme.txt"}));
  // An archive written within 250 ms reports nothing (a slow machine may take longer).
  if (elapsed < std::chrono::milliseconds(250)) {
    EXPECT_TRUE(run.reports.empty());
  }
}

TEST_F(ExtractTest, EmptyFileIsCreatedWithoutReadingTheArchive) {
  ZipDirectory listing;
  // Its data offset lies far outside the archive: reading it would fail.
  listing.files.push_back(ZipEntry{"empty", 0, 0, 1u << 30, 0, kZipMethodDeflate});
  HookedArchive archive("");
  Extracted run = extract_bytes(archive, listing, staging());
  ASSERT_EQ(describe(run.outcome), "done");
  // Zero reads shows that the empty file was made from its listing entry alone.
  EXPECT_EQ(archive.reads, 0);
  EXPECT_EQ(std::get<std::vector<ExtractedFile>>(run.outcome)[0].sha256, sha256(""));
  EXPECT_EQ(fs::file_size(staging() / "empty"), 0u);

  // The file from the first run has to go, or the next extraction would be refused for a folder
  // that is not empty.
  fs::remove(staging() / "empty");
  // The CRC-32 of no bytes is 0, so a declared 5 cannot match. The check applies even though
  // nothing is read.
  listing.files[0].crc32 = 5;
  EXPECT_EQ(describe(extract_bytes(archive, listing, staging()).outcome),
            "archive_corrupt : CRC différent du CRC déclaré : « empty »");
}

TEST_F(ExtractTest, StagingFolderMustBeAnEmptyPlainFolder) {
  // Neither the archive nor the listing holds an entry, so the errors below can come only from the
  // checks on the staging folder.
  HookedArchive archive(build_zip(ZipFixture{}));
  testing::write_file(staging() / "stale", "");
  EXPECT_EQ(describe(extract_bytes(archive, ZipDirectory{}, staging()).outcome),
            "archive_unsafe : le dossier provisoire n'est pas vide");

  fs::create_directory(dir_ / "real");
  // The link leads to a real, empty folder, so it is refused for being a link and not for what it
  // points to.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(describe(extract_bytes(archive, ZipDirectory{}, dir_ / "link").outcome),
            "archive_unsafe : le dossier provisoire n'est pas un dossier ordinaire");
  // A missing folder is not created on the fly; it gets the same refusal as a link or a file.
  EXPECT_EQ(describe(extract_bytes(archive, ZipDirectory{}, dir_ / "missing").outcome),
            "archive_unsafe : le dossier provisoire n'est pas un dossier ordinaire");
  testing::write_file(dir_ / "file", "x");
  EXPECT_EQ(describe(extract_bytes(archive, ZipDirectory{}, dir_ / "file").outcome),
            "archive_unsafe : le dossier provisoire n'est pas un dossier ordinaire");
}

TEST_F(ExtractTest, DataFailuresAreReportedPerEntryAndLeaveNothingBehind) {
  const std::string text = text_bytes(200000);
  // A valid stream that cases below damage by appending to it or cutting it, so the fault lies
  // exactly where the label says.
  const std::string deflated = testing::deflate_raw(text);
  struct Case {
    std::string label;
    ZipFixtureEntry entry;
    std::string expected;
  };
  // Builds a fresh entry from the same name and text, then applies one change, so the cases do not
  // affect each other.
  auto with = [&](const std::function<void(ZipFixtureEntry&)>& tweak) {
    ZipFixtureEntry e = zip_file("d/f.bin", text);
    tweak(e);
    return e;
  };
  std::vector<Case> cases = {
      {"stored CRC", with([](ZipFixtureEntry& e) {
         // Stored data bypasses inflation, so this covers the CRC check on the direct copy path;
         // the next case covers it after inflating.
         e.method = 0;
         e.crc32 = 1;
       }),
       "archive_corrupt : CRC différent du CRC déclaré : « d/f.bin »"},
      {"deflated CRC", with([](ZipFixtureEntry& e) { e.crc32 = 1; }),
       "archive_corrupt : CRC différent du CRC déclaré : « d/f.bin »"},
      {"stream ends early", with([&](ZipFixtureEntry& e) { e.compressed = deflated + "junk"; }),
       "archive_corrupt : octets en trop après le flux compressé : « d/f.bin »"},
      {"stream cut", with([&](ZipFixtureEntry& e) { e.compressed = deflated.substr(0, deflated.size() - 7); }),
       "archive_corrupt : flux compressé tronqué : « d/f.bin »"},
      {"stream cut at a block end", with([&](ZipFixtureEntry& e) {
         // Stored blocks of a full flush end on a byte boundary, with no final block after.
         e.compressed = testing::deflate_raw(text, 0).substr(0, 65535 + 5);
       }),
       "archive_corrupt : flux compressé tronqué : « d/f.bin »"},
      {"garbage stream", with([](ZipFixtureEntry& e) { e.compressed = std::string(64, '\xff'); }),
       "archive_corrupt : flux compressé invalide : « d/f.bin »"},
      {"one byte more than declared", with([&](ZipFixtureEntry& e) { e.uncompressed_size = text.size() - 1; }),
       "archive_corrupt : plus de données que la taille déclarée : « d/f.bin »"},
      {"fewer bytes than declared", with([&](ZipFixtureEntry& e) { e.uncompressed_size = text.size() + 1; }),
       "archive_corrupt : taille différente de la taille déclarée : « d/f.bin »"},
      {"bomb declared small", with([&](ZipFixtureEntry& e) {
         // Eight MiB of zeros pack into a small stream while the entry claims 10 bytes. The
         // surplus has to be noticed while inflating, from the output and not from the compressed
         // size.
         e.data = std::string(8 << 20, '\0');
         e.uncompressed_size = 10;
       }),
       "archive_corrupt : plus de données que la taille déclarée : « d/f.bin »"},
  };
  for (const Case& c : cases) {
    ZipFixture f;
    // The bad entry sits between two good ones, so the clean-up may have to remove a finished
    // neighbour as well as the partial file.
    f.entries = {zip_file("d/ok.txt", "fine"), c.entry, zip_file("z/after", "never")};
    const std::string bytes = build_zip(f);
    const ZipDirectory listing = listing_of(bytes);
    HookedArchive archive(bytes);
    fs::remove_all(staging());
    fs::create_directory(staging());
    EXPECT_EQ(describe(extract_bytes(archive, listing, staging()).outcome), c.expected) << c.label;
    // What was written, complete or not, is taken back; the staging folder is left empty.
    EXPECT_TRUE(fs::is_empty(staging())) << c.label;
  }
}

TEST_F(ExtractTest, SeveralBadEntriesReportTheFirstInListingOrder) {
  // The first entry is slow to read and its fault only shows at its end; a later fault shows
  // at once. Written one after the other, the first entry fails first: so must it here.
  ZipFixtureEntry slow_bad = zip_file("first.bin", random_bytes(2 << 20, 5), 0);
  // A CRC covers the whole file, so this mismatch cannot be known before the last of the 2 MiB has
  // been read.
  slow_bad.crc32 = 1;
  ZipFixtureEntry quick_bad = zip_file("second", "abc", 0);
  quick_bad.crc32 = 1;
  struct Case {
    std::string label;
    std::vector<ZipFixtureEntry> entries;
    // Changes the listing after it was read, so the extractor itself meets the fault, not the
    // listing step.
    std::function<void(ZipDirectory&)> tweak;
  };
  std::vector<Case> cases = {
      {"later entry with a bad CRC", {slow_bad, quick_bad}, {}},
      {"later entry colliding with a folder",
       {slow_bad, zip_file("x", "y", 0)},
       [](ZipDirectory& listing) { listing.directories.push_back("x"); }},
      {"later entry outside the folder",
       {slow_bad, zip_file("y", "y", 0)},
       [](ZipDirectory& listing) { listing.files[1].name = "../y"; }},
  };
  for (const Case& c : cases) {
    ZipFixture f;
    f.entries = c.entries;
    const std::string bytes = build_zip(f);
    ZipDirectory listing = listing_of(bytes);
    // An empty std::function tests false; calling it would throw, and the first case has no tweak.
    if (c.tweak) c.tweak(listing);
    HookedArchive archive(bytes);
    archive.delay = std::chrono::milliseconds(10);  // 16 reads of 128 KiB for the first entry
    fs::remove_all(staging());
    fs::create_directory(staging());
    // The first entry needs at least 16 x 10 ms = 160 ms to show its fault, while the second can
    // fail far sooner. The reported name must still be first.bin.
    EXPECT_EQ(describe(extract_bytes(archive, listing, staging()).outcome),
              "archive_corrupt : CRC différent du CRC déclaré : « first.bin »")
        << c.label;
    EXPECT_TRUE(fs::is_empty(staging())) << c.label;
  }
}

TEST_F(ExtractTest, ExceptionsReachTheCallerAfterEveryWriterStopped) {
  ZipFixture f;
  for (int i = 0; i < 6; ++i) f.entries.push_back(zip_file("f" + std::to_string(i), random_bytes(1 << 20, i), 0));
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);
  struct Case {
    std::string label;
    bool throw_in_report;  // else the archive's read throws, on a writer thread
  };
  for (const Case& c : {Case{"report throws", true}, Case{"archive read throws", false}}) {
    HookedArchive archive(bytes);
    archive.delay = std::chrono::milliseconds(40);  // well past the first report at 250 ms
    if (!c.throw_in_report) {
      // An exception that escapes a std::thread ends the process, so reaching EXPECT_THROW below
      // proves it was caught on the writer and handed to the caller.
      archive.on_read = [&](std::uint64_t) {
        if (archive.reads == 4) throw std::runtime_error("read");
      };
    }
    ExtractionProgress progress;
    progress.last_report = ExtractionProgress::Clock::now();
    // Filled in by hand because extract_bytes installs its own callback, and this test needs one
    // that can throw.
    progress.report = [&](std::uint64_t, std::uint64_t) {
      if (c.throw_in_report) throw std::runtime_error("report");
    };
    fs::remove_all(staging());
    fs::create_directory(staging());
    EXPECT_THROW(extract_archive(archive, listing, staging(), progress), std::runtime_error) << c.label;
    // Nothing reads the archive any more, and what was written was taken back.
    const int reads = archive.reads;
    // Longer than the 40 ms delay: a writer still looping would wake from its sleep and start
    // another read, which would raise the counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(archive.reads, reads) << c.label;
    EXPECT_TRUE(fs::is_empty(staging())) << c.label;
  }
}

TEST_F(ExtractTest, ShortArchiveAndUnknownMethod) {
  ZipFixture f;
  f.entries = {zip_file("stored", text_bytes(10000), 0), zip_file("deflated", text_bytes(10000))};
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);

  // The archive lost its tail after it was listed.
  for (std::size_t keep : {std::size_t{5000}, bytes.size() - 1000}) {
    HookedArchive truncated(bytes.substr(0, keep));
    fs::remove_all(staging());
    fs::create_directory(staging());
    // The message names no entry, since it is the archive that ran out and not an entry whose data
    // is wrong.
    EXPECT_EQ(describe(extract_bytes(truncated, listing, staging()).outcome), "archive_corrupt : archive tronquée");
    EXPECT_TRUE(fs::is_empty(staging()));
  }

  // Only this copy of the listing is altered; the archive bytes still hold an ordinary deflated
  // entry, so the refusal rests on the listed method.
  ZipDirectory odd = listing;
  odd.files[1].method = 14;
  HookedArchive archive(bytes);
  fs::remove_all(staging());
  fs::create_directory(staging());
  EXPECT_EQ(describe(extract_bytes(archive, odd, staging()).outcome),
            "archive_unsafe : méthode de compression non admise : « deflated »");
}

TEST_F(ExtractTest, CollisionsAndEntriesOutsideTheFolder) {
  // The entries below have zero sizes, so they need no data and an archive without entries is
  // enough.
  HookedArchive archive(build_zip(ZipFixture{}));
  ZipDirectory twice_folder;
  twice_folder.directories = {"a", "a"};
  EXPECT_EQ(describe(extract_bytes(archive, twice_folder, staging()).outcome),
            "archive_unsafe : collision de dossiers à l'extraction : « a »");
  EXPECT_TRUE(fs::is_empty(staging()));

  ZipDirectory twice_file;
  twice_file.files = {ZipEntry{"x", 0, 0, 0, 0, 0}, ZipEntry{"x", 0, 0, 0, 0, 0}};
  EXPECT_EQ(describe(extract_bytes(archive, twice_file, staging()).outcome),
            "archive_unsafe : collision de fichiers à l'extraction : « x »");
  EXPECT_TRUE(fs::is_empty(staging()));

  ZipDirectory file_on_folder;
  file_on_folder.directories = {"x"};
  // Folders are created before files, so "x" is already a folder when the file of that name is
  // due.
  file_on_folder.files = {ZipEntry{"x", 0, 0, 0, 0, 0}};
  EXPECT_EQ(describe(extract_bytes(archive, file_on_folder, staging()).outcome),
            "archive_unsafe : collision de fichiers à l'extraction : « x »");

  // Covers a climb at the start, a climb after going down, an absolute path, an empty name and an
  // empty segment. Staging is not recreated between names: a leftover from one would turn the next
  // error into "not empty".
  for (const char* name : {"../escape", "a/../../escape", "/abs", "", "a//b"}) {
    ZipDirectory outside;
    outside.files = {ZipEntry{name, 0, 0, 0, 0, 0}};
    EXPECT_EQ(describe(extract_bytes(archive, outside, staging()).outcome),
              std::string("archive_unsafe : chemin hors du dossier provisoire : « ") + name + " »");
  }
  // Both climbing names would land here: staging/a/../../escape resolves to the parent of staging.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(ExtractTest, LinksPlantedDuringExtractionAreNeverFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  // Stands in for a file the extraction must not touch; its content and its folder are compared
  // after each plant.
  testing::write_file(outside / "victim", "original");

  // "a" is created in the folder phase. The plant happens at the first read of the archive,
  // and every read waits for it; files are created ahead of the writers only as far as the
  // writers and their queue allow, so the fillers push "a/second" and "victim" past the plant.
  ZipFixture f;
  f.entries = {zip_file("first", text_bytes(1000), 0)};
  for (int i = 0; i < 64; ++i) f.entries.push_back(zip_file("filler" + std::to_string(i), "f", 0));
  f.entries.push_back(zip_file("a/second", "payload", 0));
  f.entries.push_back(zip_file("victim", "payload", 0));
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);

  struct Plant {
    std::string label;
    std::function<void()> plant;
    std::string expected;
  };
  std::vector<Plant> plants = {
      {"folder swapped for a link",
       [&] {
         // Moving the real folder away frees its name for the link. A writer that reopened
         // "a/second" by path would then write into the outside folder.
         fs::rename(staging() / "a", dir_ / "moved");
         fs::create_directory_symlink(outside, staging() / "a");
       },
       "archive_unsafe : dossier créé remplacé par un lien ou un point de réanalyse : « a »"},
      {"link planted at a file's name", [&] { fs::create_symlink(outside / "victim", staging() / "victim"); },
       "archive_unsafe : collision de fichiers à l'extraction : « victim »"},
  };
  for (const Plant& p : plants) {
    fs::remove_all(staging());
    fs::remove_all(dir_ / "moved");
    fs::create_directory(staging());
    HookedArchive archive(bytes);
    // A new flag for each case lets the plant run again. call_once also holds the other reading
    // threads until the plant is finished, so no read gets ahead of it.
    std::once_flag planted;
    archive.on_read = [&](std::uint64_t) { std::call_once(planted, p.plant); };
    EXPECT_EQ(describe(extract_bytes(archive, listing, staging()).outcome), p.expected) << p.label;
    // Nothing was added through the link, and the clean-up did not follow it to delete the victim
    // either.
    EXPECT_EQ(tree_of(outside), std::vector<std::string>{"victim"}) << p.label;
    EXPECT_EQ(read_file(outside / "victim"), "original") << p.label;
  }
}

TEST_F(ExtractTest, CancelStopsAfterTheCurrentRunAndPauseDoesNot) {
  ZipFixture f;
  f.entries = {zip_file("big.bin", text_bytes(8 << 20)), zip_file("after", "x")};
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);

  ControlByte control{0};
  HookedArchive archive(bytes);
  archive.on_read = [&](std::uint64_t) {
    // The cancel is raised from inside a read, so it arrives while the big file is being written.
    if (archive.reads == 3) set_control(control, JobControlValue::Cancel);
  };
  Extracted run = extract_bytes(archive, listing, staging(), &control);
  EXPECT_EQ(describe(run.outcome), "cancelled");
  EXPECT_LE(archive.reads, 5);  // stopped right after the cancel, far from the end
  // Besides proving the clean-up, this lets the next extraction use the same folder without
  // recreating it.
  EXPECT_TRUE(fs::is_empty(staging()));

  // Pause is set before the start and never lifted, so a run that waited on it would hang here.
  set_control(control, JobControlValue::Pause);
  HookedArchive again(bytes);
  EXPECT_EQ(describe(extract_bytes(again, listing, staging(), &control).outcome), "done");
  EXPECT_EQ(read_file(staging() / "big.bin"), f.entries[0].data);
}

TEST_F(ExtractTest, ProgressIsReportedAtMostEvery250ms) {
  ZipFixture f;
  f.entries = {zip_file("slow.bin", random_bytes(3 << 20, 7), 0)};
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);
  HookedArchive archive(bytes);
  archive.delay = std::chrono::milliseconds(40);  // 24 reads of 128 KiB: about 1 s

  ExtractionProgress progress;
  const auto start = ExtractionProgress::Clock::now();
  // The same instant serves as the extractor's baseline and as the first point of comparison in
  // the loop below.
  progress.last_report = start;
  progress.total = 3 << 20;
  std::vector<std::pair<ExtractionProgress::Clock::time_point, std::uint64_t>> reports;
  progress.report = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, 3u << 20);
    reports.emplace_back(ExtractionProgress::Clock::now(), done);
  };
  ASSERT_EQ(describe(extract_archive(archive, listing, staging(), progress)), "done");
  // 24 reads of 40 ms make 960 ms, room for three intervals of 250 ms; asking for two leaves slack
  // for timing.
  ASSERT_GE(reports.size(), 2u);
  auto previous = start;
  std::uint64_t last_done = 0;
  for (const auto& [when, done] : reports) {
    EXPECT_GE(when - previous, std::chrono::milliseconds(250));
    // Progress is cumulative and must grow strictly, so a report that repeats the previous count
    // fails too.
    EXPECT_GT(done, last_done);
    EXPECT_LE(done, 3u << 20);
    previous = when;
    last_done = done;
  }
  // The extractor moved the caller's last-report instant to its last report.
  EXPECT_GT(progress.last_report, start);
  // The extractor takes its instant before it calls the callback, which then reads the clock
  // itself, so the caller's value cannot be the later one.
  EXPECT_LE(progress.last_report, reports.back().first);
}

TEST_F(ExtractTest, FullDiskIsDiskSpace) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  // Mounting needs privileges that an ordinary test run may lack, so a refusal skips the test and
  // does not fail it.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  fs::create_directory(small / "staging");
  ZipFixture f;
  // The noise stays near 1 MiB even when deflated, four times the 256 KiB volume. The small file
  // before it gives the clean-up a finished file to remove.
  f.entries = {zip_file("fits", "ok", 0), zip_file("huge.bin", random_bytes(1 << 20, 3))};
  const std::string bytes = build_zip(f);
  const ZipDirectory listing = listing_of(bytes);
  HookedArchive archive(bytes);
  const ExtractionOutcome outcome = extract_bytes(archive, listing, small / "staging").outcome;
  // Must be read before the unmount: afterwards the path shows the folder beneath, which has no
  // staging folder.
  const bool empty = fs::is_empty(small / "staging");
  ::umount(small.c_str());
  // The checks wait until after the unmount because a failed ASSERT returns at once and would
  // leave the volume mounted inside the temporary folder.
  ASSERT_TRUE(std::holds_alternative<CoreError>(outcome)) << describe(outcome);
  const CoreError& error = std::get<CoreError>(outcome);
  EXPECT_EQ(error.code, ErrorCode::DiskSpace);
  // Code 28 is ENOSPC on Linux.
  EXPECT_EQ(error.message, "écriture d'un fichier extrait : StorageFull (code 28)");
  EXPECT_TRUE(empty);
}

TEST(StagedEntryPath, JoinsSegmentsInsideTheFolder) {
  auto path = staged_entry_path("/lib/Games/.staging/g-1", "bin/game.exe");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value(), fs::path("/lib/Games/.staging/g-1/bin/game.exe"));
  // "a/.." and "." lead back to the staging folder itself, and an entry has to name something
  // below it.
  EXPECT_FALSE(staged_entry_path("/s", "a/..").ok());
  EXPECT_FALSE(staged_entry_path("/s", ".").ok());
  EXPECT_EQ(staged_entry_path("/s", "..").error(),
            core_error_new(ErrorCode::ArchiveUnsafe, "chemin hors du dossier provisoire : « .. »"));
}

}  // namespace
}  // namespace qm
