#pragma once

// PostgresBlobStorage: the PostgreSQL store seen as a BlobStorage, with the behaviour, texts and
// transaction rules of the SQLite store. Every operation runs the same frame: the checks that
// need no database first (a refusal there takes no client), then one client from the pool for
// the operation's statements. An operation of several statements is one transaction, rolled
// back on every way out but its commit. A failure of a statement becomes BlobError backend
// "<operation>: <client error>"; refusals an operation decides itself are thrown as made.
//
// Concurrency: unlike SQLite's single writer, PostgreSQL runs writers at once (READ COMMITTED).
// The operations that must not interleave lean on row locks the server takes: the stream row and
// per-epoch chunk counter upserts of an append serialize two appends of one stream, so of two
// writers of one STREAM-nonce slot exactly one stores; a key-state transition is one guarded
// UPDATE. The rules that are not SQL are shared with SQLite (fenra/store/common/blob/).
//
// Threads: every operation is const and may be called from any thread at once. The shared
// state is the backend's pool, the remembered hardware content master (guarded inside
// hardware_) and the perceptual-hash matcher slot (guarded by matcher_lock_).

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/blob/content_keys.hpp"
#include "fenra/store/common/blob/not_carried.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

namespace blob {
class BlobRows;
}

class PostgresBlobStorage final : public NotCarriedBlobStorage {
 public:
  struct Options {
    // The largest inline body this storage takes, in bytes; none: the backend's
    // inline_bytes_cap, which its opening set.
    std::optional<std::uint64_t> inline_cap;
    // None: this host has no hardware-backed key storage.
    std::shared_ptr<const store::blob::HardwareContentMasterSource> hardware_master;
  };

  explicit PostgresBlobStorage(std::shared_ptr<PostgresBackend> backend);
  PostgresBlobStorage(std::shared_ptr<PostgresBackend> backend, Options options);
  ~PostgresBlobStorage() override;

  const std::shared_ptr<PostgresBackend>& backend() const noexcept { return backend_; }
  // The cap in force, fixed when the storage is built.
  std::uint64_t inline_cap() const noexcept { return *options_.inline_cap; }

  using federation::BlobStorage::put_blob_chunk;

  // Blob reads.
  std::optional<federation::BlobBody> get_blob(const federation::BlobHash& sha256) const override;
  bool has_blob(const federation::BlobHash& sha256) const override;
  // Failure "list_holders: {cause}".
  std::vector<std::string> list_holders(const federation::BlobHash& sha256) const override;
  std::optional<federation::BlobRange> get_blob_range(const federation::BlobHash& sha256,
                                                      std::uint64_t range_start,
                                                      std::uint64_t range_end) const override;
  std::optional<federation::BlobHead> blob_head(const federation::BlobHash& sha256) const override;
  std::optional<federation::BlobProvenance> blob_provenance(
      const federation::BlobHash& sha256) const override;
  // "SELECT cohort_scope FROM fenralens.federation_blobs WHERE sha256 = $1".
  std::optional<std::string> blob_cohort_scope(const federation::BlobHash& sha256) const override;

  // Blob rows.
  void store_blob_local(const federation::BlobHash& sha256, const federation::BlobBody& body,
                        const std::optional<std::string>& media_type,
                        std::string_view cohort_scope, federation::CryptoTier crypto_tier,
                        const std::optional<std::string>& author_key_id) const override;
  void put_blob(const federation::BlobHash& sha256, const federation::BlobBody& body,
                const std::optional<std::string>& media_type, std::string_view cohort_scope,
                federation::CryptoTier crypto_tier,
                const std::optional<std::string>& author_key_id,
                const federation::HoldsBytesClaim& claim) const override;
  bool delete_blob(const federation::BlobHash& sha256) const override;
  void put_blob_chunks(const federation::ChunkManifest& manifest,
                       const std::vector<federation::BlobBody>& chunk_bodies) const override;

  // Stream chunk append and reads.
  std::vector<federation::ChunkSlotAnswer> put_blob_chunk(
      const federation::StreamAppend& run) const override;
  federation::StreamChunks stream_chunks(std::string_view stream_id) const override;
  std::vector<federation::StreamPosition> stream_positions_of_chunk(
      const federation::BlobHash& chunk_sha) const override;
  std::optional<federation::StreamChunk> stream_chunk_at(std::string_view stream_id,
                                                         std::uint64_t seq) const override;

  // Sealed adoption.
  federation::BlobHash adopt_sealed_blob_at(
      federation::BlobBytes envelope, const std::optional<federation::BlobEpochBinding>& binding,
      const std::optional<federation::SignedHoldsBytesClaim>& claim,
      std::string_view cohort_scope, std::string_view author_key_id,
      const std::optional<std::string>& media_type, federation::CryptoTier tier) const override;
  // An adopted sealed manifest turned into a chunk DAG; one transaction on one client.
  federation::ManifestPromotion promote_adopted_manifest(
      const federation::BlobHash& sha256, std::string_view stream_id,
      std::uint64_t expected_chunk_count) const override;
  // The relation of an adopted child manifest to its root; one transaction on one client.
  federation::ManifestChildOutcome record_manifest_child(
      const federation::BlobHash& root_sha256, std::uint64_t child_index,
      const federation::BlobHash& child_sha256) const override;
  bool is_manifest_child(const federation::BlobHash& root_sha256,
                         const federation::BlobHash& child_sha256) const override;
  std::vector<federation::ManifestChildRow> manifest_children(
      const federation::BlobHash& root_sha256) const override;

  // At-rest grants and the pending ledger.
  std::uint64_t put_at_rest_grants(const federation::BlobHash& at_rest_sha256,
                                   const std::vector<federation::AtRestGrant>& grants,
                                   std::string_view cohort_scope) const override;
  std::vector<federation::PendingKeyGrant> key_grant_pending_list(
      const federation::BlobHash& at_rest_sha256, std::string_view cohort_scope) const override;
  void key_grant_pending_delete(const federation::BlobHash& at_rest_sha256,
                                std::string_view cohort_scope,
                                std::string_view attestation_id) const override;

  // Single at-rest grants (get_at_rest_grant is with the sealed reads below).
  void put_at_rest_grant(const federation::BlobHash& at_rest_sha256,
                         std::string_view recipient_key_id, std::string_view wrap_algorithm,
                         std::string_view wrapped_dek, std::string_view cohort_scope) const override;

  // The perceptual-hash matcher slot: empty until an operator installs one; replacing it leaves
  // checks running on the old handle undisturbed.
  std::shared_ptr<const federation::blob::PerceptualHashMatcher> perceptual_hash_matcher()
      const override;
  void install_perceptual_hash_matcher(
      std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher);

  // Content master and content-KEM identity.
  federation::ContentMasterRecord load_or_init_content_master() const override;
  federation::ContentMasterKey resolve_content_master_key() const override;
  federation::ContentKemPublicKeys load_or_init_content_kem_identity() const override;
  federation::ContentKemPrivateHalves load_content_kem_private_halves() const override;

  // Community DEK epochs.
  std::uint64_t community_dek_current_epoch(std::string_view community_key_id,
                                            std::string_view minter_key_id) const override;
  std::uint64_t community_dek_bump_epoch(std::string_view community_key_id,
                                         std::string_view minter_key_id) const override;
  std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>> community_dek_epochs(
      std::string_view community_key_id, std::string_view minter_key_id) const override;
  std::optional<base::Instant> community_dek_minted_at(std::string_view community_key_id,
                                                       std::string_view minter_key_id,
                                                       std::uint64_t epoch) const override;
  std::vector<std::string> community_dek_communities() const override;
  void community_dek_set_retain_past_epochs(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::optional<std::uint64_t> retain_past_epochs) const override;
  std::optional<std::uint64_t> community_dek_retain_past_epochs(
      std::string_view community_key_id, std::string_view minter_key_id) const override;

  // Community DEK key states.
  std::optional<federation::CommunityDekKeyState> community_dek_key_state(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::uint64_t epoch) const override;
  void community_dek_set_key_state(std::string_view community_key_id,
                                   std::string_view minter_key_id, std::uint64_t epoch,
                                   federation::CommunityDekKeyState target) const override;

  // Community DEK member grants and self-retention wraps.
  bool community_dek_has_member_grant(std::string_view community_key_id,
                                      std::string_view minter_key_id, std::int64_t epoch,
                                      std::string_view member_key_id) const override;
  bool community_dek_put_member_grant(std::string_view community_key_id,
                                      std::string_view minter_key_id, std::int64_t epoch,
                                      std::string_view member_key_id,
                                      std::string_view wrap_algorithm,
                                      std::string_view wrapped_dek) const override;
  std::vector<std::string> community_dek_member_grant_recipients(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::int64_t epoch) const override;
  std::vector<federation::MinterEpoch> community_dek_member_grant_epochs(
      std::string_view community_key_id,
      const std::vector<std::string>& member_key_ids) const override;
  std::optional<std::string> community_dek_get_self_retention(std::string_view community_key_id,
                                                              std::string_view minter_key_id,
                                                              std::int64_t epoch) const override;
  std::optional<federation::WrappedDek> community_dek_member_grant_wrap(
      std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch,
      std::string_view member_key_id) const override;

  // Community DEK blob bindings.
  std::optional<federation::BlobEpochBinding> community_dek_blob_epoch(
      const federation::BlobHash& at_rest_sha256) const override;
  std::optional<federation::CommunityBlobBinding> community_dek_blob_binding(
      const federation::BlobHash& at_rest_sha256) const override;
  std::uint64_t community_dek_epoch_object_count(std::string_view community_key_id,
                                                 std::string_view minter_key_id,
                                                 std::uint64_t epoch) const override;
  std::vector<federation::BlobHash> community_dek_live_epoch_objects(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::uint64_t epoch) const override;
  std::uint64_t community_dek_evict_epoch_objects(std::string_view community_key_id,
                                                  std::string_view minter_key_id,
                                                  std::uint64_t epoch,
                                                  const base::Instant& now) const override;
  std::vector<std::string> community_dek_minters_granting(
      std::string_view community_key_id, std::uint64_t epoch,
      std::string_view member_key_id) const override;
  std::optional<std::string> minter_of_blob(
      const federation::BlobHash& at_rest_sha256) const override;

  // Community DEK minting and sealing (blob/dek_minting.cpp).
  void community_dek_put_self_retention(std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        std::string_view wrapped_dek,
                                        const base::Instant& minted_at) const override;
  bool community_dek_key_grant_dirty(std::string_view community_key_id,
                                     std::string_view minter_key_id,
                                     std::uint64_t epoch) const override;
  bool community_dek_bind_blob_epoch(const federation::BlobHash& at_rest_sha256,
                                     std::string_view community_key_id,
                                     std::string_view minter_key_id,
                                     std::uint64_t epoch) const override;
#include "fenra/store/postgres/blob/key_grant_sets.inc"
  // Sealed reads: a viewer's at-rest grant and the stream-key grants addressed to a reader
  // (sealed_reads.cpp).
  std::optional<federation::WrappedDek> get_at_rest_grant(
      const federation::BlobHash& at_rest_sha256, std::string_view recipient_key_id) const override;
  std::vector<federation::StreamDekRecipientGrant> stream_dek_grants_for_recipient(
      std::string_view stream_id, std::uint64_t epoch,
      std::string_view recipient_key_id) const override;

  // Stream key epoch rows (blob/stream_keys.cpp).
  std::vector<federation::StreamKeyRow> stream_dek_list(std::string_view stream_id) const override;
  federation::StreamKeyRow stream_dek_insert(const federation::StreamKeyRow& row) const override;

  // At-rest re-key rows: the grants of self and family blobs and stream epochs that the re-keys
  // for newcomers read and extend (rekey_reads.cpp).
  std::vector<std::string> list_at_rest_grant_recipients(
      const federation::BlobHash& at_rest_sha256) const override;
  std::vector<federation::BlobHash> list_at_rest_blobs_for_recipients(
      std::string_view cohort_scope,
      const std::vector<std::string>& recipient_key_ids) const override;
  std::vector<federation::StreamDekEpoch> stream_dek_list_for_recipients(
      std::string_view cohort_scope,
      const std::vector<std::string>& recipient_key_ids) const override;

#include "fenra/store/postgres/blob/stream_seal.inc"
#include "fenra/store/postgres/blob/stream_proofs.inc"
#include "fenra/store/postgres/blob/stream_abandon.inc"

  // Scope-blob symbols: one autocommit statement each (scope_blobs.cpp).
  void put_scope_blob(const federation::ScopeRecordId& record_id, std::uint16_t symbol_index,
                      const federation::ScopeBlobNonce& nonce,
                      std::span<const std::uint8_t> ciphertext,
                      const federation::ScopeBlobTag& tag,
                      const federation::GroupDekRef& group_dek_ref) const override;
  std::optional<federation::ScopeBlobSymbol> get_scope_blob(
      const federation::ScopeRecordId& record_id, std::uint16_t symbol_index) const override;

 private:
  std::shared_ptr<PostgresBackend> backend_;
  Options options_;
  std::unique_ptr<blob::BlobRows> rows_;  // the blob-row statements (blob/blob_rows.hpp)
  store::blob::HardwareMasterMemo hardware_;
  mutable std::shared_mutex matcher_lock_;  // guards matcher_; held only to copy the handle
  std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher_;
};

}  // namespace fenra::store::postgres
