#pragma once

// The genesis attestation guards: the baked genesis delegation ids ("genesis-charter",
// "genesis-grant:{server}", "genesis-lifecycle") belong to the genesis ceremony and the seed
// install. These pure functions decide whether an ordinary write may take such an id, whether
// a stored row is a baked row, and how a stored row compares with the bake. They read only the
// seeds in force (seeds.hpp) and the rows they are given; none touches a store, none keeps
// state, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/genesis_bundle.hpp"

namespace fenra::federation::genesis {

// A baked row with `attestation_id` has the same canonical envelope as `envelope`.
bool genesis_attestation_envelope_matches(std::string_view attestation_id,
                                          const base::json::Value& envelope);

// The row is one of the baked rows: same canonical envelope, and the same id, attesting key,
// attested key and type (signatures, timestamps and hashes are not compared).
bool is_genesis_attestation(const records::Attestation& row);

// Refuses (FederationError GenesisAttestationReserved) a row under a baked id that is not
// federation-tier (column "tier") or whose attester is not a seated accord holder of the
// compiled-in seed (column "attesting_key_id"). Every other row passes.
void check_genesis_attestation_reserved(const records::Attestation& row);
// The same rule on the three columns it reads, for a write that has no row yet.
void check_genesis_attestation_reserved(std::string_view attestation_id,
                                        std::string_view attesting_key_id,
                                        std::string_view cohort_scope);

// The id is a baked id of the canonical seed, or of `presented` (a bundle whose holder quorum
// the caller has verified); otherwise invalid argument, naming the baked ids.
void require_baked_attestation(std::string_view attestation_id,
                               const std::optional<records::GenesisBundle>& presented);

// The row as a store holds it: envelope made storage-stable, `persist_row_hash` recomputed.
// Throws FederationError.
records::Attestation normalize_genesis_row(const records::Attestation& row);

// The canonical bytes of b's envelope, then a's, compared. Throws the first canonicalization
// failure.
bool genesis_envelopes_equal(const records::Attestation& a, const records::Attestation& b);

// The stored row's hash, as it stands, equals the normalized baked row's: its signatures,
// co-signatures, timestamps and envelope are the bake's. Throws when the bake cannot be
// normalized.
bool matches_baked_artifact(const records::Attestation& stored, const records::Attestation& baked);

// `a`, normalized and v31-shaped, supersedes `b`: `b` is not v31-shaped, or `a` is asserted
// strictly later. Never fails.
bool genesis_row_supersedes(const records::Attestation& a, const records::Attestation& b,
                            base::Instant now);
// As above against the normalized form of `b`; false when `b` cannot be normalized.
bool genesis_row_supersedes_normalized(const records::Attestation& a,
                                       const records::Attestation& b, base::Instant now);

// A row offered to replace a baked row: the reserved-id guard, normalization, a canonical
// envelope, the v31 shape, then the timestamp window (300 s) against `now`; the first failure
// is thrown.
void check_genesis_replacement_row(const records::Attestation& row, base::Instant now);

// The class an attestation write counts under in the write quota: 2 for a baked id, 1 for an
// envelope dimension beginning "accord:" or "objection:", 0 otherwise.
int genesis_write_class(const records::Attestation& row);

}  // namespace fenra::federation::genesis
