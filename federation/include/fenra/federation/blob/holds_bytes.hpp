#pragma once

// Custody claims: the holds_bytes attestation a node signs to say it holds a blob's exact
// bytes. The row is deterministic up to its signatures (same hash, attester, id, instant and
// size give the same envelope and canonical bytes), which is what lets the writer store a row it
// rebuilds from the claim's own fields instead of an envelope a caller hands in.
//
// The envelope, after the instant and row-mirror stamps, has exactly the members asserted_at
// (RFC 3339, three fraction digits), evidence_refs ([the 64-digit hex digest]), kind
// ("holds_bytes"), row (the mirror of the row's identifying columns) and size (the byte length;
// a puller caps its read there before hashing, so the number is signed).
//
// Pure apart from the signer: any thread; no store is read or written.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation::blob {

// A claim id: 16 bytes, written as a lower-case hyphenated UUID (8-4-4-4-12).
using ClaimId = std::array<std::uint8_t, 16>;
std::string claim_id_text(const ClaimId& id);
// A fresh version-4 claim id.
ClaimId random_claim_id();

// "holds_bytes:sha256:" and the first eight hex digits of the digest; two blobs sharing those
// share the type and differ only in evidence_refs.
std::string holds_bytes_tag(const BlobHash& sha256);

// The unsigned claim row with both stamps applied: asserted_at cut to whole milliseconds,
// scrub_timestamp = `at` uncut, cohort scope and tier "federation", signature columns empty.
records::Attestation holds_bytes_attestation(const BlobHash& sha256,
                                             std::string_view attesting_key_id,
                                             std::string_view attestation_id, base::Instant at,
                                             std::uint64_t size);
// Only its envelope: what the emission canonicalizes and signs.
base::json::Value holds_bytes_envelope(const BlobHash& sha256, std::string_view attesting_key_id,
                                       std::string_view attestation_id, base::Instant at,
                                       std::uint64_t size);

// Builds, canonicalizes (RFC 8785) and hybrid-signs this node's claim. Throws BlobError in this
// order: invalid argument "attesting_key_id is empty"; emission failed when the signer's key id
// is not the attester; invalid argument for a zero size; invalid argument "canonicalize
// holds_bytes envelope: ..."; emission failed for a signer without an ML-DSA-65 key (never
// downgraded to a classical-only claim) or "sign_hybrid: {error}".
SignedHoldsBytesClaim emit_holds_bytes_claim(const records::LocalSigner& signer,
                                             const ClaimId& attestation_id,
                                             std::string_view attesting_key_id,
                                             const BlobHash& sha256, std::uint64_t size,
                                             base::Instant at);

// The claim a writer receives (put_blob's argument) from a signed claim.
HoldsBytesClaim holds_bytes_claim_of(const SignedHoldsBytesClaim& signed_claim);

// The row a writer stores for `claim`: holds_bytes_attestation rebuilt from the claim's fields,
// the claim's hash and signature columns copied in, persist_row_hash computed (a failure is
// BlobError backend "persist_row_hash: {error}").
records::Attestation stored_holds_bytes_row(const BlobHash& sha256, const HoldsBytesClaim& claim);

// The writer's check of a rebuilt row against its declared original_content_hash at `now`:
// the row's timestamps (300 s of skew; invalid argument "holder attestation: {error}"), then
// the SHA-256 of the envelope's RFC 8785 bytes against the declared hash (invalid argument), a
// canonicalization failure being backend "holder attestation canonicalize: ...".
void holder_attestation_canonical_bytes(const records::Attestation& row,
                                        std::string_view declared_hash, base::Instant now);

}  // namespace fenra::federation::blob
