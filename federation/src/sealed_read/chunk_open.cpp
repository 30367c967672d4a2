// open_stream_chunk (see chunk_open.hpp).

#include "fenra/federation/sealed_read/chunk_open.hpp"

#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/sealed_read/stream_keys.hpp"

namespace fenra::federation::sealed_read {

namespace {

std::string hex(const BlobHash& sha256) { return base::hex_encode(sha256); }

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& key) {
  crypto::secure_wipe(key.data(), key.size());
}

// The key found for a chunk.
struct AtRestGrantKey {};
struct StreamKey {
  StreamEpochKey key;
  std::uint64_t epoch;
};
struct CommunityKey {
  CommunityEpochKey key;
};
using FoundKey = std::variant<AtRestGrantKey, StreamKey, CommunityKey>;

[[noreturn]] void refuse_missing_key(const ChunkOpen& open, KeyGrantNeed need) {
  if (open.in_authorized_dag) {
    throw BlobError::chunk_key_not_yet_granted(open.asked_sha, std::string(open.viewer_key_id),
                                               open.chunk_sha, std::move(need), open.seq);
  }
  throw BlobError::not_granted(std::string(open.viewer_key_id), open.asked_sha);
}

StreamKey stream_key(const SealedStore& store, const ChunkOpen& open, std::uint64_t epoch,
                     ChunkReadContext& context) {
  const auto slot = std::make_pair(std::string(open.stream_id), epoch);
  if (const auto found = context.stream_keys.find(slot); found != context.stream_keys.end()) {
    return {found->second, epoch};
  }
  std::optional<StreamEpochKey> key = open_stream_dek_for_recipient(
      store.blobs, store.audience, open.stream_id, open.viewer_key_id, epoch);
  if (!key) refuse_missing_key(open, key_grant_need::Stream{std::string(open.stream_id), epoch});
  context.stream_keys.emplace(slot, *key);
  StreamKey out{*key, epoch};
  wipe(*key);
  return out;
}

CommunityKey community_key(const SealedStore& store, const ChunkOpen& open,
                           const BlobEpochBinding& binding, ChunkReadContext& context) {
  const auto triple = std::make_tuple(binding.community_key_id, binding.minter_key_id,
                                      binding.epoch);
  if (const auto found = context.community_keys.find(triple);
      found != context.community_keys.end()) {
    return {found->second};
  }
  CommunityEpochKey key{};
  try {
    key = store.cascade.open_community_dek_for_member(binding.community_key_id,
                                                      binding.minter_key_id, binding.epoch,
                                                      open.viewer_key_id);
  } catch (const BlobError& error) {
    // A missing wrap is reported without a blob; this read names the chunk it opens.
    if (error.kind() == BlobError::Kind::NotGranted) {
      throw BlobError::not_granted(std::string(open.viewer_key_id), open.chunk_sha);
    }
    throw;
  }
  context.community_keys.emplace(triple, key);
  CommunityKey out{key};
  wipe(key);
  return out;
}

}  // namespace

ChunkReadContext::~ChunkReadContext() {
  for (auto& [slot, key] : stream_keys) wipe(key);
  for (auto& [slot, key] : community_keys) wipe(key);
}

BlobBytes open_stream_chunk(const SealedStore& store, const ChunkOpen& open,
                            ChunkReadContext& context) {
  const std::optional<BlobHead> head = store.blobs.blob_head(open.chunk_sha);
  if (!head) throw store.cascade.absent_blob_verdict(open.chunk_sha, open.viewer_key_id);
  if (head->crypto_tier != open.tier) {
    throw BlobError::backend("stream chunk " + hex(open.chunk_sha) + " is recorded at tier " +
                             std::string(crypto_tier_name(head->crypto_tier)) +
                             " but was asked for at " +
                             std::string(crypto_tier_name(open.tier)));
  }
  if (head->crypto_tier == CryptoTier::Plaintext) {
    throw BlobError::backend("stream chunk " + hex(open.chunk_sha) +
                             " is plaintext; nothing to open");
  }

  FoundKey found;
  if (head->crypto_tier == CryptoTier::CommunityDek) {
    const std::optional<BlobEpochBinding> binding =
        store.blobs.community_dek_blob_epoch(open.chunk_sha);
    const BlobEpochBinding& bound = at_rest::community_chunk_binding(open.chunk_sha, binding);
    const auto triple = std::make_tuple(bound.community_key_id, bound.minter_key_id, bound.epoch);
    if (!context.verified_memberships.contains(triple)) {
      // A member grant is the viewer's standing in the community epoch; without one the viewer
      // is a stranger, also for a chunk of a DAG.
      if (!store.blobs.community_dek_has_member_grant(bound.community_key_id,
                                                      bound.minter_key_id,
                                                      static_cast<std::int64_t>(bound.epoch),
                                                      open.viewer_key_id)) {
        throw BlobError::not_granted(std::string(open.viewer_key_id), open.asked_sha);
      }
      context.verified_memberships.insert(triple);
    }
    found = community_key(store, open, bound, context);
  } else {
    const ChunkKeySource& source = open.key_source;
    bool by_stream = source.kind == ChunkKeySource::Kind::StreamEpoch;
    if (!by_stream) {
      if (store.blobs.get_at_rest_grant(open.chunk_sha, open.viewer_key_id)) {
        found = AtRestGrantKey{};
      } else if (source.kind == ChunkKeySource::Kind::ViewerGrant) {
        refuse_missing_key(open, key_grant_need::Content{hex(open.chunk_sha)});
      } else {
        by_stream = true;
      }
    }
    if (by_stream) found = stream_key(store, open, source.epoch, context);
  }

  std::optional<BlobBody> body = store.blobs.get_blob(open.chunk_sha);
  const auto* bytes = body ? std::get_if<blob_body::Inline>(&*body) : nullptr;
  if (bytes == nullptr) {
    throw BlobError::backend("stream chunk " + hex(open.chunk_sha) + " is not an inline row");
  }
  check_blob_sha256(open.chunk_sha, bytes->bytes);
  const AtRestEnvelope envelope =
      at_rest::sealed_chunk_envelope(open.chunk_sha, head->crypto_tier, bytes->bytes);

  if (std::holds_alternative<AtRestGrantKey>(found)) {
    return store.cascade.open_at_rest_envelope(open.chunk_sha, open.viewer_key_id, envelope,
                                               open.chunk_aad);
  }
  if (auto* stream = std::get_if<StreamKey>(&found)) {
    at_rest::OpenedStreamChunk opened = at_rest::check_stream_nonce(
        stream->key, open.stream_id, stream->epoch, open.chunk_sha, envelope, open.chunk_aad);
    wipe(stream->key);
    context.positions.push_back(
        {open.seq, stream->epoch, opened.slot.counter, opened.slot.last});
    return std::move(opened.plaintext);
  }
  auto& community = std::get<CommunityKey>(found);
  try {
    BlobBytes plaintext = at_rest::aes_gcm_open(community.key, open.chunk_aad, envelope);
    wipe(community.key);
    return plaintext;
  } catch (const at_rest::AtRestCryptoError& error) {
    wipe(community.key);
    if (error.kind() == at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
      throw BlobError::seal_did_not_open(open.chunk_sha);
    }
    throw BlobError::backend(std::string("community DEK cascade crypto: ") + error.what());
  }
}

}  // namespace fenra::federation::sealed_read
