// The interface-level parts of BlobStorage that every backend shares: the error's texts and
// kind tokens, the tier words, the storage-kind label, the hash check and the single-chunk
// append (a run of one).

#include "fenra/federation/blob_storage.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::federation {

namespace {

std::string hex(const BlobHash& value) { return base::hex_encode(value); }

}  // namespace

BlobError BlobError::hash_mismatch(const BlobHash& expected, const BlobHash& computed) {
  return BlobError(
      Kind::HashMismatch,
      "blob hash mismatch: expected sha256=" + hex(expected) + ", computed=" + hex(computed), {});
}

BlobError BlobError::inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
  return BlobError(Kind::InlineSizeExceeded,
                   "inline blob size " + std::to_string(size) + " exceeds deployment cap " +
                       std::to_string(cap) + " bytes; use BlobBody::External for larger payloads",
                   {});
}

BlobError BlobError::invalid_argument(std::string detail) {
  std::string text = "invalid argument: " + detail;
  return BlobError(Kind::InvalidArgument, std::move(text), std::move(detail));
}

BlobError BlobError::attestation_emission_failed(std::string detail) {
  std::string text = "attestation emission failed: " + detail;
  return BlobError(Kind::AttestationEmissionFailed, std::move(text), std::move(detail));
}

BlobError BlobError::range_not_satisfiable(std::uint64_t start, std::uint64_t size) {
  return BlobError(Kind::RangeNotSatisfiable,
                   "range start " + std::to_string(start) + " not satisfiable for blob of size " +
                       std::to_string(size),
                   {});
}

BlobError BlobError::range_spans_external_chunk(const BlobHash& chunk) {
  return BlobError(Kind::RangeSpansExternalChunk,
                   "range spans an External chunk (sha256=" + hex(chunk) +
                       "); persist cannot dereference it \u2014 fetch the chunk from its external "
                       "ref directly",
                   {});
}

BlobError BlobError::trust_below_threshold(std::string text) {
  return BlobError(Kind::TrustBelowThreshold, std::move(text), {});
}

BlobError BlobError::not_granted(std::string viewer_key_id, const BlobHash& sha256) {
  return BlobError(Kind::NotGranted,
                   "viewer " + viewer_key_id + " holds no key_grant for blob " + hex(sha256), {});
}

BlobError BlobError::not_granted_unnamed(std::string viewer_key_id) {
  return BlobError(Kind::NotGranted, "viewer " + viewer_key_id + " holds no key_grant for blob ",
                   {});
}

BlobError BlobError::not_held(const BlobHash& sha256) {
  return BlobError(Kind::NotHeld, "blob " + hex(sha256) + " is not held by this substrate", {});
}

BlobError BlobError::disk_pressure_proxy_refused(std::string tier, std::string action) {
  return BlobError(Kind::DiskPressureProxyRefused,
                   "disk pressure (" + tier + "): refusing to " + action +
                       " federation-proxied content; local + family content is unaffected "
                       "\u2014 fetch from another holder",
                   {});
}

BlobError BlobError::epoch_moved(std::string community_key_id, std::uint64_t epoch) {
  return BlobError(Kind::EpochMoved,
                   "community " + community_key_id + " epoch " + std::to_string(epoch) +
                       " is not the current enabled epoch \u2014 a rotated or destroyed epoch "
                       "accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)",
                   {});
}

BlobError BlobError::evicted(const BlobHash& sha256, std::string evicted_at,
                             std::string community_key_id, std::uint64_t epoch) {
  return BlobError(Kind::Evicted,
                   "blob " + hex(sha256) + " was evicted at " + evicted_at +
                       " by the retention sweep of community " + community_key_id + " epoch " +
                       std::to_string(epoch) + " (BLOB_ENCRYPTION_AT_REST.md \u00a711.5)",
                   {});
}

BlobError BlobError::not_party_to(std::string cohort, std::string community_suffix) {
  return BlobError(Kind::NotPartyTo,
                   "not party to " + cohort + " content" + community_suffix +
                       ": this node holds nothing it cannot access (BLOB_REPLICATION.md \u00a74)",
                   {});
}

BlobError BlobError::backend(std::string detail) {
  std::string text = "backend: " + detail;
  return BlobError(Kind::Backend, std::move(text), std::move(detail));
}

BlobError BlobError::seal_did_not_open(const BlobHash& sha256) {
  return BlobError(Kind::SealDidNotOpen,
                   "blob " + hex(sha256) +
                       " did not open: authorized, but the AEAD tag did not verify \u2014 almost "
                       "always an associated-data mismatch, not a permissions problem",
                   {});
}

std::string_view BlobError::kind_token() const noexcept {
  switch (kind_) {
    case Kind::HashMismatch:
      return "blob_hash_mismatch";
    case Kind::InlineSizeExceeded:
      return "blob_inline_size_exceeded";
    case Kind::InvalidArgument:
      return "blob_invalid_argument";
    case Kind::AttestationEmissionFailed:
      return "blob_attestation_emission_failed";
    case Kind::TrustBelowThreshold:
      return "blob_trust_below_threshold";
    case Kind::RangeNotSatisfiable:
      return "blob_range_not_satisfiable";
    case Kind::RangeSpansExternalChunk:
      return "blob_range_spans_external_chunk";
    case Kind::NotGranted:
      return "blob_not_granted";
    case Kind::NotHeld:
      return "blob_not_held";
    case Kind::DiskPressureProxyRefused:
      return "blob_disk_pressure_proxy_refused";
    case Kind::EpochMoved:
      return "blob_epoch_not_current";
    case Kind::Evicted:
      return "blob_evicted";
    case Kind::NotPartyTo:
      return "blob_not_party_to";
    case Kind::Backend:
      return "blob_backend";
    case Kind::SealDidNotOpen:
      return "blob_seal_did_not_open";
  }
  return "blob_backend";
}

std::string_view crypto_tier_label(CryptoTier tier) noexcept {
  switch (tier) {
    case CryptoTier::InvisibleEncrypted:
      return "invisible_encrypted";
    case CryptoTier::CommunityDek:
      return "community_dek";
    case CryptoTier::Plaintext:
      return "plaintext";
  }
  return "plaintext";
}

std::string_view crypto_tier_name(CryptoTier tier) noexcept {
  switch (tier) {
    case CryptoTier::InvisibleEncrypted:
      return "InvisibleEncrypted";
    case CryptoTier::CommunityDek:
      return "CommunityDek";
    case CryptoTier::Plaintext:
      return "Plaintext";
  }
  return "Plaintext";
}

std::optional<CryptoTier> parse_crypto_tier(std::string_view text) noexcept {
  if (text == "invisible_encrypted") return CryptoTier::InvisibleEncrypted;
  if (text == "community_dek") return CryptoTier::CommunityDek;
  if (text == "plaintext") return CryptoTier::Plaintext;
  return std::nullopt;
}

std::string_view storage_kind_label(const BlobBody& body) noexcept {
  if (std::holds_alternative<blob_body::Inline>(body)) return "inline";
  if (std::holds_alternative<blob_body::ChunkDag>(body)) return "chunk_dag";
  const std::string& uri = std::get<blob_body::External>(body).uri;
  return uri.size() >= 5 && uri.starts_with("s3://") ? "s3" : "external_url";
}

void check_blob_sha256(const BlobHash& declared, std::span<const std::uint8_t> bytes) {
  const BlobHash computed = crypto::sha256(bytes);
  if (computed != declared) throw BlobError::hash_mismatch(declared, computed);
}

BlobHash BlobStorage::put_blob_chunk(std::string_view stream_id, std::uint64_t seq, BlobBody body,
                                     std::uint64_t plaintext_size, std::uint64_t epoch,
                                     std::string_view cohort_scope, CryptoTier crypto_tier,
                                     std::optional<std::string> community_key_id,
                                     std::optional<std::string> owner_key_id,
                                     std::optional<BlobEpochBinding> binding,
                                     std::optional<StreamNonceSlot> nonce_slot) const {
  StreamAppend run;
  run.stream_id = std::string(stream_id);
  run.cohort_scope = std::string(cohort_scope);
  run.community_key_id = std::move(community_key_id);
  run.tier = crypto_tier;
  run.epoch = epoch;
  run.chunks.push_back(ChunkAppend{seq, std::move(body), plaintext_size});
  run.binding = std::move(binding);
  run.writer_key_id = std::move(owner_key_id);
  run.slot = nonce_slot;
  std::vector<ChunkSlotAnswer> answers = put_blob_chunk(run);
  ChunkSlotAnswer& answer = answers.at(0);
  if (BlobError* error = std::get_if<BlobError>(&answer)) throw std::move(*error);
  return std::get<BlobHash>(answer);
}

void BlobStorage::community_dek_put_self_retention(std::string_view /*community_key_id*/,
                                                   std::string_view /*minter_key_id*/,
                                                   std::uint64_t /*epoch*/,
                                                   std::string_view /*wrapped_dek*/,
                                                   const base::Instant& /*minted_at*/) const {
  throw BlobError::backend("community_dek_put_self_retention not implemented for this backend");
}

bool BlobStorage::community_dek_key_grant_dirty(std::string_view /*community_key_id*/,
                                                std::string_view /*minter_key_id*/,
                                                std::uint64_t /*epoch*/) const {
  throw BlobError::backend("community_dek_key_grant_dirty not implemented for this backend");
}

bool BlobStorage::community_dek_bind_blob_epoch(const BlobHash& /*at_rest_sha256*/,
                                                std::string_view /*community_key_id*/,
                                                std::string_view /*minter_key_id*/,
                                                std::uint64_t /*epoch*/) const {
  throw BlobError::backend("community_dek_bind_blob_epoch not implemented for this backend");
}

std::optional<WrappedDek> BlobStorage::get_at_rest_grant(const BlobHash& /*at_rest_sha256*/,
                                                        std::string_view /*recipient*/) const {
  throw BlobError::backend("get_at_rest_grant not implemented for this backend");
}

void BlobStorage::put_at_rest_grant(const BlobHash& /*at_rest_sha256*/,
                                    std::string_view /*recipient_key_id*/,
                                    std::string_view /*wrap_algorithm*/,
                                    std::string_view /*wrapped_dek*/,
                                    std::string_view /*cohort_scope*/) const {
  throw BlobError::backend("put_at_rest_grant not implemented for this backend");
}

}  // namespace fenra::federation
