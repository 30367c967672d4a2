#pragma once

// The live holders of a blob this node holds, as the serve path of a peer fetch consults them
// before it hands the bytes out: the attesters of the holds_bytes claims of type
// "holds_bytes:sha256:" + the first 8 hex digits whose envelope lists the blob's full lower-case
// hex digest in "evidence_refs", less the claims their own attester withdrew or recanted
// ("references_attestation_id"), each attester once, in the order the claims were admitted.
// Empty when no row for the blob is stored (no claim is then read). Reads only; no time test.

#include <memory>
#include <string>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// Throws BlobError backend "list_local_holders: {cause}".
// With `require_held` false the claims are read whether or not the blob is stored (the claim
// index a puller asks), only those asserted under 24 hours ago when it is not stored here (no
// age limit when it is), and the failure reads "list_holders: {cause}".
std::vector<std::string> list_local_holders(PostgresBackend& backend,
                                            const federation::BlobHash& sha256,
                                            bool require_held = true);

}  // namespace fenra::store::postgres
