/*
 * Checks a signed community row by passing its authority key id, both scrub signatures and
 * cosignatures to the row-signer check shared through crossing.
 */
#include "fenra/federation/community/row_signatures.hpp"

#include "crossing/row_signers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community {

void verify_signed_community(const FederationDirectory& directory,
                             const records::SignedCommunity& version) {
  // The signing value is computed from the row's own community, so altered content no longer
  // matches its signatures.
  crossing::verify_row_signers(directory, "community",
                               founders::community_signing_value(version.community),
                               version.authority_key_id, version.scrub_signature_classical,
                               version.scrub_signature_pqc, version.cosignatures);
}

}  // namespace fenra::federation::community
