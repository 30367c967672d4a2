/*
 * Closes a stream epoch by storing a sealed, empty chunk, flagged as last, at a sequence number
 * set aside for that epoch. The append checks the sender and the range, unwraps the epoch key
 * once, then seals at the current chunk count and stores the result. If the store reports that the
 * count moved or the epoch closed, the row is read again and the chunk is sealed afresh. Granting
 * the epoch key to recipients is a separate step that the append does not perform.
 */
#include "fenra/federation/blob/epoch_terminators.hpp"

#include <utility>

#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"

namespace fenra::federation::blob {

namespace {

std::string stream_epoch(std::string_view stream_id, std::uint64_t epoch) {
  return "stream " + std::string(stream_id) + " epoch " + std::to_string(epoch);
}

// The two retry cases are recognised only by how the error detail starts, so the store's wording
// is part of the contract: a changed token would turn a retry into a failure.
bool begins_with(const BlobError& error, std::string_view token) {
  return error.kind() == BlobError::Kind::InvalidArgument && error.detail().starts_with(token);
}

}  // namespace

// The nonce is computed from the key, stream, epoch, counter and last flag. AES-GCM must not use
// one nonce for two different messages under the same key, so a caller may spend each such
// combination on one chunk body only.
SealedStreamChunk seal_stream_chunk(at_rest::DekView key, std::string_view stream_id,
                                    std::uint64_t epoch, std::uint32_t counter, bool last,
                                    at_rest::ByteView plaintext,
                                    at_rest::ByteView associated_data) {
  SealedStreamChunk sealed;
  try {
    sealed.nonce = at_rest::stream_nonce(key, stream_id, epoch, counter, last);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("stream nonce: ") + error.what());
  }
  try {
    sealed.ciphertext = crypto::aes256_gcm_seal_with_aad(key, sealed.nonce, associated_data,
                                                         plaintext);
  } catch (const crypto::CryptoError& error) {
    throw at_rest::at_rest_crypto_error(at_rest::AtRestCryptoError::crypto(
        std::string("aes-gcm seal under associated data: ") + error.what()));
  }
  return sealed;
}

at_rest::Dek resolve_epoch_key(const BlobStorage& store, const StreamKeyRow& row) {
  // Resolved outside the try, so a failure to get the master key keeps its own error, while a
  // failed unwrap becomes a backend error.
  const ContentMasterKey master = store.resolve_content_master_key();
  try {
    return at_rest::unwrap_self_wrapped_dek(master, row.self_retention_wrap);
  } catch (const at_rest::AtRestCryptoError& error) {
    throw BlobError::backend(error.what());
  }
}

// Returns how many new grants were written. With three recipients, one of them in granted, two
// wraps are stored and the result is 2. The key is wrapped for everyone before the single store
// call, so a failed wrap leaves no partial set behind.
std::uint64_t grant_epoch_key(const BlobStorage& store, const StreamKeyRow& row,
                              at_rest::DekView key,
                              const std::vector<StreamKeyRecipient>& recipients,
                              const std::set<std::string>& granted) {
  std::vector<StreamDekGrant> wraps;
  for (const StreamKeyRecipient& recipient : recipients) {
    if (granted.contains(recipient.key_id)) continue;
    try {
      wraps.push_back(StreamDekGrant{
          recipient.key_id, std::string(at_rest::kKeyGrantWrapV2Algorithm),
          at_rest::wrap_key_grant_v2(recipient.x25519_b64, recipient.ml_kem_768_b64, key)});
    } catch (const at_rest::AtRestCryptoError& error) {
      throw BlobError::backend(error.what());
    }
  }
  if (wraps.empty()) return 0;
  store.stream_dek_put_grants(row.stream_id, static_cast<std::int64_t>(row.epoch),
                              row.owner_key_id, row.cohort_scope, wraps);
  return wraps.size();
}

void append_epoch_terminator(const BlobStorage& store, const TerminatorRequest& request) {
  const std::uint64_t epoch = request.row.epoch;
  if (request.row.owner_key_id != request.owner_key_id) {
    throw BlobError::invalid_argument(
        stream_epoch(request.stream_id, epoch) +
        " was sealed by another writer; a terminator is appended only by the stream's single "
        "sender (VR 5.3.3.1)");
  }
  // Checked before the addition below, so that the sequence number stays inside the terminator
  // range.
  if (epoch > kTerminatorEpochLimit) {
    throw BlobError::invalid_argument("stream epoch " + std::to_string(epoch) +
                                      " is past the terminator range (FenraPersist#969)");
  }
  // Each epoch maps to one fixed slot: epoch 3 uses TERMINATOR_SEQ_BASE + 3.
  const std::uint64_t seq = TERMINATOR_SEQ_BASE + epoch;
  // One key per (stream, epoch): resolved once, reused by every attempt.
  const at_rest::Dek key = resolve_epoch_key(store, request.row);
  const std::optional<at_rest::ByteView> caller =
      request.aad ? std::optional<at_rest::ByteView>(*request.aad) : std::nullopt;
  // Built from the caller's data, the stream and the sequence number, none of which change between
  // attempts, so one value serves the whole loop.
  const BlobBytes aad = at_rest::chunk_aad(caller, request.stream_id, seq);

  StreamKeyRow working = request.row;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kTerminatorAttempts) {
      throw BlobError::backend(stream_epoch(request.stream_id, epoch) +
                               " could not settle its terminator");
    }
    // An epoch already closed counts as success, whether the request said so or a reread found
    // that another append closed it first.
    if (working.terminated) return;
    // Tested before the count is narrowed to 32 bits for the nonce.
    if (working.chunk_count > kStreamCounterLimit) {
      throw BlobError::backend(stream_epoch(request.stream_id, epoch) +
                               " past the STREAM counter");
    }
    const auto counter = static_cast<std::uint32_t>(working.chunk_count);
    // The chunk count serves as the counter: with chunk_count 5, the terminator is sealed at
    // counter 5. The plaintext is empty, so the ciphertext carries only the authentication tag.
    const SealedStreamChunk sealed =
        seal_stream_chunk(key.bytes(), request.stream_id, epoch, counter, true, {}, aad);
    BlobBytes body = at_rest::encode_at_rest_envelope({sealed.nonce, sealed.ciphertext});
    try {
      // The slot must repeat the counter and last flag used for the nonce, because the store
      // judges by it whether the counter is still current. The size is 0, the length of the
      // plaintext, although the body itself is not empty.
      store.put_blob_chunk(request.stream_id, seq, blob_body::Inline{std::move(body)}, 0, epoch,
                           request.cohort_scope, CryptoTier::InvisibleEncrypted,
                           request.community_key_id, request.owner_key_id, std::nullopt,
                           StreamNonceSlot{counter, true});
      return;
    } catch (const BlobError& error) {
      // A moved counter calls for a new seal at the new count; a closed epoch is settled by the
      // terminated test after the reread. Other errors pass through unchanged.
      if (!begins_with(error, "stream_counter_moved") &&
          !begins_with(error, "stream_epoch_closed")) {
        throw;
      }
    }
    // Nothing was stored: read the epoch again and retry at its current counter.
    std::optional<StreamKeyRow> reread;
    for (StreamKeyRow& row : store.stream_dek_list(request.stream_id)) {
      if (row.epoch == epoch) {
        reread = std::move(row);
        break;
      }
    }
    if (!reread) {
      throw BlobError::backend(stream_epoch(request.stream_id, epoch) + " lost its DEK row");
    }
    working = std::move(*reread);
  }
}

}  // namespace fenra::federation::blob
