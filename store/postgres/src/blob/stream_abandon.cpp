// abandon_stream_floor on PostgreSQL: the checks, statements and outcomes of the SQLite store in
// one transaction on one pooled client.
//
// Concurrency. The stream's seal lock is taken exclusively first, the lock every append run
// holds shared for its whole transaction (streams.cpp): an append in flight commits before the
// abandonment reads the stream, and one that starts later waits and then finds the tombstone, so
// no chunk row lands after the index rows were dropped. The head row is then locked FOR UPDATE:
// of two abandonments of one stream the second reads the first one's tombstone and answers
// `already`.

#include <optional>
#include <string>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::run;
using federation::AbandonFloorOutcome;
using federation::CryptoTier;

namespace {

constexpr std::string_view kHead =
    "SELECT owner_key_id, (abandoned_at IS NOT NULL) AS abandoned FROM "
    "fenralens.federation_streams WHERE stream_id = $1 FOR UPDATE";
constexpr std::string_view kSealed =
    "SELECT EXISTS (SELECT 1 FROM fenralens.federation_stream_chunks WHERE stream_id = $1 AND "
    "sealed_at IS NOT NULL) AS s";
constexpr std::string_view kList =
    "SELECT c.chunk_sha, b.crypto_tier, b.size_bytes FROM fenralens.federation_stream_chunks c "
    "LEFT JOIN fenralens.federation_blobs b ON b.sha256 = c.chunk_sha WHERE c.stream_id = $1 "
    "ORDER BY c.seq ASC";
constexpr std::string_view kStamp =
    "UPDATE fenralens.federation_streams SET abandoned_at = NOW() WHERE stream_id = $1";
constexpr std::string_view kDropChunks =
    "DELETE FROM fenralens.federation_stream_chunks WHERE stream_id = $1";
constexpr std::string_view kDropCounters =
    "DELETE FROM fenralens.federation_stream_epoch_counts WHERE stream_id = $1";
constexpr std::string_view kDropGrants =
    "DELETE FROM fenralens.federation_blob_key_grants WHERE at_rest_sha256 = $1";
constexpr std::string_view kDropBinding =
    "DELETE FROM fenralens.federation_community_blob_epoch WHERE at_rest_sha256 = $1";
constexpr std::string_view kEvict = "DELETE FROM fenralens.federation_blobs WHERE sha256 = $1";

std::string label(std::string_view step) { return "abandon_stream_floor " + std::string(step); }

// The chunks sealed at rest go with their stream; plaintext ones may be named elsewhere.
bool evicted_with_stream(const std::optional<std::string>& tier) {
  if (!tier) return false;
  const std::optional<CryptoTier> parsed = federation::parse_crypto_tier(*tier);
  return parsed == CryptoTier::InvisibleEncrypted || parsed == CryptoTier::CommunityDek;
}

}  // namespace

AbandonFloorOutcome PostgresBlobStorage::abandon_stream_floor(
    std::string_view stream_id, std::string_view caller_key_id) const {
  PgPool::Client client = blob::take_client(*backend_);
  blob::Transaction tx(*client, "begin tx");
  blob::lock_stream_seal(*client, stream_id, /*exclusive=*/true);

  const PgResult head = run(*client, label("head"), kHead, {stream_id});
  if (!blob::at_most_one(head, label("head")))
    return {AbandonFloorOutcome::Kind::kStreamUnknown, {}};
  const std::optional<std::string> owner = column(head, "owner_key_id", &PgResult::opt_text);
  if (!owner || *owner != caller_key_id) return {AbandonFloorOutcome::Kind::kStreamNotOwned, {}};
  if (column(head, "abandoned", &PgResult::boolean)) {
    return {AbandonFloorOutcome::Kind::kDone, {true, 0, 0}};
  }
  const PgResult sealed = run(*client, label("sealed"), kSealed, {stream_id});
  if (column(sealed, "s", &PgResult::boolean))
    return {AbandonFloorOutcome::Kind::kStreamSealed, {}};

  struct Listed {
    std::vector<std::uint8_t> chunk_sha;
    std::optional<std::string> tier;
    std::optional<std::int64_t> size;
  };
  const PgResult list = run(*client, label("list"), kList, {stream_id});
  std::vector<Listed> listed;
  for (int row = 0; row < list.rows(); ++row) {
    listed.push_back({column(list, row, "chunk_sha", &PgResult::bytes),
                      column(list, row, "crypto_tier", &PgResult::opt_text),
                      column(list, row, "size_bytes", &PgResult::opt_int64)});
  }

  federation::AbandonOutcome outcome;
  run(*client, label("stamp"), kStamp, {stream_id});
  outcome.chunks_dropped =
      static_cast<std::uint64_t>(run(*client, label("drop"), kDropChunks, {stream_id}).affected());
  run(*client, label("drop counters"), kDropCounters, {stream_id});
  for (const Listed& chunk : listed) {
    if (!evicted_with_stream(chunk.tier)) continue;
    const PgParam sha = PgParam::bytes(chunk.chunk_sha);
    run(*client, label("satellites"), kDropGrants, {sha});
    run(*client, label("satellites"), kDropBinding, {sha});
    const PgResult evicted = run(*client, label("evict"), kEvict, {sha});
    if (evicted.affected() > 0 && chunk.size && *chunk.size > 0) {
      outcome.bytes_evicted += static_cast<std::uint64_t>(*chunk.size);
    }
  }
  tx.commit(label("commit"));
  return {AbandonFloorOutcome::Kind::kDone, outcome};
}

}  // namespace fenra::store::postgres
