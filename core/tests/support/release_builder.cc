/*
 * Builds signed game releases in memory for tests: a zip, a manifest describing it, a signature,
 * and the catalog that announces them. build_release fills in defaults, packs the files, measures
 * and hashes the archive, writes the manifest from those figures and signs it. Requested faults
 * enter at two stages: wrong manifest values go in before signing, while tampering comes after it,
 * so a test can choose between a validly signed lie and a broken signature or digest. The catalog
 * functions then read the finished release, and the write functions lay archives and catalog out
 * under one folder.
 */
#include "support/release_builder.h"

#include <sodium.h>

#include <fstream>
#include <stdexcept>

#include "support/zip_writer.h"

namespace qm::testing {
namespace {

constexpr std::string_view kPlatform = "windows-x64";
constexpr std::string_view kRevokedKeyId = "qm-test-revoked";
constexpr std::string_view kUnknownKeyId = "qm-test-stranger";
// Crockford's base 32 in upper case: the alphabet of release ids.
constexpr std::string_view kReleaseIdAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// sodium_init returns 1 when the library is already set up, so repeated calls pass and a negative
// result alone is an error.
std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes) {
  // libsodium rather than the core's digest module: test support links no product library,
  // and a digest computed apart from the core is a better witness in tests.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

// The high half of each byte comes first: 0xAF gives index 10, then 15, so "af".
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The same game, version and revision give the same id on each run. The low five bits of the first
// 26 digest bytes each pick one of the 32 letters: 0xFF & 31 is 31, which is 'Z'. The line feeds
// keep neighbouring fields apart, so version "1" with revision 12 differs from version "11" with
// revision 2.
std::string derived_release_id(const ReleaseSpec& spec) {
  const auto digest = sha256_bytes(spec.game_id + "\n" + spec.version + "\n" + std::to_string(spec.revision));
  std::string id;
  for (std::size_t i = 0; i < 26; ++i) id.push_back(kReleaseIdAlphabet[digest[i] & 31]);
  return id;
}

// A few bytes that begin like a Windows program; not a runnable one.
std::string default_executable_bytes() {
  std::string bytes = "MZ";
  bytes.append(62, '\0');
  bytes.append("programme d'essai, pas un vrai jeu\n");
  return bytes;
}

// Drops all trailing slashes, so "base//" becomes "base" and download_url can add exactly one. An
// empty base stays empty and the URL then starts with "/".
std::string trim_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

// Low byte first: 0x34 then 0x12 reads as 0x1234. The casts to unsigned char stop bytes from 0x80
// up from being sign-extended into the result.
std::uint16_t le16(std::string_view bytes, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[pos]) | static_cast<unsigned char>(bytes[pos + 1])
                                                                                 << 8);
}

// Flips the first data byte of the archive's first entry (its local header is at 0).
void tamper_first_entry(std::string& archive) {
  // A zip local header has 30 fixed bytes, with the name length at 26 and the extra-field length
  // at 28. An 8-byte name and no extra field put the data at 38.
  const std::size_t data = 30u + le16(archive, 26) + le16(archive, 28);
  if (data >= archive.size()) throw std::logic_error("archive without entry data");
  archive[data] = static_cast<char>(archive[data] ^ 0xFF);
}

JsonValue u64(std::uint64_t v) { return JsonValue::unsigned_int(v); }

// Needs the archive, its digest and the two totals already set in `r`. Each fault replaces a
// single field and leaves the others true; since signing comes later, the signature covers the
// false value.
std::string manifest_text(const BuiltRelease& r) {
  const ReleaseSpec& s = r.spec;
  const ReleaseFaults& f = s.faults;
  JsonValue m = json_object({
      {"schema", u64(1)},
      {"release_id", json_string(f.manifest_release_id.value_or(s.release_id))},
      {"game_id", json_string(f.manifest_game_id.value_or(s.game_id))},
      {"platform", json_string(f.manifest_platform.value_or(std::string(kPlatform)))},
      {"version", json_string(s.version)},
      {"revision", u64(f.manifest_revision.value_or(s.revision))},
      {"executable", json_string(s.executable)},
      {"unpacked_size", u64(f.manifest_unpacked_size.value_or(r.unpacked_size))},
      {"file_count", u64(f.manifest_file_count.value_or(r.file_count))},
      {"created_at", json_string(s.created_at)},
      {"key_id", json_string(f.manifest_key_id.value_or(s.key.key_id))},
      {"archive", json_object({
                      {"filename", json_string(s.archive_filename)},
                      {"size", u64(f.manifest_archive_size.value_or(r.archive.size()))},
                      {"sha256", json_string(f.manifest_sha256.value_or(r.archive_sha256))},
                  })},
  });
  // Without a minimum version the member is left out altogether rather than written as null.
  if (s.min_launcher_version) m.push_member("min_launcher_version", json_string(*s.min_launcher_version));
  // The pretty form keeps line feeds inside the signed text, so every fixture also checks
  // that the manifest travels through the catalog's JSON string byte for byte.
  return json_to_string(m, /*pretty=*/true);
}

// Creates missing parent folders and replaces an existing file. The stream is checked after close,
// because buffered bytes may fail to reach the disk only then.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FixtureKey trusted_fixture_key() { return {std::string(kTestKeyId), test_key_pair()}; }
FixtureKey revoked_fixture_key() { return {std::string(kRevokedKeyId), key_pair_from_seed_byte(0x52)}; }
FixtureKey unknown_fixture_key() { return {std::string(kUnknownKeyId), key_pair_from_seed_byte(0x53)}; }

// The revoked key stays in the key list as well as in the revoked ids, so a test can tell a
// revoked key from one that is not known at all.
ReleaseKeySet fixture_key_set() {
  ReleaseKeySet set = test_key_set();
  const FixtureKey revoked = revoked_fixture_key();
  set.keys.push_back(ReleaseKey{revoked.key_id, revoked.pair.public_key});
  set.revoked.push_back(revoked.key_id);
  return set;
}

// A revoked key therefore gives two elements with the same id: one with its public key, one with
// the revoked flag.
std::string fixture_key_list_json() {
  JsonValue list = JsonValue::array();
  for (const ReleaseKey& key : fixture_key_set().keys) {
    list.push_element(
        json_object({{"key_id", json_string(key.key_id)}, {"public_key", json_string(base64_encode(key.public_key))}}));
  }
  for (const std::string& id : fixture_key_set().revoked) {
    list.push_element(json_object({{"key_id", json_string(id)}, {"revoked", JsonValue::boolean(true)}}));
  }
  return json_to_string(list);
}

// Works on its own copy of the spec, and the defaults must be settled first because the manifest,
// archive name and catalog all read them. Empty means "use the default", so an empty executable
// cannot be requested this way.
BuiltRelease build_release(ReleaseSpec spec) {
  if (spec.release_id.empty()) spec.release_id = derived_release_id(spec);
  if (spec.archive_filename.empty()) {
    spec.archive_filename = spec.game_id + "-r" + std::to_string(spec.revision) + ".zip";
  }
  if (spec.executable_bytes.empty()) spec.executable_bytes = default_executable_bytes();
  if (spec.title_fr.empty()) spec.title_fr = spec.game_id;
  // The executable is packed separately, so listing it here too would put two entries of the same
  // name in the zip.
  for (const auto& [name, bytes] : spec.files) {
    if (name == spec.executable) throw std::invalid_argument("executable listed among the files: " + name);
  }

  BuiltRelease r;
  r.spec = std::move(spec);
  // `spec` has been moved from; everything below must read the copy held by the release.
  const ReleaseSpec& s = r.spec;

  ZipFixture zip;
  // When the executable is omitted the manifest still names it, but the totals below leave it out.
  if (!s.faults.omit_executable) zip.entries.push_back(zip_file(s.executable, s.executable_bytes));
  for (const auto& [name, bytes] : s.files) zip.entries.push_back(zip_file(name, bytes));
  // Totals come from the entries really packed: files of 100 and 20 bytes give a count of 2 and an
  // unpacked size of 120.
  for (const ZipFixtureEntry& entry : zip.entries) {
    ++r.file_count;
    r.unpacked_size += entry.data.size();
  }
  r.archive = build_zip(zip);
  r.archive_sha256 = hex(sha256_bytes(r.archive));

  r.manifest = manifest_text(r);
  // The signature is made over the untouched text. The line feed that tampering appends later
  // leaves the JSON readable but no longer matches what was signed.
  r.signature = sign_manifest(r.manifest, s.key.pair);
  // Changes the id shown in the catalog alone; the manifest has its own override.
  r.key_id = s.faults.announced_key_id.value_or(s.key.key_id);
  if (s.faults.signature) r.signature = *s.faults.signature;
  if (s.faults.tamper_manifest) r.manifest.push_back('\n');
  // Comes after hashing and signing, and flips a byte in place, so the archive keeps its announced
  // size while its digest no longer matches.
  if (s.faults.tamper_archive) tamper_first_entry(r.archive);
  return r;
}

// Serves both as the path on disk and as the end of the download URL, so a folder written here can
// be served as it is.
std::string BuiltRelease::archive_path() const { return "releases/" + spec.game_id + "/" + spec.archive_filename; }

std::string BuiltRelease::download_url(std::string_view base_url) const {
  return trim_base(base_url) + "/" + archive_path();
}

// Takes the revision, id and sizes from the spec and the real archive, not from the manifest
// overrides, so a manifest fault shows up as a disagreement between the entry and its manifest.
JsonValue BuiltRelease::catalog_entry(std::string_view base_url) const {
  JsonValue revoked = JsonValue::array();
  // Revokes the very revision that the entry offers; otherwise the list stays empty.
  if (spec.faults.revoked_in_catalog) revoked.push_element(u64(spec.revision));
  return json_object({
      {"id", json_string(spec.game_id)},
      {"title", json_object({{"fr", json_string(spec.title_fr)},
                             {"en", spec.title_en ? json_string(*spec.title_en) : JsonValue::null()}})},
      {"short_description", json_object({{"fr", json_string("Jeu d'essai signé par les tests.")},
                                         {"en", json_string("A sample game signed by the tests.")}})},
      {"categories", JsonValue::array()},
      {"published_at", json_string(spec.created_at)},
      {"updated_at", json_string(spec.created_at)},
      {"release", json_object({
                      {"id", json_string(spec.release_id)},
                      {"version", json_string(spec.version)},
                      {"revision", u64(spec.revision)},
                      {"size", u64(archive.size())},
                      {"unpacked_size", u64(unpacked_size)},
                      {"published_at", json_string(spec.created_at)},
                      {"download_url", json_string(download_url(base_url))},
                      {"manifest", json_string(manifest)},
                      {"signature", json_string(signature)},
                      {"key_id", json_string(key_id)},
                  })},
      {"revoked_revisions", std::move(revoked)},
  });
}

std::string BuiltRelease::catalog_entry_json(std::string_view base_url) const {
  return json_to_string(catalog_entry(base_url));
}

// Games keep the order of `releases`, and the first is the featured one; with no releases that
// field is null.
JsonValue catalog_document(const std::vector<BuiltRelease>& releases, std::string_view base_url) {
  JsonValue games = JsonValue::array();
  for (const BuiltRelease& r : releases) games.push_element(r.catalog_entry(base_url));
  return json_object({
      {"schema", u64(1)},
      {"generated_at", json_string("2026-01-15T12:00:00Z")},
      {"new_badge_days", u64(30)},
      {"categories", JsonValue::array()},
      {"featured_game_id", releases.empty() ? JsonValue::null() : json_string(releases.front().spec.game_id)},
      {"games", std::move(games)},
  });
}

std::string catalog_json(const std::vector<BuiltRelease>& releases, std::string_view base_url) {
  return json_to_string(catalog_document(releases, base_url), /*pretty=*/true) + "\n";
}

// Releases sharing a game and an archive name share a path, so the later one overwrites the
// earlier. Default names include the revision, which keeps r1 and r2 apart.
void write_release_archives(const std::filesystem::path& folder, const std::vector<BuiltRelease>& releases) {
  for (const BuiltRelease& r : releases) write_bytes(folder / r.archive_path(), r.archive);
}

// `base_url` affects the links inside the catalog, not where files are written.
void write_release_fixture(const std::filesystem::path& folder, const std::vector<BuiltRelease>& releases,
                           std::string_view base_url) {
  write_release_archives(folder, releases);
  write_bytes(folder / "catalog.json", catalog_json(releases, base_url));
}

}  // namespace qm::testing
