// Signed release fixtures: a game's files packed into a deflated ZIP, the release manifest
// that describes that archive, its Ed25519 signature, and the catalog entry that offers it.
//
// Left at their defaults the knobs give a release that every check of the launcher accepts:
// the signature verifies with fixture_key_set(), the manifest parses, the archive's SHA-256,
// size, file count, unpacked size and executable agree with the manifest, and parse_catalog
// lists it as the game's current release. Each knob of ReleaseFaults breaks exactly one of
// those promises, so a test can aim at one check and know which refusal to expect.
//
// Everything is built in memory and is deterministic: the same ReleaseSpec gives the same bytes
// (Ed25519 signatures are deterministic too), so fixtures can be rebuilt at will.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "release/manifest.h"
#include "support/signing.h"

namespace qm::testing {

// A signing key and the id it is announced under. The id and the pair are separate on
// purpose: announcing a trusted id while signing with another pair is one of the faults.
struct FixtureKey {
  std::string key_id;
  TestKeyPair pair;
};

// The test key under kTestKeyId: trusted by fixture_key_set() and test_key_set().
FixtureKey trusted_fixture_key();
// A key that fixture_key_set() lists as trusted and also revokes ("qm-test-revoked").
FixtureKey revoked_fixture_key();
// A key that no fixture key set knows ("qm-test-stranger").
FixtureKey unknown_fixture_key();

// The key set release fixtures are checked with: the trusted key, and the revoked key both
// trusted and revoked (a revoked id must be refused even when a trusted entry names it).
ReleaseKeySet fixture_key_set();
// The same set as a key-list text, the form the launcher's built-in list takes (public keys
// only): parse_release_keys(fixture_key_list_json()) == fixture_key_set().
std::string fixture_key_list_json();

// Ways to make a bad release. Each defaults to the truth.
struct ReleaseFaults {
  // A byte of the first entry's data changes after the archive's digest went into the
  // signed manifest; the size stays. Refused by the digest check (hash_mismatch).
  bool tamper_archive = false;
  // A line feed is appended to the manifest text after it was signed. Refused by the
  // signature check ("la signature ne correspond pas au manifeste").
  bool tamper_manifest = false;
  // Replaces the signature text the catalog carries (for malformed signatures).
  std::optional<std::string> signature;
  // The key id the catalog announces, in place of the signing key's id.
  std::optional<std::string> announced_key_id;
  // The "key_id" written inside the manifest, in place of the signing key's id.
  std::optional<std::string> manifest_key_id;
  // Manifest members that lie about the archive.
  std::optional<std::string> manifest_sha256;
  std::optional<std::uint64_t> manifest_archive_size;
  std::optional<std::uint64_t> manifest_file_count;
  std::optional<std::uint64_t> manifest_unpacked_size;
  // Manifest identity that differs from the catalog's (the catalog keeps the ReleaseSpec's values).
  std::optional<std::string> manifest_game_id;
  std::optional<std::string> manifest_release_id;
  std::optional<std::uint64_t> manifest_revision;
  // The manifest's "platform", in place of "windows-x64".
  std::optional<std::string> manifest_platform;
  // The executable the manifest names is left out of the archive (the counts still match
  // the archive, so only the executable check refuses it).
  bool omit_executable = false;
  // The catalog lists the release's own revision in the game's "revoked_revisions".
  bool revoked_in_catalog = false;
};

struct ReleaseSpec {
  std::string game_id = "star-forge";
  // Empty: derived from the game id, version and revision (distinct releases get distinct
  // ids, which also name the launcher's partial downloads).
  std::string release_id;
  std::string version = "1.0.0";
  std::uint64_t revision = 1;
  std::string executable = "StarForge.exe";
  // The executable's bytes; by default a few bytes that start like a Windows program ("MZ").
  std::string executable_bytes;
  // The game's other files, name -> bytes, in archive order after the executable. Names are
  // written raw, so an unsafe name makes an archive the ZIP reader refuses.
  std::vector<std::pair<std::string, std::string>> files = {{"data/readme.txt", "Bienvenue dans le jeu.\n"}};
  // Empty: the game id, "-r", the revision and ".zip".
  std::string archive_filename;
  std::string created_at = "2026-01-15T10:20:30Z";
  std::optional<std::string> min_launcher_version;
  FixtureKey key = trusted_fixture_key();
  // Shown by the catalog; the French title defaults to the game id.
  std::string title_fr;
  std::optional<std::string> title_en;
  ReleaseFaults faults;
};

struct BuiltRelease {
  ReleaseSpec spec;              // as given, with the defaults filled in
  std::string archive;           // the archive as served (tampered when asked)
  std::string archive_sha256;    // lower-case hex digest of the archive as signed
  std::string manifest;          // the manifest text the catalog carries
  std::string signature;         // padded base64, as the catalog carries it
  std::string key_id;            // the key id the catalog announces
  std::uint64_t file_count = 0;  // files in the archive
  std::uint64_t unpacked_size = 0;

  // Where the archive lies under a served folder: "releases/<game id>/<archive file name>".
  std::string archive_path() const;
  // `base_url` (the service's origin, a trailing "/" is dropped) followed by "/" and
  // archive_path().
  std::string download_url(std::string_view base_url) const;
  // The service's game object offering this release as the game's current one.
  JsonValue catalog_entry(std::string_view base_url) const;
  std::string catalog_entry_json(std::string_view base_url) const;
};

// Packs, describes and signs a release. Throws std::invalid_argument when the ReleaseSpec cannot be
// built at all (an executable name that is also one of the files).
BuiltRelease build_release(ReleaseSpec spec);

// A catalog document ("schema" 1) listing the releases' games in order, each with its
// release as the current one; the first game is featured.
JsonValue catalog_document(const std::vector<BuiltRelease>& releases, std::string_view base_url);
std::string catalog_json(const std::vector<BuiltRelease>& releases, std::string_view base_url);

// Writes each archive at folder / archive_path(), creating folders as needed.
void write_release_archives(const std::filesystem::path& folder, const std::vector<BuiltRelease>& releases);
// The archives and folder / "catalog.json": the layout the loopback test service serves
// with --root folder (the catalog at "/api/v1/catalog", each archive at its path). Throws
// std::runtime_error when a file cannot be written.
void write_release_fixture(const std::filesystem::path& folder, const std::vector<BuiltRelease>& releases,
                           std::string_view base_url);

}  // namespace qm::testing
