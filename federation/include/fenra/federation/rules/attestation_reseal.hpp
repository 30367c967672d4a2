#pragma once

// The re-seal of a stored attestation, as every backend's reseal_attestation_v31 judges it
// before it writes: a re-seal brings a stored row to millisecond resolution and re-signs it, so
// it may change the seal (envelope, content hash, signatures, scrub key and instant, co-scrubs)
// and cut the two instants to whole milliseconds, and nothing else.
//
// Threads: the caller's; reads the attester's keys through the directory, holds no lock.

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rules {

// The row to store in place of `stored`, or throws FederationError, in this order: the re-seal
// rule (check_attestation_reseal at `now`), an `asserted_at` or `expires_at` that is not the
// stored one cut to whole milliseconds ("... moved from ... to ..."), an empty seal over a real
// one ("... it never DE-signs"), a non-empty seal that does not verify (verify_row_content_hash).
// The merged row keeps every column of `stored` but the seal and the two instants, which come
// from `offered`; pqc_completed_at is the new scrub instant when a post-quantum signature is
// carried, none otherwise; persist_row_hash is recomputed.
records::Attestation resealed_attestation_row(const FederationDirectory& directory,
                                              const records::Attestation& stored,
                                              const records::Attestation& offered,
                                              base::Instant now);

// `held` with the seal and the two instants of `offered` put in, pqc_completed_at derived and
// persist_row_hash recomputed: the merge resealed_attestation_row ends with, for a backend that
// applies it again to the row it finds under its lock.
records::Attestation merge_reseal(const records::Attestation& held,
                                  const records::Attestation& offered);

}  // namespace fenra::federation::rules
