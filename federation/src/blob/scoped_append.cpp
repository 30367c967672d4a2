/*
 * Appends one chunk to a stream, sealed as its cohort scope demands. The shared entry checks
 * ranges, resolves the tier, derives the writer id and screens the plaintext, then splits four
 * ways: stored as plaintext, sealed under a community's epoch key, sealed under a key of its own,
 * or passed to stream_keyed_append. The last two serve the same tier, and the stream's existing
 * rows decide between them. Screening has to come before sealing, because afterwards only
 * ciphertext is left to look at.
 */
#include "fenra/federation/blob/scoped_append.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "fenra/federation/community_dek/minting.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation::chunk_dag_cascade::orchestrate";

BlobBytes seal_envelope(at_rest::DekView key, const BlobBytes& aad, const BlobBytes& plaintext) {
  return at_rest::encode_at_rest_envelope(
      at_rest::aes_gcm_seal(key, at_rest::ByteView(aad), plaintext));
}

// Records the plaintext length beside the stored body, which for the sealed tiers is the envelope.
// The final nullopt means no STREAM nonce slot is claimed; stream_keyed_append passes one there.
BlobHash store_chunk(const BlobStorage& store, const ScopedChunk& chunk, BlobBytes body,
                     CryptoTier tier, const std::string& writer,
                     std::optional<BlobEpochBinding> binding) {
  return store.put_blob_chunk(chunk.stream_id, chunk.seq, blob_body::Inline{std::move(body)},
                              chunk.plaintext.size(), chunk.epoch, chunk.cohort_scope, tier,
                              chunk.community_key_id, writer, std::move(binding), std::nullopt);
}

// Seals under the community's current epoch key and stores with a binding to that epoch. The store
// refuses the write if the epoch has moved on, and the loop then starts over with a newly read
// epoch.
ScopedChunkOutcome community_append(const BlobStorage& store,
                                    const FederationDirectory& directory,
                                    const ScopedChunk& chunk, const std::string& writer,
                                    const BlobBytes& aad) {
  if (!chunk.community_key_id) throw BlobError::invalid_argument("community_key_id required");
  const std::string& community = *chunk.community_key_id;
  std::uint64_t sealed_under = 0;
  for (int attempt = 0; attempt < kCommunityAppendAttempts; ++attempt) {
    const std::uint64_t current = store.community_dek_current_epoch(community, writer);
    community_dek::EpochDekOutcome keyed =
        community_dek::ensure_epoch_dek(store, directory, community, writer, current);
    sealed_under = keyed.epoch;
    // Sealed anew in each attempt, because a retry may run under a different epoch key and the
    // previous body was moved away.
    BlobBytes body = seal_envelope(keyed.dek.bytes(), aad, chunk.plaintext);
    try {
      const BlobHash stored =
          store_chunk(store, chunk, std::move(body), CryptoTier::CommunityDek, writer,
                      BlobEpochBinding{community, writer, keyed.epoch});
      ScopedChunkOutcome outcome;
      outcome.chunk_sha256 = stored;
      outcome.tier = CryptoTier::CommunityDek;
      outcome.epoch = keyed.epoch;
      outcome.report = at_rest::report_of(std::move(keyed.report));
      if (keyed.emission_due) {
        outcome.axis = key_grants::key_grant_axis::Epoch{community, writer, keyed.epoch};
      }
      return outcome;
    } catch (const BlobError& error) {
      // Only a moved epoch is worth another try; other store errors go straight to the caller.
      if (error.kind() != BlobError::Kind::EpochNotCurrent) throw;
    }
    // A rotation committed between the epoch read and the store; nothing was stored.
    base::log::debug(kLogTarget,
                     "chunk cascade: epoch moved under an append; nothing stored, re-sealing",
                     {{"community", community},
                      {"epoch", keyed.epoch},
                      {"stream", chunk.stream_id},
                      {"seq", chunk.seq}});
  }
  throw BlobError::epoch_not_current(community, sealed_under);
}

// Gives the chunk a random key of its own, so the key has to be wrapped for its recipients blob by
// blob. The caller has already checked that community_key_id is present; it is dereferenced here
// without a test.
ScopedChunkOutcome per_chunk_append(const BlobStorage& store,
                                    const FederationDirectory& directory,
                                    const ScopedChunk& chunk, const std::string& writer,
                                    const BlobBytes& aad) {
  std::array<std::uint8_t, 32> raw{};
  try {
    crypto::fill_random(raw);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("random: ") + error.what());
  }
  const at_rest::Dek key{std::span<const std::uint8_t, 32>(raw)};
  // The key lives on in the Dek, so the plain buffer is wiped as soon as it has been handed over.
  crypto::secure_wipe(raw.data(), raw.size());
  const BlobHash stored =
      store_chunk(store, chunk, seal_envelope(key.bytes(), aad, chunk.plaintext),
                  CryptoTier::InvisibleEncrypted, writer, std::nullopt);
  // The chunk row goes first; a failing cascade leaves it stored without its wraps.
  ScopedChunkOutcome outcome;
  outcome.chunk_sha256 = stored;
  outcome.tier = CryptoTier::InvisibleEncrypted;
  // Wraps are filed under the hash of the stored envelope, which is known only after store_chunk
  // returns.
  outcome.report = at_rest::cascade_blob_deks(store, directory, stored, chunk.cohort_scope,
                                              *chunk.community_key_id, key);
  outcome.axis = key_grants::key_grant_axis::Content{base::hex_encode(stored), chunk.cohort_scope,
                                                     *chunk.community_key_id};
  return outcome;
}

}  // namespace

ScopedChunkOutcome put_blob_chunk_scoped(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const records::LocalSigner& signer,
                                         const ScopedChunk& chunk) {
  // The id is passed as a callback, so it is not computed until the range and tier checks have
  // passed.
  return put_blob_chunk_scoped(store, directory, chunk, [&] {
    return records::format_key_id(signer.key_id(), std::span(signer.public_key()));
  });
}

ScopedChunkOutcome put_blob_chunk_scoped(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const ScopedChunk& chunk,
                                         const std::function<std::string()>& writer_key_id) {
  // The terminator range and the stored epoch's range hold at every tier, before anything is
  // read.
  refuse_terminator_seq(chunk.seq);
  // The epoch has to fit a signed 64-bit integer: 9223372036854775807 is accepted, one more is
  // refused.
  if (chunk.epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw BlobError::invalid_argument("stream epoch exceeds i64");
  }
  const CryptoTier tier =
      at_rest::resolve_write_tier(directory, chunk.cohort_scope, chunk.community_key_id);
  std::string writer;
  try {
    writer = writer_key_id();
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("put_blob_chunk_scoped: signer key id: ") +
                             error.what());
  }
  // The screening sees the hash of the plaintext, not of the envelope that a sealed tier would
  // store.
  const BlobHash plaintext_sha = crypto::sha256(chunk.plaintext);
  check_perceptual_hash(store, plaintext_sha, chunk.plaintext);
  const std::optional<at_rest::ByteView> caller =
      chunk.aad ? std::optional<at_rest::ByteView>(*chunk.aad) : std::nullopt;

  if (tier == CryptoTier::Plaintext) {
    at_rest::refuse_plaintext_seal(plaintext_sha, caller);
    ScopedChunkOutcome outcome;
    outcome.chunk_sha256 =
        store_chunk(store, chunk, chunk.plaintext, CryptoTier::Plaintext, writer, std::nullopt);
    outcome.tier = CryptoTier::Plaintext;
    return outcome;
  }
  // The associated data is built from the stream id and seq as well as the caller's bytes, so a
  // reader has to supply the same values to open the envelope.
  const BlobBytes aad = at_rest::chunk_aad(caller, chunk.stream_id, chunk.seq);
  if (tier == CryptoTier::CommunityDek) {
    return community_append(store, directory, chunk, writer, aad);
  }

  if (!chunk.community_key_id) {
    throw BlobError::invalid_argument(
        "cohort_scope " + quoted_debug(chunk.cohort_scope) +
        " requires the owner (self) or family key id in the community_key_id argument");
  }
  StreamKeyState state = store.stream_key_state(chunk.stream_id);
  // A stream that has chunks but no stream key rows began with per-chunk keys and goes on with
  // them, because a seal refuses a DAG that mixes both. An empty stream, or one with a key epoch,
  // is stream-keyed.
  if (!state.latest_epoch && state.has_chunks) {
    return per_chunk_append(store, directory, chunk, writer, aad);
  }
  StreamKeyedAppend request;
  request.prefetched = std::move(state);
  request.cohort_scope = chunk.cohort_scope;
  request.group_key_id = *chunk.community_key_id;
  request.owner_key_id = writer;
  request.stream_id = chunk.stream_id;
  request.community_key_id = chunk.community_key_id;
  request.epoch_label = chunk.epoch;
  request.plaintext = chunk.plaintext;
  request.seq = chunk.seq;
  // The caller's raw associated data is passed, not aad from above: stream_keyed_append runs
  // chunk_aad itself.
  request.aad = chunk.aad;
  return stream_keyed_append(store, directory, request);
}

}  // namespace fenra::federation::blob
