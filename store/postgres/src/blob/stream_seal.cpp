// seal_stream_with_scope on PostgreSQL: the sealed DAG of a live stream recorded in one
// transaction on one pooled client, with the checks, texts and rows of the SQLite store
// (store/common/blob/stream_seal.hpp holds the shared rules).
//
// Concurrency. Unlike SQLite's single writer, appends run beside the seal. A bound seal first
// takes the community's advisory lock, so its epoch check cannot interleave with a rotation or
// a key-state move. Then it takes the stream's seal lock exclusively, which every append run
// holds shared for its whole transaction (streams.cpp): the seal waits for appends in flight to
// commit and holds back new ones until it ends, so the chunk count, the sealed_at stamp and the
// commit see one and the same set of chunks — a chunk never lands unsealed outside a stored
// manifest. Both take the community lock before the stream lock, so they cannot deadlock. Each
// child page is held against the delete of another root that names it too (hold_blob_row), in
// digest order as the delete takes them.

#include "fenra/store/common/blob/stream_seal.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/stream_append.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using federation::BlobError;
using store::blob::saturated;

namespace {

constexpr std::string_view kAbandoned =
    "SELECT (abandoned_at IS NOT NULL) AS a FROM fenralens.federation_streams WHERE stream_id = "
    "$1";
constexpr std::string_view kCount =
    "SELECT COUNT(*) AS n FROM fenralens.federation_stream_chunks WHERE stream_id = $1";
constexpr std::string_view kInsertRoot =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ($1, 'chunk_dag', "
    "$2, NULL, $3, $4, $5, $6, (SELECT owner_key_id FROM fenralens.federation_streams WHERE "
    "stream_id = $7)) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kBindRoot =
    "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) SELECT $1::bytea, $2::text, $3::text, $4::bigint WHERE EXISTS (SELECT "
    "1 FROM fenralens.federation_community_dek WHERE community_key_id = $2 AND minter_key_id = $3 "
    "AND epoch = $4::bigint AND key_state = 'enabled') AND $4::bigint = COALESCE((SELECT epoch "
    "FROM fenralens.federation_community_dek_epoch WHERE community_key_id = $2 AND minter_key_id "
    "= $3), 0) ON CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kRootBound =
    "SELECT EXISTS(SELECT 1 FROM fenralens.federation_community_blob_epoch WHERE at_rest_sha256 "
    "= $1 AND community_key_id = $2 AND minter_key_id = $3 AND epoch = $4) AS b";
constexpr std::string_view kInsertChild =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ($1, 'inline', $2, "
    "NULL, $3, NULL, $4, $5, (SELECT owner_key_id FROM fenralens.federation_streams WHERE "
    "stream_id = $6)) ON CONFLICT (sha256) DO NOTHING";
// Only the root's binding is conditional: the children are bound under the root's verdict.
constexpr std::string_view kBindChild =
    "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) VALUES ($1, $2, $3, $4) ON CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kRelateChild =
    "INSERT INTO fenralens.federation_manifest_children (root_sha256, child_index, child_sha256) "
    "VALUES ($1, $2, $3) ON CONFLICT (root_sha256, child_index) DO NOTHING";
constexpr std::string_view kStamp =
    "UPDATE fenralens.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1";

}  // namespace

void PostgresBlobStorage::seal_stream_with_scope(const federation::StreamSealWrite& write) const {
  const store::blob::StreamSealBinds binds = store::blob::check_stream_seal(write, inline_cap());
  const std::string tier(federation::crypto_tier_label(write.tier));
  PgPool::Client client = take_client(*backend_);
  Transaction tx(*client, "begin tx");
  if (write.binding) blob::lock_community_dek(*client, write.binding->community_key_id);
  blob::lock_stream_seal(*client, write.stream_id, /*exclusive=*/true);

  const PgResult head = run(*client, "seal_stream_with_scope head", kAbandoned, {write.stream_id});
  if (blob::at_most_one(head, "seal_stream_with_scope head") &&
      column(head, "a", &PgResult::boolean)) {
    throw BlobError::invalid_argument(store::blob::stream_abandoned_text(write.stream_id));
  }
  const PgResult count = run(*client, "seal_stream_with_scope count", kCount, {write.stream_id});
  const std::int64_t n = column(count, "n", &PgResult::int64);
  if (n != binds.chunk_count) {
    throw store::blob::stream_seal_moved(write.stream_id, n, write.chunk_count);
  }
  run(*client, "seal_stream_with_scope manifest insert", kInsertRoot,
      {digest(write.sha256), PgParam::bytes(write.body), binds.size_bytes, write.media_type,
       write.cohort_scope, tier, write.stream_id});
  if (write.binding) {
    const federation::BlobEpochBinding& binding = *write.binding;
    const PgResult bound =
        run(*client, "seal_stream_with_scope bind", kBindRoot,
            {digest(write.sha256), binding.community_key_id, binding.minter_key_id,
             saturated(binding.epoch)});
    if (bound.affected() == 0) {
      const PgResult present =
          run(*client, "seal_stream_with_scope bind check", kRootBound,
              {digest(write.sha256), binding.community_key_id, binding.minter_key_id,
               saturated(binding.epoch)});
      if (!column(present, "b", &PgResult::boolean)) {
        throw BlobError::epoch_not_current(binding.community_key_id, binding.epoch);
      }
    }
  }
  // The pages in digest order, as a delete locks them, so the two cannot wait on each other.
  std::vector<const federation::StreamSealChild*> pages;
  for (const federation::StreamSealChild& child : write.children) pages.push_back(&child);
  std::sort(pages.begin(), pages.end(),
            [](const auto* a, const auto* b) { return a->sha256 < b->sha256; });
  for (const federation::StreamSealChild* page : pages) {
    const federation::StreamSealChild& child = *page;
    // A page another root holds is kept from that root's delete until this commits; one nobody
    // holds is written here (and written again should a delete take it in between).
    while (!blob::hold_blob_row(*client, "seal child insert", child.sha256) &&
           run(*client, "seal child insert", kInsertChild,
               {digest(child.sha256), PgParam::bytes(child.envelope),
                static_cast<std::int64_t>(child.envelope.size()), write.cohort_scope, tier,
                write.stream_id})
                   .affected() == 0) {
    }
    if (write.binding) {
      run(*client, "seal child bind", kBindChild,
          {digest(child.sha256), write.binding->community_key_id, write.binding->minter_key_id,
           saturated(write.binding->epoch)});
    }
    run(*client, "seal child relation", kRelateChild,
        {digest(write.sha256), saturated(child.index), digest(child.sha256)});
  }
  run(*client, "seal_stream_with_scope sealed_at", kStamp, {write.stream_id});
  tx.commit("seal_stream_with_scope commit");
}

}  // namespace fenra::store::postgres
