#pragma once

// SqliteBlobStorage: the SQLite store seen as a BlobStorage. Every operation runs the same
// frame: checks that need no database first (a refusal there takes no connection), then the
// arguments copied and the time stamps taken, then one job on one connection — the writer under
// its mutex for anything that writes (the access stamp of a read included), a borrowed reader
// for a pure read (the writer when the store has no readers). A job of several statements is
// one "BEGIN DEFERRED" ... "COMMIT" transaction whose guard rolls back on every other way out.
// A SQLite failure inside a job becomes BlobError backend "<operation>: <SQLite message>";
// refusals an operation decides itself are thrown as made and never wrapped again.
//
// Threads: every operation is const and may be called from any thread at once. The shared state
// is the backend's writer mutex and reader pool, the remembered hardware content master
// (guarded inside hardware_) and the perceptual-hash matcher slot (guarded by matcher_lock_).
// Operations that call other operations hold no connection between
// the calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/federation/blob/adopted_binding.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/blob/content_keys.hpp"
#include "fenra/store/common/blob/not_carried.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

// The platform's hardware-rooted derivation of the content master (shared with every store).
using store::blob::HardwareContentMasterSource;

class SqliteBlobStorage final : public NotCarriedBlobStorage {
 public:
  struct Options {
    // The largest inline body this storage takes, in bytes; none: the backend's
    // inline_bytes_cap, which its opening set.
    std::optional<std::uint64_t> inline_cap;
    // None: this host has no hardware-backed key storage.
    std::shared_ptr<const HardwareContentMasterSource> hardware_master;
  };

  explicit SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend);
  SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend, Options options);

  const std::shared_ptr<SqliteBackend>& backend() const noexcept { return backend_; }
  // The cap in force, fixed when the storage is built.
  std::uint64_t inline_cap() const noexcept { return *options_.inline_cap; }

  using federation::BlobStorage::put_blob_chunk;

  // Blob reads.
  std::optional<federation::BlobBody> get_blob(const federation::BlobHash& sha256) const override;
  // The chunks of one read in one writer transaction: one commit for all their accesses.
  std::vector<std::optional<federation::BlobBody>> get_blobs(
      std::span<const federation::BlobHash> hashes) const override;
  // get_blobs' transaction, each inline body read by incremental blob I/O straight into the
  // caller's memory.
  std::vector<PlacedBody> get_blobs_into(std::span<const federation::BlobHash> hashes,
                                         const InlineBodyPlace& place) const override;
  bool has_blob(const federation::BlobHash& sha256) const override;
  // Failure "list_holders: {SQLite error}".
  std::vector<std::string> list_holders(const federation::BlobHash& sha256) const override;
  std::optional<federation::BlobRange> get_blob_range(const federation::BlobHash& sha256, std::uint64_t range_start,
                                          std::uint64_t range_end) const override;
  std::optional<federation::BlobHead> blob_head(const federation::BlobHash& sha256) const override;
  std::optional<federation::BlobProvenance> blob_provenance(const federation::BlobHash& sha256) const override;
  // "SELECT cohort_scope FROM federation_blobs WHERE sha256 = ?1" on a reader.
  std::optional<std::string> blob_cohort_scope(const federation::BlobHash& sha256) const override;

  // Stream chunk append and reads.
  std::vector<federation::ChunkSlotAnswer> put_blob_chunk(const federation::StreamAppend& run) const override;
  federation::StreamChunks stream_chunks(std::string_view stream_id) const override;
  std::vector<federation::StreamPosition> stream_positions_of_chunk(const federation::BlobHash& chunk_sha) const override;
  std::optional<federation::StreamChunk> stream_chunk_at(std::string_view stream_id,
                                             std::uint64_t seq) const override;

  // Sealed adoption.
  federation::BlobHash adopt_sealed_blob_at(federation::BlobBytes envelope, const std::optional<federation::BlobEpochBinding>& binding,
                                const std::optional<federation::SignedHoldsBytesClaim>& claim,
                                std::string_view cohort_scope, std::string_view author_key_id,
                                const std::optional<std::string>& media_type,
                                federation::CryptoTier tier) const override;
  // An adopted sealed manifest turned into a chunk DAG; one transaction on the writer.
  federation::ManifestPromotion promote_adopted_manifest(
      const federation::BlobHash& sha256, std::string_view stream_id,
      std::uint64_t expected_chunk_count) const override;
  // The relation of an adopted child manifest to its root; one transaction on the writer.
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
  std::vector<federation::PendingKeyGrant> key_grant_pending_list(const federation::BlobHash& at_rest_sha256,
                                                      std::string_view cohort_scope) const override;
  void key_grant_pending_delete(const federation::BlobHash& at_rest_sha256, std::string_view cohort_scope,
                                std::string_view attestation_id) const override;

  // Content master and content-KEM identity.
  federation::ContentMasterRecord load_or_init_content_master() const override;
  federation::ContentMasterKey resolve_content_master_key() const override;
  federation::ContentKemPublicKeys load_or_init_content_kem_identity() const override;
  federation::ContentKemPrivateHalves load_content_kem_private_halves() const override;

  // Single at-rest grants. get_at_rest_grant answers the wrap as stored, its algorithm
  // unchecked; with recipient "__persist_self__" the blob's self-retention row.
  std::optional<federation::WrappedDek> get_at_rest_grant(
      const federation::BlobHash& at_rest_sha256, std::string_view recipient_key_id) const override;
  void put_at_rest_grant(const federation::BlobHash& at_rest_sha256,
                         std::string_view recipient_key_id, std::string_view wrap_algorithm,
                         std::string_view wrapped_dek, std::string_view cohort_scope) const override;
  // The perceptual-hash matcher slot: empty until an operator installs one; replacing it leaves
  // checks running on the old handle undisturbed.
  std::shared_ptr<const federation::blob::PerceptualHashMatcher> perceptual_hash_matcher()
      const override;
  void install_perceptual_hash_matcher(
      std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher);

#include "fenra/store/sqlite/blob/rows.inc"
#include "fenra/store/sqlite/blob/stream_deks.inc"
#include "fenra/store/sqlite/blob/adopt_chunks.inc"
#include "fenra/store/sqlite/blob/community_dek_minting.inc"
#include "fenra/store/sqlite/blob/key_grant_sets.inc"
#include "fenra/store/sqlite/blob/sealed_reads.inc"
#include "fenra/store/sqlite/blob/stream_seal.inc"
#include "fenra/store/sqlite/blob/scope_blobs.inc"
#include "fenra/store/sqlite/blob/stream_proofs.inc"
#include "fenra/store/sqlite/blob/stream_abandon.inc"

 private:
  // The frame's two shims: `fn(Connection&)` on a reader (or the writer when there is none) or
  // on the writer, with a SQLite failure turned into BlobError backend "<operation>: <cause>".
  template <typename F>
  decltype(auto) read_operation(std::string_view operation, F&& fn) const {
    try {
      return backend_->run_reader_task(std::forward<F>(fn));
    } catch (const SqliteError& error) {
      throw federation::BlobError::backend(std::string(operation) + ": " + error.what());
    } catch (const RowError& error) {
      throw federation::BlobError::backend(std::string(operation) + ": " + error.what());
    }
  }
  template <typename F>
  decltype(auto) write_operation(std::string_view operation, F&& fn) const {
    try {
      return backend_->run_writer_task(std::forward<F>(fn));
    } catch (const SqliteError& error) {
      throw federation::BlobError::backend(std::string(operation) + ": " + error.what());
    } catch (const RowError& error) {
      throw federation::BlobError::backend(std::string(operation) + ": " + error.what());
    }
  }

  std::shared_ptr<SqliteBackend> backend_;
  Options options_;
  // The hardware-rooted master of a "hardware" row, remembered for the life of this storage.
  store::blob::HardwareMasterMemo hardware_;
  mutable std::shared_mutex matcher_lock_;  // guards matcher_; held only to copy the handle
  std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher_;

 public:
  ~SqliteBlobStorage() override;
};

}  // namespace fenra::store::sqlite
