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
#include <optional>
#include <string_view>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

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

// "quorum:M/N" (lower-case prefix, no blanks; each side one optional '+' and decimal digits that
// fit 64 bits) as (M, N); nothing for any other text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_genesis_quorum(std::string_view text);

// The m-of-n authorization of `bundle`, judged from this node's side: the seats are this
// build's accord-holder seats, the keys that verify are the ones `directory` holds for them,
// and at least a strict majority of the seats must have signed whatever the bundle declares.
// Every authorization must verify (hybrid, over the digest's 32 bytes), and every accord-holder
// record the bundle carries must pass the custody check its install would apply. Returns the
// number of distinct verified holders. Throws FederationError: kind
// federation_genesis_bundle_invalid for a refusal, the directory's error unchanged otherwise.
// Reads only.
std::uint64_t verify_genesis_quorum(const FederationDirectory& directory,
                                    const records::GenesisBundle& bundle);

// Everything a store checks before it re-anchors a held key row from a verified genesis bundle,
// shared by the three backends: the bundle's holder quorum again (against this store), the
// record carried by the bundle (as a serve node or holder), the record's own key-record checks
// (those of a key write), a row held under its key id with the same Ed25519 key, and a
// `valid_from` strictly later than the held one. Returns the record as the store writes it (its
// row hash recomputed); the store then rewrites the row matched on key id and Ed25519 key, every
// column but `key_id`, `pubkey_ed25519_base64` and `consent_role`, and must change one row.
// Throws FederationError.
records::KeyRecord admit_genesis_reanchor(const FederationDirectory& directory,
                                          const records::KeyRecord& record,
                                          const records::GenesisBundle& bundle);

// "reanchor {key_id}: expected 1 row updated, got {changed}" (kind federation_backend).
[[noreturn]] void refuse_reanchor_row_count(std::string_view key_id, std::uint64_t changed);

}  // namespace fenra::federation::genesis
