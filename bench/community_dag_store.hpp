#pragma once

// A community-encrypted chunk DAG in a SQLite file store, for the benchmarks that read sealed
// content back: chunks sealed under the epoch key with their stream position's associated data,
// the sealed manifest naming them, every row bound to the community's epoch 0 under one
// minter, and the viewer's member grant of the key wrapped to the store's content key.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace bench_dag {

namespace at_rest = fenra::federation::at_rest;
namespace sqlite = fenra::store::sqlite;
using fenra::federation::BlobBytes;
using fenra::federation::BlobHash;

// A directory with no tombstones and no collectives: a read's folds find nothing to apply.
class QuietDirectory final : public fenra::federation::NotCarriedDirectory {
 public:
  std::vector<fenra::records::Attestation> attestations_binding_content(
      std::string_view) const override {
    return {};
  }
  const fenra::federation::FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const fenra::records::AttestationRoots> attestation_roots() const override {
    return nullptr;
  }
  std::optional<std::string> node_key_id() const override { return std::nullopt; }
  std::uint32_t withdraws_walk_depth() const override { return 5; }
  fenra::records::StandingCache* standing_cache() const override { return nullptr; }
  std::optional<fenra::records::PeerQuotaObservation> peer_quota_observation() const override {
    return std::nullopt;
  }
};

// A read's audience with no collectives: no viewer reaches content through a self family.
class NoCollectives final : public fenra::federation::audience::AudienceResolver {
 public:
  std::vector<std::string> resolve_self_collective(std::string_view) const override { return {}; }
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    return false;
  }
};

// A SQLite file store of its own in the temporary folder, opened quietly, removed with its log
// files when it goes.
class TempFileStore {
 public:
  explicit TempFileStore(std::string_view name)
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-" + std::string(name) + "-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    storage_ = std::make_unique<sqlite::SqliteBlobStorage>(backend_);
  }
  TempFileStore(const TempFileStore&) = delete;
  TempFileStore& operator=(const TempFileStore&) = delete;
  ~TempFileStore() {
    storage_.reset();
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }
  sqlite::SqliteBackend& backend() const { return *backend_; }
  const sqlite::SqliteBlobStorage& storage() const { return *storage_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
  std::unique_ptr<sqlite::SqliteBlobStorage> storage_;
};

struct SealedDag {
  std::vector<std::pair<BlobHash, BlobBytes>> rows;  // the chunks in order, the manifest last
  BlobHash manifest{};
  std::vector<BlobBytes> aads;                   // each chunk's associated data
  std::vector<at_rest::AtRestEnvelope> envelopes;  // each chunk as sealed
};

// Chunk `seq` holds `chunk_bytes` bytes of value seq * fill_step. `file_aad`, when given, binds
// the chunks and the manifest to one file.
inline SealedDag seal_community_dag(const std::array<std::uint8_t, 32>& key, std::size_t chunks,
                                    std::size_t chunk_bytes, std::string_view stream,
                                    const std::optional<BlobBytes>& file_aad,
                                    std::uint8_t fill_step) {
  SealedDag dag;
  const std::optional<at_rest::ByteView> bound =
      file_aad ? std::optional<at_rest::ByteView>(at_rest::ByteView(*file_aad)) : std::nullopt;
  std::string manifest = "{\"v\":2,\"chunk_tier\":\"community_dek\",\"stream_id\":\"" +
                         std::string(stream) + "\",\"chunks\":[";
  for (std::size_t seq = 0; seq < chunks; ++seq) {
    BlobBytes plaintext(chunk_bytes, static_cast<std::uint8_t>(seq * fill_step));
    dag.aads.push_back(at_rest::chunk_aad(bound, stream, seq));
    dag.envelopes.push_back(at_rest::aes_gcm_seal(key, at_rest::ByteView(dag.aads.back()), plaintext));
    BlobBytes stored = at_rest::encode_at_rest_envelope(dag.envelopes.back());
    const BlobHash sha = fenra::crypto::sha256(stored);
    if (seq != 0) manifest += ",";
    manifest += "{\"sha\":\"" + fenra::base::hex_encode(sha) + "\",\"size\":" +
                std::to_string(chunk_bytes) + ",\"seq\":" + std::to_string(seq) + "}";
    dag.rows.emplace_back(sha, std::move(stored));
  }
  manifest += "],\"total_size\":" + std::to_string(chunks * chunk_bytes) + "}";
  BlobBytes stored_manifest = at_rest::encode_at_rest_envelope(
      at_rest::aes_gcm_seal(key, bound, BlobBytes(manifest.begin(), manifest.end())));
  dag.manifest = fenra::crypto::sha256(stored_manifest);
  dag.rows.emplace_back(dag.manifest, std::move(stored_manifest));
  return dag;
}

// The rows in one transaction, each bound to the community's epoch 0 under the minter, then
// the viewer's member grant of the key.
inline void store_community_dag(sqlite::SqliteBackend& backend,
                                const sqlite::SqliteBlobStorage& storage, const SealedDag& dag,
                                std::string_view community, std::string_view minter,
                                std::string_view viewer, const std::array<std::uint8_t, 32>& key) {
  backend.run_writer_task([&](sqlite::Connection& db) {
    sqlite::Transaction tx(db);
    sqlite::Statement blob = db.prepare(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
        "cohort_scope, crypto_tier, last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, "
        "'community', 'community_dek', '2024-01-01T00:00:00Z', 0)");
    sqlite::Statement binding = db.prepare(
        "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
        "minter_key_id, epoch) VALUES (?1, ?2, ?3, 0)");
    for (std::size_t i = 0; i < dag.rows.size(); ++i) {
      const bool is_manifest = i + 1 == dag.rows.size();
      blob.bind_blob(1, dag.rows[i].first)
          .bind(2, is_manifest ? "chunk_dag" : "inline")
          .bind_blob(3, dag.rows[i].second)
          .bind(4, static_cast<std::int64_t>(dag.rows[i].second.size()));
      blob.run();
      blob.reset();
      binding.bind_blob(1, dag.rows[i].first).bind(2, community).bind(3, minter);
      binding.run();
      binding.reset();
    }
    tx.commit();
  });
  const fenra::federation::ContentKemPublicKeys node = storage.load_or_init_content_kem_identity();
  storage.community_dek_put_member_grant(
      community, minter, 0, viewer, "x25519_mlkem768_aes256_gcm_hkdf_sha256",
      at_rest::wrap_key_grant_v2(node.content_x25519_pubkey_b64,
                                 node.content_ml_kem_768_pubkey_b64, key));
}

}  // namespace bench_dag
