// The release fixture must be exactly as good, or exactly as bad, as it claims: engine and
// end-to-end tests trust it to aim at one check at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "archive/archive_file.h"
#include "archive/extract.h"
#include "archive/zip.h"
#include "catalog/catalog_parser.h"
#include "digest/digest.h"
#include "ids/ids.h"
#include "release/manifest.h"
#include "release/manifest_keys.h"
#include "support/release_builder.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::BuiltRelease;
using testing::ReleaseSpec;

constexpr std::string_view kBase = "https://127.0.0.1:8443";

// Runs the real catalog parser with two callbacks: one judges media URLs against kBase, the other
// turns an image id into a local asset URL. The catalogs given to it must be built on the same
// base.
std::optional<Catalog> parse(std::string_view text) {
  MediaUrlRule rule = [](std::string_view url) { return media_url_allowed(kBase, url); };
  ImageUrlBuilder builder = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };
  return parse_catalog(text, rule, builder);
}

// Where a release was refused, and the error the launcher reports there.
struct Refusal {
  // Download and digest refusals share the code HashMismatch, so the tests compare the stage as
  // well as the error.
  std::string stage;
  CoreError error;
};

// The launcher's checks on a release, in the install job's order: the catalog offers it, the
// signature holds, the manifest names the catalog's release, the revision is not revoked,
// the archive is no longer than announced, its digest matches, and its directory matches the
// manifest. The job's own comparisons (identity, revocation, size, digest) are written out
// here; the rest are the core's functions.
std::optional<Refusal> first_refusal(const BuiltRelease& r) {
  // The release goes through catalog text and back, so the manifest, signature and key id checked
  // below are read from the catalog. The archive bytes still come straight from r.
  auto catalog = parse(testing::catalog_json({r}, kBase));
  if (!catalog || !catalog->releases.contains(r.spec.game_id)) {
    return Refusal{"catalog", {ErrorCode::Unknown, "absent du catalogue"}};
  }
  const CatalogRelease& release = catalog->releases.at(r.spec.game_id);

  // This one call also judges the manifest's fields, so a properly signed manifest with a bad
  // field counts as a signature refusal.
  auto manifest =
      verify_release_signature(release.manifest, release.signature, release.key_id, testing::fixture_key_set());
  if (!manifest) return Refusal{"signature", manifest.error()};
  // A valid signature does not show that the manifest belongs to this offer. With catalog revision
  // 1 and a signed manifest that says 2, the release stops here.
  if (manifest->game_id != release.game_id || manifest->release_id != release.release_id ||
      manifest->revision != release.revision) {
    return Refusal{"identity", {ErrorCode::ManifestInvalid, "le manifeste ne correspond pas au catalogue"}};
  }
  // at() throws for a game without an entry, so this counts on the parsed catalog holding a list,
  // possibly empty, for the offered game.
  for (std::uint64_t revoked : catalog->revoked.at(r.spec.game_id)) {
    if (revoked == manifest->revision) {
      return Refusal{"revocation", {ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité"}};
    }
  }
  // Only a longer archive is refused here. A shorter one passes this test and is left to the
  // digest.
  if (r.archive.size() > manifest->archive_size) {
    return Refusal{"download", {ErrorCode::HashMismatch, "l'archive reçue dépasse la taille annoncée"}};
  }
  // Plain text comparison, so the manifest must give the digest in lower case. It comes before the
  // directory is read: altered bytes are refused without being parsed as a zip.
  if (hex_lower(sha256(r.archive)) != manifest->archive_sha256) {
    return Refusal{"digest",
                   {ErrorCode::HashMismatch, "l'archive téléchargée ne correspond pas à son empreinte signée"}};
  }
  auto file = archive_file_from_bytes(r.archive);
  // The directory result is handed over unopened, so the check receives a read failure as well as
  // a listing.
  auto listing = check_archive_matches_manifest(read_zip_directory(*file), manifest->executable,
                                                manifest->unpacked_size, manifest->file_count);
  if (!listing) return Refusal{"archive", listing.error()};
  return std::nullopt;
}

TEST(ReleaseBuilder, DefaultReleasePassesEveryCheckAndExtracts) {
  const BuiltRelease r = testing::build_release({});
  auto refusal = first_refusal(r);
  ASSERT_FALSE(refusal) << refusal->stage << ": " << core_error_display(refusal->error);

  // The catalog carries the signed parts unchanged and the real sizes.
  auto catalog = parse(testing::catalog_json({r}, kBase));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->game_ids, std::vector<std::string>{"star-forge"});
  const CatalogRelease& release = catalog->releases.at("star-forge");
  EXPECT_EQ(release.manifest, r.manifest);
  EXPECT_EQ(release.signature, r.signature);
  EXPECT_EQ(release.key_id, testing::kTestKeyId);
  // The URL is the base, /releases/, the game id and the archive name. The default name joins game
  // id and revision: star-forge and 1 give star-forge-r1.zip.
  EXPECT_EQ(release.download_url, std::string(kBase) + "/releases/star-forge/star-forge-r1.zip");
  EXPECT_EQ(release.size, r.archive.size());
  EXPECT_EQ(release.unpacked_size, r.unpacked_size);
  EXPECT_TRUE(is_valid_archive_filename(r.spec.archive_filename));

  // The manifest states the archive's truth, and the test key set (without the revoked key)
  // accepts it too.
  auto manifest = verify_release_signature(r.manifest, r.signature, r.key_id, testing::test_key_set());
  ASSERT_TRUE(manifest.ok()) << core_error_display(manifest.error());
  EXPECT_EQ(manifest->archive_size, r.archive.size());
  EXPECT_EQ(manifest->archive_sha256, hex_lower(sha256(r.archive)));
  EXPECT_EQ(manifest->file_count, 2u);
  EXPECT_EQ(manifest->executable, "StarForge.exe");
  EXPECT_EQ(manifest->platform, "windows-x64");
  EXPECT_EQ(manifest->min_launcher_version, std::nullopt);

  // The entries' data (deflated) unpacks to the ReleaseSpec's bytes, CRCs included.
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "stage");
  auto file = archive_file_from_bytes(r.archive);
  auto listing = read_zip_directory(*file);
  ASSERT_TRUE(listing.ok());
  for (const ZipEntry& entry : listing->files) EXPECT_EQ(entry.method, kZipMethodDeflate) << entry.name;
  ExtractionProgress progress;
  progress.total = r.unpacked_size;
  auto outcome = extract_archive(*file, listing.value(), dir / "stage", progress);
  ASSERT_TRUE(std::holds_alternative<std::vector<ExtractedFile>>(outcome));
  const std::string exe = testing::read_file(dir / "stage" / "StarForge.exe");
  EXPECT_EQ(exe.substr(0, 2), "MZ");
  EXPECT_EQ(testing::read_file(dir / "stage" / "data" / "readme.txt"), r.spec.files.at(0).second);
}

// Sets values unlike the defaults, so a builder that ignored the spec would fail here. The release
// id and archive name stay unset to see what the builder derives.
TEST(ReleaseBuilder, SpecValuesReachManifestAndCatalog) {
  ReleaseSpec spec;
  spec.game_id = "moss-garden";
  spec.version = "2.1.0-beta.1";
  spec.revision = 7;
  spec.executable = "bin/Moss Garden.exe";
  spec.executable_bytes = "MZ-moss";
  spec.files = {{"assets/a.bin", std::string(5000, 'a')}, {"b.txt", ""}};
  spec.min_launcher_version = "0.4.0";
  spec.title_fr = "Jardin de mousse";
  spec.title_en = "Moss Garden";
  const BuiltRelease r = testing::build_release(spec);
  ASSERT_FALSE(first_refusal(r));

  auto manifest = parse_release_manifest(r.manifest);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->game_id, "moss-garden");
  EXPECT_EQ(manifest->version, "2.1.0-beta.1");
  EXPECT_EQ(manifest->revision, 7u);
  EXPECT_EQ(manifest->executable, "bin/Moss Garden.exe");
  EXPECT_EQ(manifest->file_count, 3u);
  // MZ-moss is 7 bytes, a.bin is 5000 and b.txt is 0. The empty file adds to the count of 3 above
  // but nothing to the size.
  EXPECT_EQ(manifest->unpacked_size, 7u + 5000u);
  EXPECT_EQ(manifest->min_launcher_version, "0.4.0");
  EXPECT_EQ(manifest->archive_filename, "moss-garden-r7.zip");
  // The spec above sets no release id; build_release returns its copy of the spec with the id
  // filled in, and the manifest must carry that same id.
  EXPECT_EQ(manifest->release_id, r.spec.release_id);

  // The base ends in a slash this time, and the download URL expected below still has a single
  // slash before releases.
  auto catalog = parse(testing::catalog_json({r}, std::string(kBase) + "/"));
  ASSERT_TRUE(catalog);
  // Takes the last member of the catalog document as the list of games, so this depends on member
  // order: a member written after it by catalog_json would break the lookup.
  const JsonValue& game = catalog->document.as_object().back().second.as_array().at(0);
  EXPECT_EQ(json_to_string(*json_get(game, "title")), R"({"fr":"Jardin de mousse","en":"Moss Garden"})");
  EXPECT_EQ(catalog->releases.at("moss-garden").download_url,
            std::string(kBase) + "/releases/moss-garden/moss-garden-r7.zip");
}

// b differs from a only in revision and c only in game id, so each inequality below shows that
// this one field takes part in the id.
TEST(ReleaseBuilder, DerivedReleaseIdsAreValidAndDistinct) {
  ReleaseSpec a;
  ReleaseSpec b = a;
  b.revision = 2;
  ReleaseSpec c = a;
  c.game_id = "other-game";
  const std::string ids[] = {testing::build_release(a).spec.release_id, testing::build_release(b).spec.release_id,
                             testing::build_release(c).spec.release_id};
  for (const std::string& id : ids) EXPECT_TRUE(is_valid_release_id(id)) << id;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  // Building the same spec again gives the same id, so the id may not come from a clock or a
  // random source.
  EXPECT_EQ(testing::build_release(a).spec.release_id, ids[0]);
}

// Each case puts one fault into a copy of a good spec and expects first_refusal to stop at the
// named stage. A fault that also broke an earlier check would show up as the wrong stage.
TEST(ReleaseBuilder, EachFaultIsRefusedByItsCheck) {
  // Explicit bytes, so that the counts in the messages are known: 2 files, 10 bytes.
  ReleaseSpec base;
  base.executable_bytes = "MZ-test";
  base.files = {{"data/a.txt", "abc"}};
  const auto signature_error = [](std::string_view m) {
    return CoreError{ErrorCode::SignatureInvalid, std::string(m)};
  };
  const CoreError unknown_key = signature_error("clé de signature inconnue ou révoquée");
  const CoreError mismatch = signature_error("la signature ne correspond pas au manifeste");
  const CoreError identity{ErrorCode::ManifestInvalid, "le manifeste ne correspond pas au catalogue"};
  const CoreError digest{ErrorCode::HashMismatch, "l'archive téléchargée ne correspond pas à son empreinte signée"};

  struct Case {
    const char* what;
    std::function<void(ReleaseSpec&)> fault;
    std::string stage;
    CoreError error;
  };
  // Faults in manifest fields must be in place before signing, or they would end as a mismatch;
  // tamper_manifest changes the text afterwards. A wrong platform stops at the signature stage
  // because that call also parses the manifest. For the trusted id with another key, the key pair
  // is replaced and the id stays, which gives a mismatch instead of an unknown key.
  const Case cases[] = {
      {"archive tampered after signing", [](ReleaseSpec& s) { s.faults.tamper_archive = true; }, "digest", digest},
      {"wrong digest", [](ReleaseSpec& s) { s.faults.manifest_sha256 = std::string(64, 'a'); }, "digest", digest},
      {"announced size too small",
       [](ReleaseSpec& s) { s.faults.manifest_archive_size = 10; },
       "download",
       {ErrorCode::HashMismatch, "l'archive reçue dépasse la taille annoncée"}},
      {"wrong file count",
       [](ReleaseSpec& s) { s.faults.manifest_file_count = 3; },
       "archive",
       {ErrorCode::ArchiveUnsafe, "nombre de fichiers différent du manifeste (2 au lieu de 3)"}},
      {"wrong unpacked size",
       [](ReleaseSpec& s) { s.faults.manifest_unpacked_size = 11; },
       "archive",
       {ErrorCode::ArchiveUnsafe, "taille décompressée différente du manifeste (10 au lieu de 11)"}},
      {"executable left out",
       [](ReleaseSpec& s) { s.faults.omit_executable = true; },
       "archive",
       {ErrorCode::ExeMissing, "l'exécutable du manifeste est absent de l'archive"}},
      {"manifest tampered after signing", [](ReleaseSpec& s) { s.faults.tamper_manifest = true; }, "signature",
       mismatch},
      {"malformed signature", [](ReleaseSpec& s) { s.faults.signature = "QQ=="; }, "signature",
       signature_error("signature mal formée")},
      {"announced key unknown", [](ReleaseSpec& s) { s.faults.announced_key_id = "qm-test-b"; }, "signature",
       unknown_key},
      {"signed with a revoked key", [](ReleaseSpec& s) { s.key = testing::revoked_fixture_key(); }, "signature",
       unknown_key},
      {"signed with an unknown key", [](ReleaseSpec& s) { s.key = testing::unknown_fixture_key(); }, "signature",
       unknown_key},
      {"trusted id, other key", [](ReleaseSpec& s) { s.key.pair = testing::unknown_fixture_key().pair; }, "signature",
       mismatch},
      {"manifest names another key", [](ReleaseSpec& s) { s.faults.manifest_key_id = "qm-test-b"; }, "signature",
       signature_error("clé annoncée différente de celle du manifeste")},
      {"other platform",
       [](ReleaseSpec& s) { s.faults.manifest_platform = "linux-x64"; },
       "signature",
       {ErrorCode::ManifestInvalid, "manifeste invalide : champ « platform »"}},
      {"manifest for another game", [](ReleaseSpec& s) { s.faults.manifest_game_id = "other-game"; }, "identity",
       identity},
      {"manifest for another release",
       [](ReleaseSpec& s) { s.faults.manifest_release_id = "0000000000000000000000000Z"; }, "identity", identity},
      {"manifest for another revision", [](ReleaseSpec& s) { s.faults.manifest_revision = 2; }, "identity", identity},
      {"revision revoked by the catalog",
       [](ReleaseSpec& s) { s.faults.revoked_in_catalog = true; },
       "revocation",
       {ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité"}},
  };
  // The unchanged base must pass, or a refusal in the loop could come from the base and not from
  // the fault.
  ASSERT_FALSE(first_refusal(testing::build_release(base)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseSpec spec = base;
    c.fault(spec);
    auto refusal = first_refusal(testing::build_release(spec));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->stage, c.stage);
    EXPECT_EQ(refusal->error, c.error) << core_error_display(refusal->error);
  }
}

TEST(ReleaseBuilder, TamperedArchiveKeepsItsSizeAndDirectory) {
  // Only the digest may catch it: a fixture whose directory broke too would test the wrong check.
  ReleaseSpec spec;
  spec.faults.tamper_archive = true;
  const BuiltRelease bad = testing::build_release(spec);
  const BuiltRelease good = testing::build_release({});
  EXPECT_EQ(bad.archive.size(), good.archive.size());
  EXPECT_NE(bad.archive, good.archive);
  // The manifest describes the archive as it was before tampering. Equality also needs repeatable
  // builds: two separate calls must produce the same text.
  EXPECT_EQ(bad.manifest, good.manifest);
  auto file = archive_file_from_bytes(bad.archive);
  EXPECT_TRUE(read_zip_directory(*file).ok());
}

// Read by the real parser, the JSON text must equal the set in memory, or tests using one form
// would trust other keys than tests using the other.
TEST(ReleaseBuilder, KeyListTextGivesTheFixtureKeySet) {
  EXPECT_EQ(parse_release_keys(testing::fixture_key_list_json()), testing::fixture_key_set());
}

TEST(ReleaseBuilder, FixtureFolderHasTheServedLayout) {
  ReleaseSpec second;
  second.game_id = "moss-garden";
  second.executable = "Moss.exe";
  const std::vector<BuiltRelease> releases = {testing::build_release({}), testing::build_release(second)};
  testing::TempDir dir;
  testing::write_release_fixture(dir.path(), releases, kBase);

  auto catalog = parse(testing::read_file(dir / "catalog.json"));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->game_ids, (std::vector<std::string>{"star-forge", "moss-garden"}));
  EXPECT_EQ(json_to_string(*json_get(catalog->document, "featured_game_id")), R"("star-forge")");
  for (const BuiltRelease& r : releases) {
    const std::string url = catalog->releases.at(r.spec.game_id).download_url;
    // rfind with position 0 tests for a prefix. It must hold before the next line cuts that prefix
    // off.
    ASSERT_EQ(url.rfind(std::string(kBase) + "/", 0), 0u) << url;
    // The base is 22 characters, so substr(23) also drops the slash and leaves
    // releases/star-forge/star-forge-r1.zip for the first release. With the slash kept, operator/
    // would discard the temporary folder.
    EXPECT_EQ(testing::read_file(dir.path() / url.substr(kBase.size() + 1)), r.archive) << url;
  }
}

}  // namespace
}  // namespace qm
