/*
 * Runs a catalog release through its checks in order and returns at the first failure. The
 * signature comes first because the later checks read the manifest it yields, which is also what
 * the caller gets back.
 */
#include "engine/release_proof.h"

#include <algorithm>

#include "engine/semver.h"

namespace qm {

Result<ReleaseManifest> prove_release(const CatalogRelease& release, const AcceptedRevisions& accepted,
                                      const ReleaseKeySet& keys, std::string_view launcher_version) {
  auto verified = verify_release_signature(release.manifest, release.signature, release.key_id, keys);
  if (!verified.ok()) return verified.error();
  const ReleaseManifest& manifest = verified.value();

  if (manifest.game_id != release.game_id || manifest.release_id != release.release_id ||
      manifest.revision != release.revision) {
    return core_error_new(ErrorCode::ManifestInvalid, "le manifeste ne correspond pas au catalogue");
  }
  // With revision 7 accepted, 6 is refused and 8 passes; 7 passes again only with the same digest,
  // or when no digest was recorded.
  if (manifest.revision < accepted.max_revision ||
      (manifest.revision == accepted.max_revision && !accepted.max_revision_sha256.empty() &&
       accepted.max_revision_sha256 != manifest.archive_sha256)) {
    return core_error_new(ErrorCode::RollbackRejected, "version plus ancienne que celle déjà acceptée : refusée");
  }
  if (std::find(accepted.revoked.begin(), accepted.revoked.end(), manifest.revision) != accepted.revoked.end()) {
    return core_error_new(ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité");
  }
  // Without a minimum in the manifest, the launcher's version is not even parsed.
  if (manifest.min_launcher_version && !version_at_least(launcher_version, *manifest.min_launcher_version)) {
    return core_error_new(ErrorCode::LauncherOutdated, "ce jeu demande une version plus récente de QUELMORIA");
  }
  return verified;
}

}  // namespace qm
