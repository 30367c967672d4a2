#pragma once

// Genesis bundles as accord holders authorize them. The holders sign one 32-byte value, the
// authorization digest: SHA-256 of the RFC 8785 bytes of the bundle's canonical body, rebuilt
// from the parsed bundle so that member order and timestamp spelling in the bundle text do not
// matter. The body holds the bundle's version, family, protocol and `produced_at` (as written),
// its holders and serve nodes projected without their signatures and row hashes, its delegation
// rows reduced to the signed statement, and the signing values of its family and community
// records; never the authorizations.
//
// Pure functions of their arguments; any thread.

#include <array>
#include <cstdint>

#include "fenra/base/json/value.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::genesis {

// The key record's JSON object without persist_row_hash, pqc_completed_at, scrub_key_id, the
// scrub signatures, scrub_timestamp and additional_scrubs.
base::json::Value project_key_record(const records::KeyRecord& record);

// The canonical body described above.
base::json::Value genesis_canonical_body(const records::GenesisBundle& bundle);

// Throws FederationError (kind federation_invalid_argument, "genesis digest canonicalize: ...")
// when the body has no canonical form.
std::array<std::uint8_t, 32> authorization_digest(const records::GenesisBundle& bundle);

// Whether `stored` carries the same signed statement as `bundled`: the same row hash text, or
// the same registration envelope and the same signatures (the primary scrub, then every
// co-scrub in order, timestamps of co-scrubs included).
bool key_record_statement_matches(const records::KeyRecord& stored,
                                  const records::KeyRecord& bundled);

}  // namespace fenra::federation::genesis
