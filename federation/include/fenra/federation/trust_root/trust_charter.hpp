#pragma once

// Third-party trust charters. A `delegates_to` whose attester is not its subject and whose
// envelope `dimension` is exactly "trust:charter:v1" charters the family it names, and is
// admitted only when that family's own quorum would stand behind it:
//
//   - its `witness_quorum` is not the integer 1;
//   - the family is held here; a charter of the accord family ("duduzavo-dizivo") that is not
//     held is refused with NoConstitutionalRootYet (the quorum it must carry cannot be
//     re-derived), while a charter naming any other key this node holds no family for has
//     nothing more to be judged against and passes;
//   - enough distinct active members of the family put a verifying hybrid signature on the
//     envelope (the family signature quorum, trust_root/family_quorum.hpp);
//   - it carries a well-formed `pre_rotation_commitment`;
//   - for the accord, its `recovery_commitments` object commits, for every active holder, a
//     recovery key digest of 64 lowercase hex, no two commitments are equal, and none is the
//     commitment to the signing key of a standing holder (key_commitment_digest over that
//     holder's key record).
//
// Every other row passes with nothing read. Refusals are CharterInvalid unless said otherwise;
// directory errors propagate unchanged (a capsule proxy that does not carry the family reads
// reads as holding none). Reads only: one family lookup, one roster read, one key lookup per
// signer counted and, for the accord, one per standing holder. Threads: the caller's.

#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::trust_root {

// The charter as written, with the signatures that may count toward its family's quorum (the
// row's own scrub first, then its co-signatures).
struct TrustCharterRow {
  std::string_view attestation_type;
  std::string_view attesting_key_id;
  std::string_view attested_key_id;
  const base::json::Value& envelope;
  const std::vector<records::ScrubSig>& signatures;
};

void admit_trust_charter(const FederationDirectory& directory, const TrustCharterRow& row);
// The stored form: its scrub and additional scrubs are the signatures.
void admit_trust_charter(const FederationDirectory& directory, const records::Attestation& row);

}  // namespace fenra::federation::trust_root
