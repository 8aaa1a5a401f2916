// The proof a release must pass before a byte of it is downloaded: its manifest's signature,
// the manifest's identity against the catalog, the anti-rollback record, the revoked
// revisions and the launcher version the release needs, checked in that order. Pure: no
// disk, no lock, no network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_types.h"
#include "error/error.h"
#include "release/manifest.h"

namespace qm {

// What the library knows of a game's past releases (zeros and empties for a new game).
struct AcceptedRevisions {
  std::uint64_t max_revision = 0;
  std::string max_revision_sha256;
  std::vector<std::uint64_t> revoked;
};

// The verified manifest, or the first failure:
//   verify_release_signature's errors (signature_invalid, manifest_invalid)
//   manifest_invalid "le manifeste ne correspond pas au catalogue"   game id, release id or
//                                                                      revision differ
//   rollback_rejected "version plus ancienne que celle déjà acceptée : refusée"   below the
//     highest accepted revision, or equal to it with another archive digest
//   revoked "cette version a été retirée pour raison de sécurité"
//   launcher_outdated "ce jeu demande une version plus récente de QUELMORIA"   a minimum
//     launcher version that this launcher's version does not reach, or either one unreadable
Result<ReleaseManifest> prove_release(const CatalogRelease& release, const AcceptedRevisions& accepted,
                                      const ReleaseKeySet& keys, std::string_view launcher_version);

}  // namespace qm
