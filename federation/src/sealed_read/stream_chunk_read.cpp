// open_stream_chunk_at (see stream_chunk_read.hpp).

#include "fenra/federation/sealed_read/stream_chunk_read.hpp"

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/sealed_read/chunk_open.hpp"

namespace fenra::federation::sealed_read {

namespace {

// The index row's size is what the producer appended; an open that yields another length is a
// row and a body that disagree, and nothing of it is handed out (an opened plaintext is wiped).
void check_opened_size(const StreamChunk& row, BlobBytes& plaintext) {
  if (plaintext.size() == row.plaintext_size) return;
  const std::size_t opened = plaintext.size();
  crypto::secure_wipe(plaintext.data(), plaintext.size());
  throw BlobError::backend("stream chunk " + base::hex_encode(row.chunk_sha) + " opened to " +
                           std::to_string(opened) + " bytes but its index row says " +
                           std::to_string(row.plaintext_size));
}

}  // namespace

BlobBytes open_stream_chunk_at(const SealedStore& store, std::string_view stream_id,
                               std::uint64_t seq, std::string_view viewer_key_id,
                               const std::optional<at_rest::ByteView>& caller_aad) {
  const std::optional<StreamChunk> row = store.blobs.stream_chunk_at(stream_id, seq);
  if (!row) {
    // An unknown position is the caller's mistake, not a missing blob.
    throw BlobError::invalid_argument("stream " + std::string(stream_id) + " has no chunk at seq " +
                                      std::to_string(seq));
  }
  // The blob row's tier steers the read, not the index row's: the head is what is stored now.
  const std::optional<BlobHead> head = store.blobs.blob_head(row->chunk_sha);
  if (!head) throw store.cascade.absent_blob_verdict(row->chunk_sha, viewer_key_id);
  // The invisible tier is authorized by the chunk open itself (the viewer's at-rest grant on the
  // chunk, else the stream key of the row's epoch), which refuses a stranger as not granted.
  if (head->crypto_tier != CryptoTier::InvisibleEncrypted) {
    store.cascade.require_blob_dek_binding(row->chunk_sha, *head, viewer_key_id);
  }

  ChunkOpen open;
  open.chunk_sha = row->chunk_sha;
  open.asked_sha = row->chunk_sha;
  open.viewer_key_id = viewer_key_id;
  open.tier = head->crypto_tier;
  open.stream_id = stream_id;
  open.seq = seq;
  open.read_head = &*head;
  open.member_authorized = head->crypto_tier == CryptoTier::CommunityDek;

  if (head->crypto_tier == CryptoTier::Plaintext) {
    at_rest::refuse_plaintext_seal(row->chunk_sha, caller_aad);
    const std::optional<BlobBody> body = store.blobs.get_blob(row->chunk_sha);
    const at_rest::ByteView bytes = checked_chunk_body(open, body);
    BlobBytes plaintext(bytes.begin(), bytes.end());
    check_opened_size(*row, plaintext);
    return plaintext;
  }

  const BlobBytes aad = at_rest::chunk_aad(caller_aad, stream_id, seq);
  open.chunk_aad = aad;
  open.key_source = ChunkKeySource::viewer_grant_then_stream_epoch(row->epoch);
  // Read by itself, outside any DAG: a viewer without a key is a stranger. The context serves
  // this chunk only; the position it records is not needed here.
  ChunkReadContext context;
  BlobBytes plaintext = open_stream_chunk(store, open, context);
  check_opened_size(*row, plaintext);
  return plaintext;
}

}  // namespace fenra::federation::sealed_read
