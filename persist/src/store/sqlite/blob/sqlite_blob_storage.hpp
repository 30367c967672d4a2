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
// is the backend's writer mutex and reader pool, and the remembered hardware content master
// (guarded by hardware_lock_). Operations that call other operations hold no connection between
// the calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/persist/blob_storage.hpp"
#include "store/sqlite/blob/not_carried.hpp"
#include "store/sqlite/db.hpp"
#include "store/sqlite/open.hpp"
#include "store/sqlite/trace_rows.hpp"

namespace fenra::persist::store::sqlite {

// The platform's hardware-rooted derivation of the content master: a key derived from a seed
// that hardware-backed key storage holds. A host without such storage has no source (the
// derivation then fails and a new store takes the software posture).
class HardwareContentMasterSource {
 public:
  struct Derived {
    std::string descriptor;  // "hardware-blob-storage seed={seed_name} context={context}"
    ContentMasterKey key{};
  };
  virtual ~HardwareContentMasterSource() = default;
  // Derives the 32-byte master under the context "content-at-rest-master-v1", creating the seed
  // first when allowed and absent. Throws base::Error whose what() is the failure text.
  virtual Derived derive(bool allow_seed_creation) const = 0;
};

class SqliteBlobStorage final : public NotCarriedBlobStorage {
 public:
  struct Options {
    // The deployment's maximum length of one inline body, in bytes.
    std::uint64_t inline_cap = 8 * 1024 * 1024;
    // None: this host has no hardware-backed key storage.
    std::shared_ptr<const HardwareContentMasterSource> hardware_master;
  };

  explicit SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend);
  SqliteBlobStorage(std::shared_ptr<SqliteBackend> backend, Options options);

  const std::shared_ptr<SqliteBackend>& backend() const noexcept { return backend_; }
  std::uint64_t inline_cap() const noexcept { return options_.inline_cap; }

  using BlobStorage::put_blob_chunk;

  // The interface's value types, named here so that the declarations below (and rows.inc) mean
  // them and not the statement layer's row types of the same names in this namespace.
  using BlobHead = persist::BlobHead;
  using BlobProvenance = persist::BlobProvenance;
  using PendingKeyGrant = persist::PendingKeyGrant;
  using MinterEpoch = persist::MinterEpoch;
  using CommunityBlobBinding = persist::CommunityBlobBinding;
  using HoldsBytesClaim = persist::HoldsBytesClaim;

  // Blob reads.
  std::optional<BlobBody> get_blob(const BlobHash& sha256) const override;
  bool has_blob(const BlobHash& sha256) const override;
  std::optional<BlobRange> get_blob_range(const BlobHash& sha256, std::uint64_t range_start,
                                          std::uint64_t range_end) const override;
  std::optional<BlobHead> blob_head(const BlobHash& sha256) const override;
  std::optional<BlobProvenance> blob_provenance(const BlobHash& sha256) const override;

  // Stream chunk append and reads.
  std::vector<ChunkSlotAnswer> put_blob_chunk(const StreamAppend& run) const override;
  StreamChunks stream_chunks(std::string_view stream_id) const override;
  std::vector<StreamPosition> stream_positions_of_chunk(const BlobHash& chunk_sha) const override;
  std::optional<StreamChunk> stream_chunk_at(std::string_view stream_id,
                                             std::uint64_t seq) const override;

  // Sealed adoption.
  BlobHash adopt_sealed_blob_at(BlobBytes envelope, const std::optional<BlobEpochBinding>& binding,
                                const std::optional<SignedHoldsBytesClaim>& claim,
                                std::string_view cohort_scope, std::string_view author_key_id,
                                const std::optional<std::string>& media_type,
                                CryptoTier tier) const override;

  // At-rest grants and the pending ledger.
  std::uint64_t put_at_rest_grants(const BlobHash& at_rest_sha256,
                                   const std::vector<AtRestGrant>& grants,
                                   std::string_view cohort_scope) const override;
  std::vector<PendingKeyGrant> key_grant_pending_list(const BlobHash& at_rest_sha256,
                                                      std::string_view cohort_scope) const override;
  void key_grant_pending_delete(const BlobHash& at_rest_sha256, std::string_view cohort_scope,
                                std::string_view attestation_id) const override;

  // Content master and content-KEM identity.
  ContentMasterRecord load_or_init_content_master() const override;
  ContentMasterKey resolve_content_master_key() const override;
  ContentKemPublicKeys load_or_init_content_kem_identity() const override;
  ContentKemPrivateHalves load_content_kem_private_halves() const override;

#include "store/sqlite/blob/rows.inc"
#include "store/sqlite/blob/stream_deks.inc"
#include "store/sqlite/blob/adopt_chunks.inc"

 private:
  // The frame's two shims: `fn(Connection&)` on a reader (or the writer when there is none) or
  // on the writer, with a SQLite failure turned into BlobError backend "<operation>: <cause>".
  template <typename F>
  decltype(auto) read_operation(std::string_view operation, F&& fn) const {
    try {
      return backend_->run_reader_task(std::forward<F>(fn));
    } catch (const SqliteError& error) {
      throw BlobError::backend(std::string(operation) + ": " + error.what());
    } catch (const RowError& error) {
      throw BlobError::backend(std::string(operation) + ": " + error.what());
    }
  }
  template <typename F>
  decltype(auto) write_operation(std::string_view operation, F&& fn) const {
    try {
      return backend_->run_writer_task(std::forward<F>(fn));
    } catch (const SqliteError& error) {
      throw BlobError::backend(std::string(operation) + ": " + error.what());
    } catch (const RowError& error) {
      throw BlobError::backend(std::string(operation) + ": " + error.what());
    }
  }

  // The hardware-rooted master of a "hardware" row, derived without seed creation on first use
  // and remembered for the life of this storage; a failure is not remembered.
  ContentMasterKey hardware_master_key() const;

  std::shared_ptr<SqliteBackend> backend_;
  Options options_;
  mutable std::mutex hardware_lock_;                      // guards hardware_key_
  mutable std::optional<ContentMasterKey> hardware_key_;  // wiped on destruction

 public:
  ~SqliteBlobStorage() override;
};

}  // namespace fenra::persist::store::sqlite
