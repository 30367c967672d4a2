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

  // What the bodies add to the interface's words:
  // - A failure is "<operation>: {cause}" (list_holders: "list_holders: {cause}").
  // - blob_cohort_scope is "SELECT cohort_scope FROM fenralens.federation_blobs WHERE sha256 =
  //   $1".
  // - promote_adopted_manifest and record_manifest_child are one transaction on one client.
  // - The scope-blob symbols are one autocommit statement each (scope_blobs.cpp).
  // - The perceptual-hash matcher slot is empty until an operator installs one; replacing it
  //   leaves checks running on the old handle undisturbed.
#include "fenra/store/postgres/generated/blob_operations.inc"

  void install_perceptual_hash_matcher(
      std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher);

 private:
  std::shared_ptr<PostgresBackend> backend_;
  Options options_;
  std::unique_ptr<blob::BlobRows> rows_;  // the blob-row statements (blob/blob_rows.hpp)
  store::blob::HardwareMasterMemo hardware_;
  mutable std::shared_mutex matcher_lock_;  // guards matcher_; held only to copy the handle
  std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher_;
};

inline std::uint64_t PostgresBlobStorage::inline_bytes_cap() const { return inline_cap(); }

}  // namespace fenra::store::postgres
