// abandon_stream_floor on SQLite: one "BEGIN IMMEDIATE" transaction on the writer, under the
// writer's mutex for the whole closure, so no append or seal interleaves between the owner and
// sealed checks and the deletes. A refusal ends the transaction without a commit (the guard
// rolls it back); so does an already abandoned stream, which writes nothing.

#include <optional>
#include <string>
#include <vector>

#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::AbandonFloorOutcome;
using federation::CryptoTier;

constexpr std::string_view kHead =
    "SELECT owner_key_id, abandoned_at FROM federation_streams WHERE stream_id = ?1";
constexpr std::string_view kSealed =
    "SELECT EXISTS (SELECT 1 FROM federation_stream_chunks WHERE stream_id = ?1 AND sealed_at IS "
    "NOT NULL)";
constexpr std::string_view kList =
    "SELECT c.chunk_sha, b.crypto_tier, b.size_bytes FROM federation_stream_chunks c LEFT JOIN "
    "federation_blobs b ON b.sha256 = c.chunk_sha WHERE c.stream_id = ?1 ORDER BY c.seq ASC";
constexpr std::string_view kStamp =
    "UPDATE federation_streams SET abandoned_at = ?2 WHERE stream_id = ?1";
constexpr std::string_view kDropChunks =
    "DELETE FROM federation_stream_chunks WHERE stream_id = ?1";
constexpr std::string_view kDropCounters =
    "DELETE FROM federation_stream_epoch_counts WHERE stream_id = ?1";
constexpr std::string_view kDropGrants =
    "DELETE FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1";
constexpr std::string_view kDropBinding =
    "DELETE FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?1";
constexpr std::string_view kEvict = "DELETE FROM federation_blobs WHERE sha256 = ?1";

struct ListedChunk {
  BlobBytes chunk_sha;
  std::optional<std::string> tier;  // none: the chunk's blob row is missing
  std::optional<std::int64_t> size;
};

// Only the chunks sealed at rest carry key grants and bindings of their own; a plaintext chunk
// may be named by other streams and DAGs, and a tier that does not parse is not ours to judge.
bool evicted_with_stream(const std::optional<std::string>& tier) {
  if (!tier) return false;
  const std::optional<CryptoTier> parsed = federation::parse_crypto_tier(*tier);
  return parsed == CryptoTier::InvisibleEncrypted || parsed == CryptoTier::CommunityDek;
}

AbandonFloorOutcome abandon_tx(Connection& writer, std::string_view stream_id,
                               std::string_view caller_key_id, const std::string& now) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  {
    Statement head = prepare_with_parameters(writer, kHead, 1);
    head.bind(1, stream_id);
    if (!head.step()) return {AbandonFloorOutcome::Kind::kStreamUnknown, {}};
    const std::optional<std::string> owner = head.column_optional_text(0);
    if (!owner || *owner != caller_key_id) return {AbandonFloorOutcome::Kind::kStreamNotOwned, {}};
    if (!head.column_is_null(1)) return {AbandonFloorOutcome::Kind::kDone, {true, 0, 0}};
  }
  {
    Statement sealed = prepare_with_parameters(writer, kSealed, 1);
    sealed.bind(1, stream_id);
    if (sealed.step() && sealed.column_int64(0) != 0) {
      return {AbandonFloorOutcome::Kind::kStreamSealed, {}};
    }
  }
  std::vector<ListedChunk> listed;
  {
    Statement list = prepare_with_parameters(writer, kList, 1);
    list.bind(1, stream_id);
    while (list.step()) {
      ListedChunk chunk;
      chunk.chunk_sha = list.column_blob(0);
      chunk.tier = list.column_optional_text(1);
      if (!list.column_is_null(2)) chunk.size = list.column_int64(2);
      listed.push_back(std::move(chunk));
    }
  }
  federation::AbandonOutcome outcome;
  {
    Statement stamp = prepare_with_parameters(writer, kStamp, 2);
    stamp.bind(1, stream_id).bind(2, now);
    stamp.run();
  }
  {
    Statement drop = prepare_with_parameters(writer, kDropChunks, 1);
    drop.bind(1, stream_id);
    drop.run();
    outcome.chunks_dropped = static_cast<std::uint64_t>(writer.changes());
  }
  {
    Statement drop = prepare_with_parameters(writer, kDropCounters, 1);
    drop.bind(1, stream_id);
    drop.run();
  }
  for (const ListedChunk& chunk : listed) {
    if (!evicted_with_stream(chunk.tier)) continue;
    for (std::string_view satellite : {kDropGrants, kDropBinding}) {
      Statement drop = prepare_with_parameters(writer, satellite, 1);
      drop.bind_blob(1, chunk.chunk_sha);
      drop.run();
    }
    Statement evict = prepare_with_parameters(writer, kEvict, 1);
    evict.bind_blob(1, chunk.chunk_sha);
    evict.run();
    if (writer.changes() > 0 && chunk.size && *chunk.size > 0) {
      outcome.bytes_evicted += static_cast<std::uint64_t>(*chunk.size);
    }
  }
  transaction.commit();
  return {AbandonFloorOutcome::Kind::kDone, outcome};
}

}  // namespace

AbandonFloorOutcome SqliteBlobStorage::abandon_stream_floor(std::string_view stream_id,
                                                            std::string_view caller_key_id) const {
  const std::string now = stored_instant_text(base::Instant::now());
  const std::string id(stream_id);
  const std::string caller(caller_key_id);
  return write_operation("abandon_stream_floor",
                         [&](Connection& writer) { return abandon_tx(writer, id, caller, now); });
}

}  // namespace fenra::store::sqlite
