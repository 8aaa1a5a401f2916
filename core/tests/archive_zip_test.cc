/*
 * Builds ZIP archives in memory, breaks one or more of their fields, and checks that reading the
 * directory gives the expected listing or the exact error code and French message. A ZipFixture
 * describes the archive and its entries; build_zip turns it into bytes, read_bytes runs the reader
 * on them, and describe flattens the result to one string that run_cases compares. Failure tables
 * go through the end records, central records, entry rules, name tree and local headers, and a
 * further table sets those phases against each other to fix their order. The remaining tests cover
 * accepted variants, limits at their exact bounds, I/O failures through small ArchiveFile
 * subclasses, and the comparison of a listing with a manifest.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "support/zip_writer.h"

namespace qm {
namespace {

using testing::build_zip;
using testing::put_u16;
using testing::put_u32;
using testing::zip_dir;
using testing::zip_extra_field;
using testing::zip_file;
using testing::ZipFixture;
using testing::ZipFixtureEntry;

// Puts the bytes behind an in-memory ArchiveFile and reads the directory from it. The file object
// is local and is gone on return, so the listing has to stand on its own: tests go on using its
// names and sizes afterwards.
Result<ZipDirectory> read_bytes(std::string bytes) {
  auto file = archive_file_from_bytes(std::move(bytes));
  return read_zip_directory(*file);
}

Result<ZipDirectory> read_fixture(const ZipFixture& fixture) { return read_bytes(build_zip(fixture)); }

// Leaves each archive-level field at the fixture's default, so a test that starts here changes
// just the field it is about.
ZipFixture fixture_of(std::vector<ZipFixtureEntry> entries) {
  ZipFixture f;
  f.entries = std::move(entries);
  return f;
}

// Gives "ok" or "code : message", for example "archive_corrupt : archive tronquée". run_cases
// builds its expected text in the same form, so the separator must stay the same in both places.
std::string describe(const Result<ZipDirectory>& r) {
  if (r.ok()) return "ok";
  return std::string(error_code_name(r.error().code)) + " : " + r.error().message;
}

// Position of the central directory, from a plain end record at the very end.
std::size_t directory_offset_of(const std::string& zip) { return le_u32_at(zip, zip.size() - 22 + 16); }

// Overwrites two bytes in place, low byte first as ZIP stores them. The length does not change, so
// the offsets and sizes recorded elsewhere in the archive stay true and the patched field is the
// sole difference.
void patch_u16(std::string& bytes, std::size_t pos, std::uint16_t v) {
  std::string le;
  put_u16(le, v);
  bytes.replace(pos, 2, le);
}

// In the tables, kCorrupt goes with records that are cut, misplaced or contradict one another,
// while kUnsafe goes with content the reader refuses to accept, such as several volumes,
// encryption, excessive sizes or forbidden names.
constexpr ErrorCode kCorrupt = ErrorCode::ArchiveCorrupt;
constexpr ErrorCode kUnsafe = ErrorCode::ArchiveUnsafe;

// The archive is held as a function rather than as bytes, so it is built when its turn comes. This
// keeps a table from holding all its archives at once, which matters for the case that needs more
// than 64 MiB.
struct Case {
  std::string label;
  std::function<std::string()> build;
  ErrorCode code;
  std::string message;
};

// Compares code and message in full, so a case also pins down which check answered first. An
// archive accepted by mistake shows up as "ok" against the expected error, and EXPECT lets the
// remaining cases run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto result = read_bytes(c.build());
    const std::string expected = std::string(error_code_name(c.code)) + " : " + c.message;
    EXPECT_EQ(describe(result), expected) << c.label;
  }
}

// One entry with no prefix, so its local header starts at position 0 and the tests that patch
// fixed header positions can count from there.
std::string plain_zip() { return build_zip(fixture_of({zip_file("a.txt", "hello hello hello")})); }

TEST(ZipEndRecords, Failures) {
  // The first case is one byte short of the 22-byte end record, the smallest possible archive; 100
  // zero bytes are long enough but hold no signature. The two give different messages, so the size
  // check has to come before the search.
  run_cases({
      {"21 bytes", [] { return std::string(21, 'P'); }, kCorrupt, "fichier trop petit pour être une archive ZIP"},
      {"byte after the comment",
       [] {
         // The end record announces a 4-byte comment but 5 bytes follow it. An end record counts
         // only if its comment reaches exactly to the end of the file, so this one is not
         // recognised.
         ZipFixture f = fixture_of({zip_file("a", "x")});
         f.comment = "note";
         f.trailing = "!";
         return build_zip(f);
       },
       kCorrupt, "fin de répertoire central introuvable"},
      {"no end record", [] { return std::string(100, '\0'); }, kCorrupt, "fin de répertoire central introuvable"},
      {"end record on another disk",
       [] {
         ZipFixture f = fixture_of({zip_file("a", "x")});
         f.end_this_disk = 1;
         return build_zip(f);
       },
       kUnsafe, "archive en plusieurs volumes"},
      {"entries on this disk differ from the total",
       [] {
         // The archive holds one entry, so the end record now says 0 entries on this disk out of 1
         // in total. That difference alone marks a split archive, even with the disk numbers left
         // at their defaults.
         ZipFixture f = fixture_of({zip_file("a", "x")});
         f.end_entries_here = 0;
         return build_zip(f);
       },
       kUnsafe, "archive en plusieurs volumes"},
      {"ZIP64 marker without a ZIP64 record",
       [] {
         // 0xFFFFFFFF means that the real offset is in a ZIP64 record. None was written, so the
         // marker must not be taken for a position.
         ZipFixture f = fixture_of({zip_file("a", "x")});
         f.end_directory_offset = 0xFFFFFFFF;
         return build_zip(f);
       },
       kCorrupt, "champs ZIP64 annoncés sans enregistrement ZIP64"},
      {"65535 entries announced without ZIP64",
       [] {
         // 0xFFFF is the ZIP64 marker for a count too, but with no ZIP64 record the expected
         // message treats it as a plain number and refuses it by the entry limit, unlike the
         // offset marker in the case before.
         ZipFixture f;
         f.end_entries_here = 0xFFFF;
         f.end_entries_total = 0xFFFF;
         return build_zip(f);
       },
       kUnsafe, "trop d'entrées (65535)"},
      {"20001 entries",
       [] {
         // One more than the 20000 entries accepted in LimitsPassAtTheirBounds. The fixture has no
         // entries at all, so the refusal must come from the announced count, before any record is
         // read.
         ZipFixture f;
         f.end_entries_here = 20001;
         f.end_entries_total = 20001;
         return build_zip(f);
       },
       kUnsafe, "trop d'entrées (20001)"},
      {"central directory of 64 MiB + 1",
       [] {
         ZipFixture f;
         // The zero bytes stand where the directory is said to be. With offset 0 and a size equal
         // to the prefix, the directory ends exactly at the end record, so its position is
         // consistent and the size limit is what refuses it.
         f.prefix = std::string(kZipMaxCentralDirectory + 1, '\0');
         f.end_directory_offset = 0;
         f.end_directory_size = static_cast<std::uint32_t>(kZipMaxCentralDirectory + 1);
         return build_zip(f);
       },
       kUnsafe, "répertoire central trop volumineux"},
  });
}

TEST(ZipEndRecords, Zip64Failures) {
  // Turns a change to the fixture into a build function for Case. The tweak is captured by value
  // because the returned function runs later, inside run_cases, when the lambda passed in no
  // longer exists.
  auto z64 = [](const std::function<void(ZipFixture&)>& tweak) {
    return [tweak] {
      ZipFixture f = fixture_of({zip_file("a.txt", "hello")});
      f.zip64 = true;
      tweak(f);
      return build_zip(f);
    };
  };
  // The record is 56 bytes and its size field leaves out the first 12, so 44 is the consistent
  // value: 43 is too small and 45 would run one byte into the locator. Values near 2^64 check that
  // adding a length to a position cannot wrap back into range. Offset 0 is inside the archive but
  // holds a local header, so it is refused by its signature instead.
  run_cases({
      {"locator names another disk", z64([](ZipFixture& f) { f.locator_disk = 1; }), kUnsafe,
       "archive en plusieurs volumes"},
      {"locator counts two disks", z64([](ZipFixture& f) { f.locator_total_disks = 2; }), kUnsafe,
       "archive en plusieurs volumes"},
      {"record past the locator", z64([](ZipFixture& f) { f.locator_record_offset = 1u << 20; }), kCorrupt,
       "enregistrement ZIP64 hors de l'archive"},
      {"record position overflows", z64([](ZipFixture& f) { f.locator_record_offset = ~0ull - 10; }), kCorrupt,
       "enregistrement ZIP64 hors de l'archive"},
      {"record at the first local header", z64([](ZipFixture& f) { f.locator_record_offset = 0; }), kCorrupt,
       "signature ZIP64 invalide"},
      {"record size 43", z64([](ZipFixture& f) { f.zip64_record_size = 43; }), kCorrupt,
       "enregistrement ZIP64 de taille incohérente"},
      {"record size 45", z64([](ZipFixture& f) { f.zip64_record_size = 45; }), kCorrupt,
       "enregistrement ZIP64 de taille incohérente"},
      {"record size overflows", z64([](ZipFixture& f) { f.zip64_record_size = ~0ull; }), kCorrupt,
       "enregistrement ZIP64 de taille incohérente"},
      {"record on another disk", z64([](ZipFixture& f) { f.zip64_this_disk = 1; }), kUnsafe,
       "archive en plusieurs volumes"},
      {"directory on another disk", z64([](ZipFixture& f) { f.zip64_directory_disk = 2; }), kUnsafe,
       "archive en plusieurs volumes"},
      {"end record count disagrees", z64([](ZipFixture& f) {
         // Without markers the end record carries real values, which are compared with the ZIP64
         // record. Here the end record says 2 entries in total and the ZIP64 record 1.
         f.zip64_markers_in_end = false;
         f.end_directory_offset = 0xFFFFFFFF;  // keeps the candidate, the count must still agree
         f.end_entries_total = 2;
       }),
       kCorrupt, "fin de répertoire central et enregistrement ZIP64 incohérents"},
      {"end record disk number neither 0 nor 0xFFFF", z64([](ZipFixture& f) { f.end_this_disk = 1; }), kCorrupt,
       "fin de répertoire central et enregistrement ZIP64 incohérents"},
      {"end record directory disk neither 0 nor 0xFFFF", z64([](ZipFixture& f) { f.end_directory_disk = 1; }), kCorrupt,
       "fin de répertoire central et enregistrement ZIP64 incohérents"},
      {"end record entries here disagree", z64([](ZipFixture& f) { f.end_entries_here = 0; }), kCorrupt,
       "fin de répertoire central et enregistrement ZIP64 incohérents"},
      {"end record size disagrees", z64([](ZipFixture& f) {
         // The offset takes the marker this time, which leaves the size free to be the wrong
         // value: 1 byte against the real length of the directory.
         f.zip64_markers_in_end = false;
         f.end_directory_offset = 0xFFFFFFFF;
         f.end_directory_size = 1;
       }),
       kCorrupt, "fin de répertoire central et enregistrement ZIP64 incohérents"},
      {"end record offset disagrees", z64([](ZipFixture& f) {
         // The roles are swapped: the size carries the marker so that the offset can be the field
         // that disagrees.
         f.zip64_markers_in_end = false;
         f.end_directory_size = 0xFFFFFFFF;
         f.end_directory_offset = 1;
       }),
       kCorrupt, "fin de répertoire central et enregistrement ZIP64 incohérents"},
      {"entries here differ from the total", z64([](ZipFixture& f) { f.zip64_entries_here = 0; }), kUnsafe,
       "archive en plusieurs volumes"},
      {"record announces 20001 entries", z64([](ZipFixture& f) {
         // Both counts are raised together. If only one changed, the archive would be refused as
         // multi-volume before the entry limit was reached.
         f.zip64_entries_here = 20001;
         f.zip64_entries_total = 20001;
       }),
       kUnsafe, "trop d'entrées (20001)"},
      {"record announces a huge directory", z64([](ZipFixture& f) { f.zip64_directory_size = 1ull << 40; }), kUnsafe,
       "répertoire central trop volumineux"},
      {"directory does not end at the record", z64([](ZipFixture& f) { f.zip64_directory_offset = 1; }), kCorrupt,
       "répertoire central mal positionné"},
      {"directory offset overflows", z64([](ZipFixture& f) { f.zip64_directory_offset = ~0ull; }), kCorrupt,
       "répertoire central mal positionné"},
  });
}

// Counterpart of the failure tables: unusual end records that must still be accepted, so that a
// stricter check does not start refusing valid archives.
TEST(ZipEndRecords, EmptyArchivesCommentsAndZip64Pass) {
  // 22 bytes: an end record alone.
  const std::string empty = build_zip(ZipFixture{});
  // Guards the case itself: an end record with nothing before it. Its directory size and offset
  // are both 0, which does point at its own position, 0, so it is accepted where the fake record
  // further down is not.
  ASSERT_EQ(empty.size(), 22u);
  auto listing = read_bytes(empty);
  ASSERT_TRUE(listing.ok()) << describe(listing);
  EXPECT_TRUE(listing->files.empty());
  EXPECT_TRUE(listing->directories.empty());

  // A signature-like sequence in the comment whose fields do not add up is skipped.
  ZipFixture tricky = fixture_of({zip_file("a", "x")});
  // The fake is 4 + 18 = 22 bytes, a whole end record with a comment length of 0, and it ends
  // exactly at the end of the file. A search from the end meets it first, and only its directory
  // position gives it away, so the search has to carry on to the real record.
  std::string fake;
  put_u32(fake, 0x06054b50);
  fake += std::string(18, '\0');  // size 0, offset 0: does not point at its own position
  tricky.comment = fake;
  auto found = read_fixture(tricky);
  ASSERT_TRUE(found.ok()) << describe(found);
  EXPECT_EQ(found->files.size(), 1u);

  // ZIP64 end records, with markers and with the real values in the end record.
  for (bool markers : {true, false}) {
    // The folder entry adds to the record count but not to files, hence one file from two entries.
    ZipFixture z = fixture_of({zip_file("a.txt", "hello"), zip_dir("d")});
    z.zip64 = true;
    z.zip64_markers_in_end = markers;
    if (!markers) z.end_directory_size = 0xFFFFFFFF;  // so the end record is still recognised
    auto r = read_fixture(z);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r->files.size(), 1u);
  }
  // The longest comment puts the end record at the first byte of the 65557-byte tail window.
  ZipFixture longest = fixture_of({zip_file("a", "x")});
  // 65535 is the largest length the 16-bit comment field can hold, and 22 + 65535 = 65557. A
  // search window one byte shorter would miss the signature.
  longest.comment = std::string(65535, 'c');
  auto far = read_fixture(longest);
  ASSERT_TRUE(far.ok()) << describe(far);
  EXPECT_EQ(far->files.size(), 1u);

  // Beside a ZIP64 record, the end record's disk numbers may be 0xFFFF markers.
  ZipFixture disks = fixture_of({zip_file("a.txt", "hello")});
  disks.zip64 = true;
  // 0xFFFF is accepted here while the value 1 is refused in Zip64Failures: beside a ZIP64 record
  // these fields must be 0 or the marker.
  disks.end_this_disk = 0xFFFF;
  disks.end_directory_disk = 0xFFFF;
  auto marked = read_fixture(disks);
  ASSERT_TRUE(marked.ok()) << describe(marked);
}

TEST(ZipCentralRecords, Failures) {
  // Each case damages a central record while the end record still leads to the directory, so
  // reading gets as far as the records before it fails.
  run_cases({
      {"announced entry missing",
       [] {
         // Two records are announced and one is written. The 10 bytes left for the second are
         // fewer than the 46 of a fixed central header, so it cannot even be read.
         ZipFixture f = fixture_of({zip_file("a", "x")});
         f.end_entries_here = f.end_entries_total = 2;
         f.directory_tail = std::string(10, '\0');
         return build_zip(f);
       },
       kCorrupt, "entrée de répertoire central invalide"},
      {"bad central signature",
       [] {
         // 46 bytes are exactly one fixed header, so the length check passes and the signature is
         // what fails.
         ZipFixture f = fixture_of({zip_file("a", "x")});
         f.end_entries_here = f.end_entries_total = 2;
         f.directory_tail = std::string(46, 'Z');
         return build_zip(f);
       },
       kCorrupt, "entrée de répertoire central invalide"},
      {"comment runs past the directory",
       [] {
         std::string zip = plain_zip();
         // Offset 32 of a central record is its comment length. The record has 46 + 5 = 51 bytes
         // and is the last one, so a 200-byte comment would run past the end of the directory.
         patch_u16(zip, directory_offset_of(zip) + 32, 200);
         return zip;
       },
       kCorrupt, "entrée de répertoire central tronquée"},
      {"extra field header cut",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // An extra field starts with a 2-byte identifier and a 2-byte size, so 3 bytes cannot
         // hold even that.
         e.central_extra = "\x01\x02\x03";
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "champ supplémentaire tronqué"},
      {"extra field data cut",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // The full field is 4 + 4 = 8 bytes. Cut to 6, its header is whole and announces 4 bytes
         // of data, but 2 are left.
         e.central_extra = zip_extra_field(0x5455, "abcd").substr(0, 6);
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "champ supplémentaire tronqué"},
      {"two ZIP64 fields",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // This flag makes the writer add its own ZIP64 field, so the one placed in central_extra
         // becomes the second. Accepting both would leave it unclear which sizes count.
         e.zip64 = true;
         e.central_extra = zip_extra_field(0x0001, std::string(24, '\0'));
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "champ ZIP64 en double"},
      {"ZIP64 field too short for the needed values",
       [] {
         ZipFixtureEntry e = zip_file("a", "x", 0);
         // Two markers ask for two 8-byte values, 16 bytes in all, and the field holds 8. The size
         // needed depends on which markers are present, not on a fixed layout.
         e.uncompressed_size = 0xFFFFFFFF;
         e.compressed_size = 0xFFFFFFFF;
         e.central_extra = zip_extra_field(0x0001, std::string(8, '\0'));
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "champ ZIP64 trop court"},
      {"ZIP64 disk number missing",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // The writer's ZIP64 field serves the sizes but has no disk number, so the 0xFFFF marker
         // finds nothing left to read.
         e.zip64 = true;
         e.disk_start = 0xFFFF;
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "champ ZIP64 trop court"},
      {"size marker without ZIP64 field",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         e.uncompressed_size = 0xFFFFFFFF;
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "taille ZIP64 annoncée sans champ ZIP64"},
      {"disk marker without ZIP64 field",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // 0xFFFF is a marker for the disk number just as 0xFFFFFFFF is for a size. A plain value
         // such as 1, in the next case, names a real other volume and gets the multi-volume
         // message instead.
         e.disk_start = 0xFFFF;
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "taille ZIP64 annoncée sans champ ZIP64"},
      {"entry on another disk",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         e.disk_start = 1;
         return build_zip(fixture_of({e}));
       },
       kUnsafe, "archive en plusieurs volumes"},
      {"data past the central directory",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // The archive is far smaller than 1000 bytes, so the data would extend beyond the start
         // of the central directory, which bounds the space entries may use.
         e.compressed_size = 1000;
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "données d'une entrée hors de l'archive"},
      {"local header position overflows",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         e.zip64 = true;
         // The offset is 2^64 - 6. Adding the 30-byte local header would wrap to 24, which looks
         // like a valid position, so the bound has to be checked without letting the sum overflow.
         e.local_header_offset = ~0ull - 5;
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "données d'une entrée hors de l'archive"},
      {"bytes after the last record",
       [] {
         ZipFixture f = fixture_of({zip_file("a", "x")});
         // The three bytes count as part of the directory but come after the announced number of
         // records. The records must fill the directory exactly.
         f.directory_tail = "xyz";
         return build_zip(f);
       },
       kCorrupt, "octets en trop dans le répertoire central"},
  });
}

TEST(ZipEntryRules, EachRuleWithItsDisplayName) {
  // Builds a one-entry archive from a name and a change to the entry. Both are captured by value
  // because the returned function runs after the arguments are gone.
  auto one = [](const std::function<void(ZipFixtureEntry&)>& tweak, const std::string& name = "a.txt") {
    return [tweak, name] {
      ZipFixtureEntry e = zip_file(name, "hello");
      tweak(e);
      return build_zip(fixture_of({e}));
    };
  };
  // Sets the host system along with the attributes, because a Unix mode is read only when the
  // entry says it comes from a Unix host; ImpliedFoldersAndKinds checks the opposite case.
  auto unix_mode = [](std::uint32_t mode) {
    return [mode](ZipFixtureEntry& e) {
      e.host_system = testing::kHostUnix;
      e.external_attributes = testing::unix_attributes(mode);
    };
  };
  // Messages quote the name as the archive spells it, so the backslashes stay, but control and
  // direction characters appear as "?" and invalid bytes as U+FFFD. The three encryption flags,
  // 0x0001, 0x0040 and 0x2000, share one message.
  run_cases({
      {"encrypted", one([](ZipFixtureEntry& e) { e.flags = 0x0001; }), kUnsafe, "entrée chiffrée : « a.txt »"},
      {"strong encryption", one([](ZipFixtureEntry& e) { e.flags = 0x0040; }), kUnsafe, "entrée chiffrée : « a.txt »"},
      {"masked directory", one([](ZipFixtureEntry& e) { e.flags = 0x2000; }), kUnsafe, "entrée chiffrée : « a.txt »"},
      {"patch data", one([](ZipFixtureEntry& e) { e.flags = 0x0020; }), kUnsafe,
       "entrée de type « correctif » : « a.txt »"},
      {"method 12", one([](ZipFixtureEntry& e) { e.method = 12; }), kUnsafe,
       "méthode de compression 12 non admise : « a.txt »"},
      {"invalid UTF-8", one([](ZipFixtureEntry& e) { e.flags = 0x0800; }, "a\xff.txt"), kUnsafe,
       "nom qui n'est pas de l'UTF-8 valide : « a\xef\xbf\xbd.txt »"},
      {"non-ASCII without the UTF-8 flag", one([](ZipFixtureEntry& e) { e.flags = 0; }, "caf\xc3\xa9"), kUnsafe,
       "nom non ASCII sans le drapeau UTF-8 : « caf\xc3\xa9 »"},
      {"path traversal", one([](ZipFixtureEntry&) {}, "../evil"), kUnsafe,
       "nom refusé (segment « . » ou « .. ») : « ../evil »"},
      {"backslash traversal", one([](ZipFixtureEntry&) {}, "a\\..\\..\\evil"), kUnsafe,
       "nom refusé (segment « . » ou « .. ») : « a\\..\\..\\evil »"},
      {"absolute", one([](ZipFixtureEntry&) {}, "/etc/passwd"), kUnsafe,
       "nom refusé (chemin absolu) : « /etc/passwd »"},
      {"drive letter", one([](ZipFixtureEntry&) {}, "C:\\Windows\\x"), kUnsafe,
       "nom refusé (lettre de lecteur) : « C:\\Windows\\x »"},
      {"device name", one([](ZipFixtureEntry&) {}, "bin/aux.dll"), kUnsafe,
       "nom refusé (nom réservé de Windows) : « bin/aux.dll »"},
      // NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
      {"direction override", one([](ZipFixtureEntry&) {}, "x\xe2\x80\xaetxt.exe"), kUnsafe,
       "nom refusé (caractère interdit) : « x?txt.exe »"},
      {"control character", one([](ZipFixtureEntry&) {}, "a\nb"), kUnsafe, "nom refusé (caractère interdit) : « a?b »"},
      {"not NFC", one([](ZipFixtureEntry&) {}, "e\xcc\x81"), kUnsafe,
       "nom refusé (nom qui n'est pas en forme NFC) : « e\xcc\x81 »"},
      {"Unix file named like a folder",
       [&] {
         ZipFixtureEntry e = zip_dir("d");
         // The trailing slash says folder and the mode says regular file. The contradiction is
         // refused rather than settled in favour of either one.
         unix_mode(testing::kUnixRegularFile)(e);
         return build_zip(fixture_of({e}));
       },
       kUnsafe, "fichier dont le nom finit par une barre : « d/ »"},
      {"symbolic link", one(unix_mode(testing::kUnixSymlink), "link"), kUnsafe,
       "lien symbolique ou fichier spécial : « link »"},
      {"symbolic link named like a folder",
       [&] {
         ZipFixtureEntry e = zip_dir("d");
         // The same trailing slash with a link mode gets the link message, so the link check must
         // come before the one for files named like folders.
         unix_mode(testing::kUnixSymlink)(e);
         return build_zip(fixture_of({e}));
       },
       kUnsafe, "lien symbolique ou fichier spécial : « d/ »"},
      {"FIFO", one(unix_mode(0010644), "fifo"), kUnsafe, "lien symbolique ou fichier spécial : « fifo »"},
      {"folder with content",
       [] {
         // An entry can be a folder by its trailing slash, as here, or by its Unix mode, as in the
         // next case. Either way it may not carry data.
         ZipFixtureEntry e = zip_dir("d");
         e.data = "x";
         return build_zip(fixture_of({e}));
       },
       kUnsafe, "dossier avec un contenu : « d/ »"},
      {"Unix folder mode with content", one(unix_mode(testing::kUnixDirectory), "d"), kUnsafe,
       "dossier avec un contenu : « d »"},
      {"stored sizes differ", one([](ZipFixtureEntry& e) {
         // Method 0 stores the data as is, so both sizes must be equal; here 5 bytes are stored
         // and 4 are declared.
         e.method = 0;
         e.uncompressed_size = 4;
       }),
       kCorrupt, "tailles incohérentes pour une entrée non compressée : « a.txt »"},
      {"same raw name twice",
       [] {
         // Identical raw names are caught among the entry rules with their own message, before the
         // name tree, whose message for a repeat is "apparaît deux fois".
         return build_zip(fixture_of({zip_file("a", "1"), zip_file("a", "2")}));
       },
       kUnsafe, "deux entrées portent le même nom : « a »"},
  });
}

TEST(ZipEntryRules, DisplayNameOfALongLegacyName) {
  ZipFixtureEntry e = zip_file(std::string(300, '\xe9'), "x");  // Latin-1 bytes
  // The flag is cleared, yet the message is the one for invalid UTF-8, not the one for a missing
  // flag: bytes that do not decode are refused whatever the flag says.
  e.flags = 0;
  auto r = read_fixture(fixture_of({e}));
  ASSERT_FALSE(r.ok());
  std::string expected = "nom qui n'est pas de l'UTF-8 valide : « ";
  // Each \xe9 announces a three-byte form but is followed by another \xe9, so each one alone
  // becomes a U+FFFD. The 300 replacements are then cut to 80 characters.
  for (int i = 0; i < 80; ++i) expected += "\xef\xbf\xbd";
  expected += " »";
  EXPECT_EQ(r.error().message, expected);
}

TEST(ZipEntryRules, NameTreeAcrossEntries) {
  // The raw names differ in each pair, so the duplicate check on raw names lets them through. The
  // clashes appear only after normalization and once parent folders are counted.
  run_cases({
      {"separators differ only",
       [] {
         // Both names normalize to "x/y", which is also the form the message quotes.
         return build_zip(fixture_of({zip_file("x\\y", "1"), zip_file("x/y", "2")}));
       },
       kUnsafe, "« x/y » apparaît deux fois"},
      {"folders differ by case",
       [] {
         // No folder entry is present: "Data" and "data" are implied by the files in them, and
         // implied folders follow the same case rule as listed ones.
         return build_zip(fixture_of({zip_file("Data/a", "1"), zip_file("data/b", "2")}));
       },
       kUnsafe, "« Data » et « data » ne diffèrent que par la casse"},
      {"files differ by case",
       [] {
         return build_zip(fixture_of({zip_file("Readme", "1"), zip_file("README", "2")}));
       },
       kUnsafe, "« Readme » et « README » ne diffèrent que par la casse"},
      {"file then folder",
       [] {
         // The second name makes "a" a folder after it was registered as a file. The next case
         // reaches the same clash from the other side, with the folder first.
         return build_zip(fixture_of({zip_file("a", "1"), zip_file("a/b", "2")}));
       },
       kUnsafe, "« a » est à la fois un fichier et un dossier"},
      {"folder entry then file",
       [] {
         return build_zip(fixture_of({zip_dir("a"), zip_file("a", "2")}));
       },
       kUnsafe, "« a » est à la fois un fichier et un dossier"},
  });
}

TEST(ZipEntryRules, UnpackedTotalIsBoundedAt32GiB) {
  // Only the declared sizes are large; the real data is one byte per entry, since listing does not
  // unpack. The entries must not use method 0, or the stored size check would refuse them before
  // the total. With a second size of 2^64 - 6, the sum wraps to 16 GiB - 6, which is below the
  // limit, so the addition itself must be checked for overflow.
  auto build = [](std::uint64_t second) {
    ZipFixtureEntry a = zip_file("a", "x");
    a.zip64 = true;
    a.uncompressed_size = 16ull << 30;
    ZipFixtureEntry b = zip_file("b", "y");
    b.zip64 = true;
    b.uncompressed_size = second;
    return build_zip(fixture_of({a, b}));
  };
  // 16 GiB + 16 GiB = 34359738368 bytes, the limit itself, which is still accepted; one byte more
  // in the second entry is refused.
  auto exact = read_bytes(build(16ull << 30));
  ASSERT_TRUE(exact.ok()) << describe(exact);
  EXPECT_EQ(exact->total_uncompressed, 34359738368ull);
  EXPECT_EQ(describe(read_bytes(build((16ull << 30) + 1))),
            "archive_unsafe : taille décompressée totale supérieure à 32 Gio");
  // A sum that wraps around 2^64 is refused too.
  EXPECT_EQ(describe(read_bytes(build(~0ull - 5))), "archive_unsafe : taille décompressée totale supérieure à 32 Gio");
}

TEST(ZipLocalHeaders, Failures) {
  // The local_ fields change the local header alone and leave the central record as it was, so
  // each case is a disagreement between the two.
  auto one = [](const std::function<void(ZipFixtureEntry&)>& tweak) {
    return [tweak] {
      ZipFixtureEntry e = zip_file("a.txt", "hello hello");
      tweak(e);
      return build_zip(fixture_of({e}));
    };
  };
  run_cases({
      {"no local header there",
       [] {
         ZipFixtureEntry e = zip_file("a", "x");
         // The real header moves to position 8 while the central record points to 0, where the
         // reader finds "JUNK" instead of a signature.
         e.gap_before = "JUNKJUNK";
         e.local_header_offset = 0;
         return build_zip(fixture_of({e}));
       },
       kCorrupt, "en-tête local introuvable"},
      {"local name differs", one([](ZipFixtureEntry& e) { e.local_name = "b.txt"; }), kCorrupt,
       "nom différent entre l'en-tête local et le répertoire central"},
      {"local name length differs", one([](ZipFixtureEntry& e) { e.local_name = "a.txtt"; }), kCorrupt,
       "nom différent entre l'en-tête local et le répertoire central"},
      {"local method differs", one([](ZipFixtureEntry& e) { e.local_method = 0; }), kCorrupt,
       "méthode différente entre l'en-tête local et le répertoire central"},
      {"local header encrypted", one([](ZipFixtureEntry& e) { e.local_flags = 0x0001; }), kCorrupt,
       "drapeaux différents entre l'en-tête local et le répertoire central"},
      {"local CRC differs", one([](ZipFixtureEntry& e) { e.local_crc32 = 1; }), kCorrupt,
       "tailles ou CRC différents entre l'en-tête local et le répertoire central"},
      {"local compressed size differs", one([](ZipFixtureEntry& e) { e.local_compressed_size = 3; }), kCorrupt,
       "tailles ou CRC différents entre l'en-tête local et le répertoire central"},
      {"local size differs", one([](ZipFixtureEntry& e) { e.local_uncompressed_size = 3; }), kCorrupt,
       "tailles ou CRC différents entre l'en-tête local et le répertoire central"},
      {"descriptor flag only in the central record", one([](ZipFixtureEntry& e) {
         // Zeros in the local header are excused by the descriptor flag in that same header. With
         // the flag present only in the central record, the zeros count as a mismatch.
         e.data_descriptor = true;
         e.local_flags = 0;
         e.local_crc32 = 0;
       }),
       kCorrupt, "tailles ou CRC différents entre l'en-tête local et le répertoire central"},
      {"local extra runs into the directory",
       [] {
         std::string zip = plain_zip();
         // Offset 28 of a local header is the length of its extra field. The data would then start
         // at 30 + 5 + 65535 = 65570, far past the central directory. The central record is
         // intact, so the span has to be computed from the local header too.
         patch_u16(zip, 28, 0xFFFF);
         return zip;
       },
       kCorrupt, "données d'une entrée hors de l'archive"},
      {"bytes before the first entry",
       [] {
         ZipFixture f = fixture_of({zip_file("a", "x")});
         // The explicit length 4 is needed because the last byte is NUL, and a plain C string
         // would stop before it.
         f.prefix = std::string("MZ\x90\x00", 4);  // the first local header at position 4
         return build_zip(f);
       },
       kCorrupt, "données inattendues avant la première entrée de l'archive"},
      {"entry inside another entry's data",
       [] {
         // The first entry's stored data holds a complete local header and data for "b"; the
         // central record of "b" points there.
         const std::string inner = build_zip(fixture_of({zip_file("b", "bomb", 0)})).substr(0, 30 + 1 + 4);
         // The data of "a" starts at 30 + 1 = 31, after its header and one-byte name. Method 0
         // keeps the inner header readable there, so "b" finds a genuine header that matches its
         // central record, and only comparing the spans of the two entries reveals the overlap.
         ZipFixtureEntry a = zip_file("a", inner, 0);
         ZipFixtureEntry b = zip_file("b", "bomb", 0);
         b.local_header_offset = 30 + 1;
         return build_zip(fixture_of({a, b}));
       },
       kUnsafe, "des entrées se recouvrent dans l'archive"},
      {"two entries share one span of data",
       [] {
         ZipFixtureEntry a = zip_file("a", std::string(1000, 'a'));
         ZipFixtureEntry b = zip_file("b", std::string(1000, 'a'));
         // Both central records point to the header at position 0, which is named "a". The name
         // check on "b" therefore answers before spans are compared, which is why the message is
         // not the one about overlap.
         b.local_header_offset = 0;
         b.local_name = "a";  // its own header is never read
         return build_zip(fixture_of({a, b}));
       },
       kCorrupt, "nom différent entre l'en-tête local et le répertoire central"},
  });
}

TEST(ZipLocalHeaders, OnlyEncryptionFlagsMustAgreeAndTheLocalDescriptorFlagCounts) {
  // Flags outside the encryption bits may differ; a descriptor flag set only locally lets the
  // local header carry zeros for the CRC and sizes.
  ZipFixtureEntry other_bits = zip_file("a", "hello hello");
  // Bits 1 and 11, neither of them among the encryption bits 0x0001, 0x0040 and 0x2000 that must
  // agree between the two headers.
  other_bits.local_flags = 0x0802;
  ZipFixtureEntry local_descriptor = zip_file("b", "hello hello");
  // The name is ASCII, so clearing the UTF-8 flag along with the others does not cause a refusal.
  local_descriptor.flags = 0;
  local_descriptor.local_flags = 0x0008;
  auto r = read_fixture(fixture_of({other_bits, local_descriptor}));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r->files.size(), 2u);
}

// Nearly every case plants two faults and expects the message of the check that runs first.
// Swapping two checks in the reader changes the message even though the archive is still refused,
// so this table must change together with any reordering.
TEST(ZipDirectoryChecks, RunInTheirOrder) {
  auto with = [](std::string name, const std::function<void(ZipFixtureEntry&)>& tweak) {
    ZipFixtureEntry e = zip_file(std::move(name), "hello");
    tweak(e);
    return e;
  };
  // Copies the entries and prefix into the returned function, which outlives the temporary vectors
  // written in the table.
  auto zip_of = [](const std::vector<ZipFixtureEntry>& entries, const std::string& prefix = "") {
    return [entries, prefix] {
      ZipFixture f = fixture_of(entries);
      f.prefix = prefix;
      return build_zip(f);
    };
  };
  // Leaves an entry intact, for cases where it is there only to clash with another one.
  auto keep = [](ZipFixtureEntry&) {};
  const std::string cafe = "caf\xc3\xa9";
  // The order fixed here is: central records, entry rules for all entries, name tree, local
  // headers, leading bytes, overlaps. Within the entry rules, encryption and patch data come
  // before the method, then the repeated raw name, the UTF-8 flag, the name rules and the kind;
  // stored sizes come before the total.
  run_cases({
      // Entry rules, step against step.
      {"encryption before the method",
       zip_of({with("a",
                    [](ZipFixtureEntry& e) {
                      e.flags = 1;
                      e.method = 12;
                    })}),
       kUnsafe, "entrée chiffrée : « a »"},
      {"patch before the method",
       zip_of({with("a",
                    [](ZipFixtureEntry& e) {
                      e.flags = 0x20;
                      e.method = 12;
                    })}),
       kUnsafe, "entrée de type « correctif » : « a »"},
      {"method before the duplicate", zip_of({with("a", keep), with("a", [](ZipFixtureEntry& e) { e.method = 12; })}),
       kUnsafe, "méthode de compression 12 non admise : « a »"},
      {"duplicate before the UTF-8 flag",
       zip_of({with(cafe, keep), with(cafe, [](ZipFixtureEntry& e) { e.flags = 0; })}), kUnsafe,
       "deux entrées portent le même nom : « " + cafe + " »"},
      {"UTF-8 flag before the name rules", zip_of({with(cafe + "/../x", [](ZipFixtureEntry& e) { e.flags = 0; })}),
       kUnsafe, "nom non ASCII sans le drapeau UTF-8 : « " + cafe + "/../x »"},
      {"name rules before the kind",
       zip_of({with("../link",
                    [](ZipFixtureEntry& e) {
                      // A link whose name is also forbidden: the name is reported, so the kind is
                      // looked at only for names that passed.
                      e.host_system = testing::kHostUnix;
                      e.external_attributes = testing::unix_attributes(testing::kUnixSymlink);
                    })}),
       kUnsafe, "nom refusé (segment « . » ou « .. ») : « ../link »"},
      {"stored sizes before the total",
       zip_of({with("a",
                    [](ZipFixtureEntry& e) {
                      // 33 GiB breaks the 32 GiB total and also differs from the 5 stored bytes.
                      // The ZIP64 form is needed because such a size does not fit in 32 bits.
                      e.method = 0;
                      e.zip64 = true;
                      e.uncompressed_size = 33ull << 30;
                    })}),
       kCorrupt, "tailles incohérentes pour une entrée non compressée : « a »"},
      // Phase against phase.
      {"central records before the entry rules",
       zip_of({with("a", [](ZipFixtureEntry& e) { e.flags = 1; }),
               with("b", [](ZipFixtureEntry& e) { e.central_extra = "\x01"; })}),
       kCorrupt, "champ supplémentaire tronqué"},
      {"every entry rule before the name tree",
       zip_of({with("A", keep), with("a", keep), with("x", [](ZipFixtureEntry& e) { e.method = 12; })}), kUnsafe,
       "méthode de compression 12 non admise : « x »"},
      {"name tree before the local headers",
       zip_of({with("A", [](ZipFixtureEntry& e) { e.local_name = "B"; }), with("a", keep)}), kUnsafe,
       "« A » et « a » ne diffèrent que par la casse"},
      {"every entry rule before the local headers",
       zip_of({with("a", [](ZipFixtureEntry& e) { e.local_name = "b"; }),
               with("x", [](ZipFixtureEntry& e) { e.flags = 1; })}),
       kUnsafe, "entrée chiffrée : « x »"},
      // Local header checks, step against step.
      {"local name before the method",
       zip_of({with("a",
                    [](ZipFixtureEntry& e) {
                      e.local_name = "b";
                      e.local_method = 0;
                    })}),
       kCorrupt, "nom différent entre l'en-tête local et le répertoire central"},
      {"local method before the flags",
       zip_of({with("a",
                    [](ZipFixtureEntry& e) {
                      e.local_method = 0;
                      e.local_flags = 1;
                    })}),
       kCorrupt, "méthode différente entre l'en-tête local et le répertoire central"},
      {"local flags before the CRC",
       zip_of({with("a",
                    [](ZipFixtureEntry& e) {
                      e.local_flags = 1;
                      e.local_crc32 = 1;
                    })}),
       kCorrupt, "drapeaux différents entre l'en-tête local et le répertoire central"},
      {"local headers before the spans", zip_of({with("a", [](ZipFixtureEntry& e) { e.local_name = "b"; })}, "MZ"),
       kCorrupt, "nom différent entre l'en-tête local et le répertoire central"},
      {"leading bytes before the overlap",
       [] {
         const std::string inner = build_zip(fixture_of({zip_file("b", "bomb", 0)})).substr(0, 30 + 1 + 4);
         ZipFixtureEntry a = zip_file("a", inner, 0);
         ZipFixtureEntry b = zip_file("b", "bomb", 0);
         // The 4-byte prefix moves the header of "a" to 4 and its data to 35, so the inner header
         // is there instead of at 31. The archive has both leading bytes and an overlap, and the
         // leading bytes are reported.
         b.local_header_offset = 4 + 30 + 1;
         ZipFixture f = fixture_of({a, b});
         f.prefix = std::string("MZ\x90\x00", 4);
         return build_zip(f);
       },
       kCorrupt, "données inattendues avant la première entrée de l'archive"},
  });
}

// Puts many legal oddities in one archive, so that a check tightened for the failure tables shows
// here if it goes too far.
TEST(ZipLocalHeaders, AcceptedVariants) {
  // Data descriptors (local CRC and sizes 0), with and without their signature, ZIP64 entries,
  // sizes given as 0xFFFFFFFF locally, extra fields, gaps between entries, an archive comment.
  ZipFixtureEntry described = zip_file("d/desc.bin", std::string(5000, 'q'));
  described.data_descriptor = true;
  ZipFixtureEntry bare = zip_file("d/bare.bin", "bare", 0);
  bare.data_descriptor = true;
  // The signature before a data descriptor is optional, so this entry is 4 bytes shorter there.
  // Together with the gap before "marked", it means the space between two entries must not be
  // required to be empty.
  bare.descriptor_signature = false;
  ZipFixtureEntry wide = zip_file("wide.bin", "zip64 entry");
  wide.zip64 = true;
  wide.data_descriptor = true;
  ZipFixtureEntry marked = zip_file("marked", "m", 0);
  // The central record gives the real size, 1. Local markers are accepted in its place instead of
  // being compared as numbers.
  marked.local_compressed_size = 0xFFFFFFFF;
  marked.local_uncompressed_size = 0xFFFFFFFF;
  marked.local_extra = zip_extra_field(0x5455, "\x03\x00\x00\x00\x00");
  marked.central_extra = zip_extra_field(0x7875, "\x01\x04\x00\x00\x00\x00\x04\x00\x00\x00\x00");
  marked.gap_before = "gap";
  ZipFixture f = fixture_of({described, bare, wide, marked, zip_dir("empty")});
  f.comment = "release 1";
  f.zip64 = true;

  auto r = read_fixture(f);
  ASSERT_TRUE(r.ok()) << describe(r);
  ASSERT_EQ(r->files.size(), 4u);
  EXPECT_EQ(r->files[0].name, "d/desc.bin");
  EXPECT_EQ(r->files[0].uncompressed_size, 5000u);
  EXPECT_EQ(r->files[0].method, kZipMethodDeflate);
  // The first local header is at position 0: 30 fixed bytes, then the 10 bytes of "d/desc.bin".
  // The offset points at the data itself, not at the header.
  EXPECT_EQ(r->files[0].data_offset, 30u + 10u);
  EXPECT_EQ(r->files[1].compressed_size, 4u);
  EXPECT_EQ(r->files[2].name, "wide.bin");
  EXPECT_EQ(r->files[3].crc32, testing::crc32_of("m"));
  // "d" has no entry of its own and comes from the two files in it; "empty" comes from its folder
  // entry.
  EXPECT_EQ(r->directories, (std::vector<std::string>{"d", "empty"}));
  // The sum covers uncompressed sizes, 5016 bytes in all, whatever the method or the descriptor of
  // each entry.
  EXPECT_EQ(r->total_uncompressed, 5000u + 4 + 11 + 1);
}

TEST(ZipDirectoryListing, ImpliedFoldersAndKinds) {
  // No trailing slash here: the Unix mode alone makes "u" a folder, so it must appear in
  // directories and not in files.
  ZipFixtureEntry unix_dir = zip_file("u", "");
  unix_dir.host_system = testing::kHostUnix;
  unix_dir.external_attributes = testing::unix_attributes(testing::kUnixDirectory);
  ZipFixtureEntry unix_file = zip_file("a-b", "f");
  unix_file.host_system = testing::kHostUnix;
  unix_file.external_attributes = testing::unix_attributes(testing::kUnixRegularFile);
  // A non-Unix host's attributes do not decide the kind.
  ZipFixtureEntry dos = zip_file("dos", "d");
  // On a Unix host the upper half, 0xA1FF, would be the mode of a symbolic link and the entry
  // would be refused. Here it must be listed as an ordinary file.
  dos.external_attributes = 0xA1FF0010;

  auto r = read_fixture(
      fixture_of({zip_file("a/b/c", "abc"), zip_dir("a/"), unix_dir, unix_file, dos, zip_file("a\\x", "x")}));
  ASSERT_TRUE(r.ok()) << describe(r);
  // "a" is implied by "a/b/c", listed as "a/" and implied again by "a\x", yet it appears once; a
  // folder may be met several times.
  EXPECT_EQ(r->directories, (std::vector<std::string>{"a", "a/b", "u"}));
  std::vector<std::string> names;
  for (const ZipEntry& e : r->files) names.push_back(e.name);
  // Files keep the order of the archive: sorting would put "a-b" before "a/b/c", since "-" comes
  // before "/". The last name shows that the listing holds the normalized form.
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c", "a-b", "dos", "a/x"}));
}

TEST(ZipDirectoryListing, LimitsPassAtTheirBounds) {
  // 20000 entries.
  ZipFixture many;
  // The highest accepted count; 20001 is refused in ZipEndRecords. The entries are empty and
  // stored, which keeps the archive small.
  for (int i = 0; i < 20000; ++i) many.entries.push_back(zip_file("f" + std::to_string(i), "", 0));
  auto r = read_fixture(many);
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r->files.size(), 20000u);

  // A central directory of exactly 64 MiB: 1024 records of 65536 bytes.
  ZipFixture big;
  for (int i = 0; i < 1024; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%05d", i);
    ZipFixtureEntry e = zip_file(name, "", 0);
    // The fixed header takes 46 bytes and a name such as "f00000" takes 6, so the comment fills
    // the record to 65536 bytes. 1024 such records make 67108864 bytes, exactly 64 MiB, so the
    // name must keep its fixed width.
    e.comment = std::string(65536 - 46 - 6, 'c');
    big.entries.push_back(std::move(e));
  }
  auto exact = read_fixture(big);
  ASSERT_TRUE(exact.ok()) << describe(exact);
  EXPECT_EQ(exact->files.size(), 1024u);
}

// Serves its bytes from memory but refuses reads that go past a chosen position, to check how a
// disk error travels through the reader.
class FailingArchive : public ArchiveFile {
 public:
  explicit FailingArchive(std::string bytes, std::uint64_t fail_from)
      : bytes_(std::move(bytes)), fail_from_(fail_from) {}
  // Succeeds whatever fail_from_ is, so the failure the reader sees comes from a read and not from
  // asking for the size.
  IoResult<std::uint64_t> length() override { return bytes_.size(); }
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // A read that ends exactly at fail_from_ still succeeds; with 0, any read of at least one byte
    // fails. This test is also the only bound on the copy below, so fail_from must not exceed the
    // number of bytes held.
    if (offset + size > fail_from_) return IoError{IoErrorKind::InputOutputError, 5, std::nullopt};
    std::memcpy(buffer, bytes_.data() + offset, size);
    return size;
  }

 private:
  std::string bytes_;
  std::uint64_t fail_from_;
};

class ShortArchive : public ArchiveFile {
 public:
  explicit ShortArchive(std::string bytes) : inner_(archive_file_from_bytes(std::move(bytes))) {}
  // Claims more than it holds: a file that shrank after its length was taken.
  IoResult<std::uint64_t> length() override { return inner_->length().value() + 100; }
  // Passes the request on unchanged, so a read in the 100 bytes that do not exist meets the real
  // end of the data.
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    return inner_->read_at(offset, buffer, size);
  }

 private:
  std::unique_ptr<ArchiveFile> inner_;
};

TEST(ZipReadErrors, IoFailuresAndTruncation) {
  FailingArchive failing(plain_zip(), 0);
  auto r = read_zip_directory(failing);
  ASSERT_FALSE(r.ok());
  // A device error keeps its own kind and code under the context "lecture de l'archive". It must
  // not be reported as a corrupt archive, since the archive itself may be intact.
  EXPECT_EQ(r.error(), core_error_from_io("lecture de l'archive", IoError{IoErrorKind::InputOutputError, 5, {}}));

  ShortArchive short_archive(plain_zip());
  // Running out of bytes is the opposite case: it says something about the archive, so it becomes
  // archive_corrupt.
  EXPECT_EQ(describe(read_zip_directory(short_archive)), "archive_corrupt : archive tronquée");

  EXPECT_EQ(archive_error_to_core(map_archive_read_error(IoError::from_kind(IoErrorKind::UnexpectedEof))),
            core_error_new(ErrorCode::ArchiveCorrupt, "archive tronquée"));
}

TEST(CheckArchiveMatchesManifest, ComparesCountSizeAndExecutable) {
  // Makes a new listing for each call, since each check receives its own result. It has 3 files
  // and 2 + 3 + 1 = 6 bytes; the folder "tools.exe" counts in neither number.
  auto listing = [] {
    return read_fixture(fixture_of(
        {zip_file("bin/game.exe", "MZ"), zip_file("data/a", "aaa"), zip_file("data/b", "b"), zip_dir("tools.exe")}));
  };
  ASSERT_TRUE(listing().ok());
  // The expected size comes before the expected number of files. The cases after it change one
  // argument at a time, so each message can be tied to a single difference.
  EXPECT_TRUE(check_archive_matches_manifest(listing(), "bin/game.exe", 6, 3).ok());
  EXPECT_EQ(describe(check_archive_matches_manifest(listing(), "bin/game.exe", 6, 4)),
            "archive_unsafe : nombre de fichiers différent du manifeste (3 au lieu de 4)");
  EXPECT_EQ(describe(check_archive_matches_manifest(listing(), "bin/game.exe", 7, 3)),
            "archive_unsafe : taille décompressée différente du manifeste (6 au lieu de 7)");
  // The name is in the archive, but as a folder, and only a file can be the executable.
  EXPECT_EQ(describe(check_archive_matches_manifest(listing(), "tools.exe", 6, 3)),
            "exe_missing : l'exécutable du manifeste est absent de l'archive");
  // The name must match exactly, including case, even though the name rules treat names differing
  // only by case as a clash.
  EXPECT_EQ(describe(check_archive_matches_manifest(listing(), "bin/Game.exe", 6, 3)),
            "exe_missing : l'exécutable du manifeste est absent de l'archive");
  // A failed reading passes through unchanged.
  const CoreError failed = core_error_new(ErrorCode::ArchiveCorrupt, "archive tronquée");
  // The values 0, 0 and "x.exe" would match nothing useful; they must not matter, because a failed
  // reading is returned before any comparison.
  EXPECT_EQ(describe(check_archive_matches_manifest(failed, "x.exe", 0, 0)), "archive_corrupt : archive tronquée");
}

}  // namespace
}  // namespace qm
