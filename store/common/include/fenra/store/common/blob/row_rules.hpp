#pragma once

// The rules of the relational blob writes that need no database, shared by the SQLite and
// PostgreSQL stores: the body checks of a single row, the holds_bytes claim a put_blob rebuilds
// and stores beside it, the columns of a claim as both stores insert them, and the rows of a
// plaintext chunk DAG. Every function is pure (no store, no clock) and runs on any thread; a
// refusal is a BlobError as the writes report it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/common/blob_chunk_row.hpp"

namespace fenra::store::blob {

// The body columns of one blob row: the inline bytes or the external reference, and the size.
struct BodyColumns {
  std::string storage_kind;
  std::optional<federation::BlobBytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::uint64_t size = 0;
};

// An Inline or External body as its row stores it. Refuses, in order: an inline body over
// `inline_cap`, inline bytes that do not hash to `sha256`, then a size above the signed range
// of the store's column (size_bytes_to_i64: "size_bytes exceeds i64 — ..."). The caller
// refuses a ChunkDag body first, with its own text.
BodyColumns checked_body(const federation::BlobHash& sha256, const federation::BlobBody& body,
                         std::uint64_t inline_cap, federation::SizeColumn size_column);

// blob_head's refusal of a stored tier word outside the three (a word of another case
// included): BlobError backend "blob_head: row carries unknown tier {word}", the word in its
// quoted debug form (between double quotes, quotes, backslashes and controls escaped).
federation::BlobError blob_head_unknown_tier(std::string_view word);

// The columns of a holds_bytes claim as the blob writes insert it into the attestation table.
struct HoldsBytesClaimRow {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attestation_type;
  base::Instant asserted_at;
  std::string attestation_envelope;  // the signed envelope as compact JSON text
  federation::BlobBytes original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  base::Instant scrub_timestamp;
  std::string persist_row_hash;
  std::string tier;
  std::string cohort_scope;
};

// put_blob's checks and its claim, everything decided before a connection is taken.
struct PreparedPutBlob {
  BodyColumns columns;
  records::Attestation attestation;  // with its row hash
  HoldsBytesClaimRow claim;
  std::optional<std::string> author_key_id;  // the row's author: given, else the attester
  // At a sealed tier the bytes must already be stored (community_dek: under a live binding);
  // the body served the checks only.
  bool announce_only = false;
  bool requires_live_epoch_binding = false;
};

// The storage floor, an empty attester, the trust gate (when `gate` is set), a ChunkDag body,
// the body checks, the hex of original_content_hash, the claim's size against the stored
// bytes, then the rebuilt envelope's canonical hash.
PreparedPutBlob prepare_put_blob(const federation::BlobHash& sha256,
                                 const federation::BlobBody& body, std::string_view cohort_scope,
                                 federation::CryptoTier crypto_tier,
                                 const std::optional<std::string>& author_key_id,
                                 const federation::HoldsBytesClaim& claim, std::uint64_t inline_cap,
                                 federation::SizeColumn size_column,
                                 const federation::AdmissionGate* gate);

// The columns of a signed claim an adoption stores; a failure is BlobError backend
// "envelope serialize: ...", "original_content_hash hex decode: ..." or "persist_row_hash: ...".
HoldsBytesClaimRow claim_row(const records::Attestation& attestation);

// adopt_sealed_blob_at's checks before a connection: the floor, the inline cap, the signed
// range, and the claim's size against the envelope. Answers the envelope's address.
federation::BlobHash check_adopted_envelope(const federation::BlobBytes& envelope,
                                            const std::optional<federation::SignedHoldsBytesClaim>& claim,
                                            std::string_view cohort_scope,
                                            federation::CryptoTier tier, std::uint64_t inline_cap);

// The rows of a complete plaintext chunk DAG in insert order: each chunk in manifest order, then
// the manifest (its canonical JSON, addressed by its SHA-256). Refuses a total that is not the
// sum of the chunk sizes, a body count that is not the manifest's, a chunk over the cap, not
// hashing to its entry or of another size, a nested DAG, and sizes above the signed range.
std::vector<BlobChunkRow> plan_chunk_dag_rows(const federation::ChunkManifest& manifest,
                                              const std::vector<federation::BlobBody>& bodies,
                                              std::uint64_t inline_cap);

}  // namespace fenra::store::blob
