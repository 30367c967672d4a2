/*
 * Checks blobs and claims before they are stored, and builds the column values for their rows. A
 * whole blob goes through prepare_put_blob, which uses checked_body for the body and rebuilds the
 * holder's attestation; an adopted envelope is checked and addressed by its own hash; a chunked
 * blob becomes one row per chunk followed by a root row. Nothing here writes to a store: the
 * functions return prepared values or throw, so a refusal leaves no partial rows behind.
 */
#include "fenra/store/common/blob/row_rules.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::store::blob {

namespace {

namespace json = base::json;
using federation::BlobError;
using federation::BlobHash;

// Largest size a signed 64-bit column can hold; sizes are compared with it before being cast.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

}  // namespace

// Accepts an inline or external body. A ChunkDag must be turned away by the caller beforehand, as
// prepare_put_blob does, because the std::get below throws std::bad_variant_access for it.
BodyColumns checked_body(const BlobHash& sha256, const federation::BlobBody& body,
                         std::uint64_t inline_cap, federation::SizeColumn size_column) {
  BodyColumns columns;
  columns.storage_kind = std::string(federation::storage_kind_label(body));
  if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&body)) {
    // A body of exactly inline_cap bytes is accepted. Testing the length first also spares hashing
    // a body that would be refused anyway.
    if (inline_body->bytes.size() > inline_cap) {
      throw BlobError::inline_size_exceeded(inline_body->bytes.size(), inline_cap);
    }
    federation::check_blob_sha256(sha256, inline_body->bytes);
    columns.bytes_inline = inline_body->bytes;
    columns.size = inline_body->bytes.size();
  } else {
    const auto& external = std::get<federation::blob_body::External>(body);
    columns.external_ref = external.uri;
    // An external size is the one the body declares, as there are no bytes here to measure.
    columns.size = external.size_bytes;
  }
  // The converted value is dropped; the call is made for its range check, and size_column tells it
  // which column is concerned.
  federation::size_bytes_to_i64(columns.size, size_column);
  return columns;
}

// Runs the checks in a fixed order: storage floor, attesting key, scoring gate, body, then claim.
// A null gate skips scoring. The result carries both the full attestation and its flattened claim
// row, built from the same rebuilt record so that the two agree.
PreparedPutBlob prepare_put_blob(const BlobHash& sha256, const federation::BlobBody& body,
                                 std::string_view cohort_scope, federation::CryptoTier crypto_tier,
                                 const std::optional<std::string>& author_key_id,
                                 const federation::HoldsBytesClaim& claim, std::uint64_t inline_cap,
                                 federation::SizeColumn size_column,
                                 const federation::AdmissionGate* gate) {
  federation::blob::check_storage_floor(cohort_scope, crypto_tier);
  if (claim.attesting_key_id.empty()) {
    throw BlobError::invalid_argument("attesting_key_id is empty");
  }
  // The scorer is asked before anything is stored.
  if (gate != nullptr) federation::blob_trust_scoring_gate(gate, claim.attesting_key_id);
  if (std::holds_alternative<federation::blob_body::ChunkDag>(body)) {
    throw BlobError::invalid_argument(
        "put_blob does not accept a ChunkDag body \u2014 use put_blob_chunks");
  }
  PreparedPutBlob prepared;
  // An external body is not hashed: the store never holds its bytes.
  prepared.columns = checked_body(sha256, body, inline_cap, size_column);
  federation::BlobBytes original_content_hash;
  // The hash text comes from the caller's claim, so bad hex is an invalid argument; claim_row
  // reports the same failure as a backend error.
  try {
    original_content_hash = base::hex_decode(claim.original_content_hash);
  } catch (const base::EncodingError& error) {
    throw BlobError::invalid_argument(std::string("original_content_hash hex decode: ") +
                                      error.what());
  }
  // For an inline body this compares with the measured length: a claim of 1000 for 999 bytes is
  // refused.
  if (claim.size != prepared.columns.size) {
    throw BlobError::invalid_argument(
        "holds_bytes claim declares size " + std::to_string(claim.size) +
        " but the stored bytes are " + std::to_string(prepared.columns.size) +
        " (VR 5.3.2.5 / AV-89: a holder announces exactly what it holds)");
  }

  // The stored row is rebuilt from the claim's own fields, never taken from a caller, so the
  // claim's signature covers exactly the stored envelope.
  records::Attestation attestation = federation::blob::stored_holds_bytes_row(sha256, claim);
  // The returned bytes are not used. The call comes before the claim row is filled, so an
  // attestation it refuses never reaches the prepared result.
  federation::blob::holder_attestation_canonical_bytes(attestation, claim.original_content_hash,
                                                       base::Instant::now());
  // The values are positional and must follow the field order of HoldsBytesClaimRow; reordering
  // that struct means reordering this list.
  prepared.claim = HoldsBytesClaimRow{attestation.attestation_id,
                                      attestation.attesting_key_id,
                                      attestation.attestation_type,
                                      attestation.asserted_at,
                                      json::write_compact(attestation.attestation_envelope),
                                      std::move(original_content_hash),
                                      attestation.scrub_signature_classical,
                                      attestation.scrub_signature_pqc,
                                      attestation.scrub_key_id,
                                      attestation.scrub_timestamp,
                                      attestation.persist_row_hash,
                                      attestation.tier,
                                      attestation.cohort_scope};
  // Moved only now, because the claim row above copies its fields out of the attestation.
  prepared.attestation = std::move(attestation);
  // Without an explicit author, the attesting key is recorded as the author.
  prepared.author_key_id = author_key_id ? author_key_id : claim.attesting_key_id;
  // True for every tier but Plaintext, whereas the epoch binding below is asked for at
  // CommunityDek alone. A CommunityDek blob therefore sets both flags.
  prepared.announce_only = crypto_tier != federation::CryptoTier::Plaintext;
  prepared.requires_live_epoch_binding = crypto_tier == federation::CryptoTier::CommunityDek;
  return prepared;
}

// Flattens an existing attestation into a claim row. Failures to serialize, decode or hash are
// rethrown as backend errors, each with a prefix naming the step that failed.
HoldsBytesClaimRow claim_row(const records::Attestation& attestation) {
  HoldsBytesClaimRow row;
  row.attestation_id = attestation.attestation_id;
  row.attesting_key_id = attestation.attesting_key_id;
  row.attestation_type = attestation.attestation_type;
  row.asserted_at = attestation.asserted_at;
  try {
    row.attestation_envelope = json::write_compact(attestation.attestation_envelope);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("envelope serialize: ") + error.what());
  }
  try {
    row.original_content_hash = base::hex_decode(attestation.original_content_hash);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("original_content_hash hex decode: ") + error.what());
  }
  row.scrub_signature_classical = attestation.scrub_signature_classical;
  row.scrub_signature_pqc = attestation.scrub_signature_pqc;
  row.scrub_key_id = attestation.scrub_key_id;
  row.scrub_timestamp = attestation.scrub_timestamp;
  try {
    // The row hash is computed anew from the attestation rather than copied from its
    // persist_row_hash field, as prepare_put_blob does.
    row.persist_row_hash = codecs::attestation_row_hash(attestation);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("persist_row_hash: ") + error.what());
  }
  row.tier = attestation.tier;
  row.cohort_scope = attestation.cohort_scope;
  return row;
}

// Returns the address the envelope is to be stored under, the SHA-256 of the sealed bytes as
// received. The claim is optional, and when present only its size is compared here.
BlobHash check_adopted_envelope(const federation::BlobBytes& envelope,
                                const std::optional<federation::SignedHoldsBytesClaim>& claim,
                                std::string_view cohort_scope, federation::CryptoTier tier,
                                std::uint64_t inline_cap) {
  federation::blob::check_storage_floor(cohort_scope, tier);
  const std::uint64_t length = envelope.size();
  if (length > inline_cap) throw BlobError::inline_size_exceeded(length, inline_cap);
  const BlobHash address = crypto::sha256(envelope);
  // Can only trigger when inline_cap itself is above the signed maximum, as the cap has already
  // bounded the length.
  if (length > kMaxSigned) {
    throw BlobError::invalid_argument("adopt_sealed_blob_at: size_bytes exceeds i64");
  }
  // The claim must declare the length of the whole envelope, not that of the plaintext sealed
  // inside it.
  if (claim && claim->size != length) {
    throw BlobError::invalid_argument(
        "holds_bytes claim declares size " + std::to_string(claim->size) +
        " but the adopted bytes are " + std::to_string(length) +
        " (VR 5.3.2.5 / AV-89: a holder announces exactly what it holds)");
  }
  return address;
}

// Plans the rows for a chunked blob: chunks in manifest order, then the root as the last element.
// Each body is matched to the manifest entry at the same index, so the order of bodies matters.
std::vector<BlobChunkRow> plan_chunk_dag_rows(const federation::ChunkManifest& manifest,
                                              const std::vector<federation::BlobBody>& bodies,
                                              std::uint64_t inline_cap) {
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const federation::ManifestChunk& chunk : manifest.chunks) {
    // Tested before adding, since unsigned addition wraps silently. With sum at the maximum minus
    // 5 and a chunk of 10, the limit is the maximum minus 10, so overflow is set. It stays set
    // even if the wrapped sum happens to equal total_size.
    overflow = overflow || sum > std::numeric_limits<std::uint64_t>::max() - chunk.size;
    sum += chunk.size;
  }
  if (overflow || sum != manifest.total_size) {
    throw BlobError::invalid_argument("chunk_dag manifest total_size " +
                                      std::to_string(manifest.total_size) +
                                      " != sum of chunk sizes " + std::to_string(sum));
  }
  // The loop below indexes manifest.chunks by body position, so unequal counts must be refused
  // first.
  if (bodies.size() != manifest.chunks.size()) {
    throw BlobError::invalid_argument("put_blob_chunks: " + std::to_string(bodies.size()) +
                                      " chunk bodies supplied but manifest names " +
                                      std::to_string(manifest.chunks.size()) + " chunks");
  }

  std::vector<BlobChunkRow> rows;
  // One extra place for the root row.
  rows.reserve(bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const federation::ManifestChunk& entry = manifest.chunks[i];
    const std::string index = "put_blob_chunks: chunk[" + std::to_string(i) + "]";
    BlobChunkRow row;
    row.sha256 = entry.sha256;
    row.storage_kind = std::string(federation::storage_kind_label(bodies[i]));
    if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&bodies[i])) {
      if (inline_body->bytes.size() > inline_cap) {
        throw BlobError::inline_size_exceeded(inline_body->bytes.size(), inline_cap);
      }
      // Bytes hashing elsewhere than their entry are a hash mismatch, as for a whole blob; the
      // address a caller names beside a body is compared with the entry by the caller.
      federation::check_blob_sha256(entry.sha256, inline_body->bytes);
      // Not covered by the total check, which adds up manifest sizes only. Entries of 4 and 6 over
      // bodies of 5 and 5 bytes still total 10 and are caught here.
      if (inline_body->bytes.size() != entry.size) {
        throw BlobError::invalid_argument(
            index + " is " + std::to_string(inline_body->bytes.size()) +
            " bytes but manifest size is " + std::to_string(entry.size));
      }
      row.bytes_inline = inline_body->bytes;
      row.size_bytes = static_cast<std::int64_t>(inline_body->bytes.size());
    } else if (const auto* external = std::get_if<federation::blob_body::External>(&bodies[i])) {
      if (external->size_bytes > kMaxSigned) {
        throw BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64");
      }
      row.external_ref = external->uri;
      row.size_bytes = static_cast<std::int64_t>(external->size_bytes);
    } else {
      throw BlobError::invalid_argument(index +
                                        " is itself a ChunkDag \u2014 one-level DAG only (no "
                                        "nesting)");
    }
    rows.push_back(std::move(row));
  }

  // The root body is the manifest's canonical JSON, and its hash is the root's address, so any
  // change in that serialization changes the address. It is stored inline and falls under the same
  // cap as a chunk.
  const std::string canonical = federation::blob::manifest_canonical_json(manifest);
  if (canonical.size() > inline_cap) {
    throw BlobError::inline_size_exceeded(canonical.size(), inline_cap);
  }
  if (manifest.total_size > kMaxSigned) {
    throw BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical.data());
  BlobChunkRow root;
  root.sha256 = crypto::sha256({bytes, canonical.size()});
  root.storage_kind = "chunk_dag";
  root.bytes_inline = federation::BlobBytes(bytes, bytes + canonical.size());
  // Records the size of the whole content, not the length of the JSON in bytes_inline.
  root.size_bytes = static_cast<std::int64_t>(manifest.total_size);
  rows.push_back(std::move(root));
  return rows;
}

// Returns the error instead of throwing it, so the throw is left to the caller. The word is quoted
// for the message.
federation::BlobError blob_head_unknown_tier(std::string_view word) {
  return federation::BlobError::backend("blob_head: row carries unknown tier " +
                                        federation::blob::quoted_debug(word));
}

}  // namespace fenra::store::blob
