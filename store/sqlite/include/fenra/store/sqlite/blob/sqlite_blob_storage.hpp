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

  // What the bodies add to the interface's words:
  // - get_blobs reads the chunks of one read in one writer transaction (one commit for all
  //   their accesses); get_blobs_into runs that transaction with each inline body read by
  //   incremental blob I/O straight into the caller's memory.
  // - A failure is "<operation>: {SQLite error}" (list_holders: "list_holders: {SQLite error}").
  // - blob_cohort_scope is "SELECT cohort_scope FROM federation_blobs WHERE sha256 = ?1" on a
  //   reader.
  // - promote_adopted_manifest and record_manifest_child are one transaction on the writer, as
  //   is stream_dek_insert (an insert-or-read of one epoch row).
  // - get_at_rest_grant answers the wrap as stored, its algorithm unchecked; with recipient
  //   "__persist_self__" the blob's self-retention row.
  // - The stream-key reads: a missing row is an absent answer or an empty list, never an
  //   error. stream_dek_list answers every epoch this node sealed for the stream, by ascending
  //   epoch; stream_dek_grants is ordered by recipient_key_id (byte order), only the wraps
  //   `sealer_key_id` wrote, `epoch` bound as given. stream_dek_list_for_recipients answers the
  //   epochs of this node's own streams at `cohort_scope` whose owner-sealed set holds a wrap for
  //   at least one of `recipient_key_ids`, each once, by stream then epoch; an empty list answers
  //   empty without touching the store.
  // - stream_dek_put_grants stores one sealer's wraps of a stream epoch in one transaction; a
  //   wrap already stored for (stream, epoch, sealer, recipient) stays and is not counted; the
  //   answer is the number newly stored. A wrap the table's constraints refuse (another
  //   algorithm or scope, a negative epoch) fails the whole set: BlobError backend
  //   "stream_dek_put_grants: <cause>".
  // - The perceptual-hash matcher slot is empty until an operator installs one; replacing it
  //   leaves checks running on the old handle undisturbed.
#include "fenra/store/sqlite/generated/blob_operations.inc"

  void install_perceptual_hash_matcher(
      std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher);

#include "fenra/store/sqlite/blob/stream_deks.inc"
#include "fenra/store/sqlite/blob/adopt_chunks.inc"

 private:
  // The frame's two shims: `fn(Connection&)` on a reader (or the writer when there is none) or
  // on the writer, with a SQLite failure turned into BlobError backend "<operation>: <cause>".
  // The reader is of `kind` when one is idle (ReadKind); without it, a mapped one.
  template <typename F>
  decltype(auto) read_operation(std::string_view operation, F&& fn) const {
    return read_operation(ReadKind::kMapped, operation, std::forward<F>(fn));
  }
  template <typename F>
  decltype(auto) read_operation(ReadKind kind, std::string_view operation, F&& fn) const {
    try {
      return backend_->run_reader_task(kind, std::forward<F>(fn));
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

inline std::uint64_t SqliteBlobStorage::inline_bytes_cap() const { return inline_cap(); }

}  // namespace fenra::store::sqlite
