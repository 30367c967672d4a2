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

// Turns one sealed chunk of a stream into plaintext for one viewer. prepare_stream_chunk settles
// the tier, the viewer's standing and the key, and returns a PreparedChunk; open_chunk_envelope or
// open_chunk_envelope_into then decrypts an envelope with it. open_stream_chunk runs the whole
// path for a single chunk, checking the stored bytes against their hash in between.
// ChunkReadContext is shared by the chunks of a read: it caches keys and verified memberships, and
// collects the positions of opened stream chunks.
std::string hex(const BlobHash& sha256) { return base::hex_encode(sha256); }

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& key) {
  crypto::secure_wipe(key.data(), key.size());
}

// Picks the refusal for a viewer without a key. Inside an authorized DAG the error carries the
// chunk, its seq and the grant that is needed; otherwise it is a plain not-granted that names only
// the blob asked for, and need is dropped.
[[noreturn]] void refuse_missing_key(const ChunkOpen& open, KeyGrantNeed need) {
  if (open.in_authorized_dag) {
    throw BlobError::chunk_key_not_yet_granted(open.asked_sha, std::string(open.viewer_key_id),
                                               open.chunk_sha, std::move(need), open.seq);
  }
  throw BlobError::not_granted(std::string(open.viewer_key_id), open.asked_sha);
}

// Fills out with the stream's epoch key, from the context if an earlier chunk of the same stream
// and epoch fetched it. The cache slot does not include the viewer, so one context must serve one
// viewer only.
void stream_key(const SealedStore& store, const ChunkOpen& open, std::uint64_t epoch,
                ChunkReadContext& context, PreparedChunk& out) {
  out.kind = PreparedChunk::Kind::Stream;
  out.epoch = epoch;
  const auto slot = std::make_pair(std::string(open.stream_id), epoch);
  if (const auto found = context.stream_keys.find(slot); found != context.stream_keys.end()) {
    out.key = found->second;
    return;
  }
  std::optional<StreamEpochKey> key = open_stream_dek_for_recipient(
      store.blobs, store.audience, open.stream_id, open.viewer_key_id, epoch);
  if (!key) refuse_missing_key(open, key_grant_need::Stream{std::string(open.stream_id), epoch});
  context.stream_keys.emplace(slot, *key);
  out.key = *key;
  // The cache and out hold their own copies by now, so the local one is wiped last; wiping it any
  // earlier would hand out a cleared key.
  wipe(*key);
}

// Fills out with the community epoch key, cached per community key, minter and epoch. A cache hit
// returns before the cascade is asked, so the caller must have settled the viewer's membership
// first, as prepare_stream_chunk does.
void community_key(const SealedStore& store, const ChunkOpen& open,
                   const BlobEpochBinding& binding, ChunkReadContext& context,
                   PreparedChunk& out) {
  out.kind = PreparedChunk::Kind::Community;
  const auto triple = std::make_tuple(binding.community_key_id, binding.minter_key_id,
                                      binding.epoch);
  if (const auto found = context.community_keys.find(triple);
      found != context.community_keys.end()) {
    out.key = found->second;
    return;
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
  out.key = key;
  wipe(key);
}

}  // namespace

// Cached keys live as long as the context, so their bytes are cleared here rather than left behind
// in freed memory.
ChunkReadContext::~ChunkReadContext() {
  for (auto& [slot, key] : stream_keys) wipe(key);
  for (auto& [slot, key] : community_keys) wipe(key);
}

// Moving a key array copies its bytes, so the source has to be wiped explicitly to leave the key
// in one place.
PreparedChunk::PreparedChunk(PreparedChunk&& other) noexcept
    : kind(other.kind), tier(other.tier), key(other.key), epoch(other.epoch) {
  wipe(other.key);
}

PreparedChunk& PreparedChunk::operator=(PreparedChunk&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    kind = other.kind;
    tier = other.tier;
    key = other.key;
    epoch = other.epoch;
    wipe(other.key);
  }
  return *this;
}

PreparedChunk::~PreparedChunk() { wipe(key); }

// Decides how the chunk will be opened, without reading its body. A head the caller has already
// read saves the lookup; an absent blob gets its error from the cascade. Throws unless the
// recorded tier equals the tier asked for and is a sealed one.
PreparedChunk prepare_stream_chunk(const SealedStore& store, const ChunkOpen& open,
                                   ChunkReadContext& context) {
  const std::optional<BlobHead> head =
      open.read_head ? std::optional<BlobHead>(*open.read_head)
                           : store.blobs.blob_head(open.chunk_sha);
  if (!head) throw store.cascade.absent_blob_verdict(open.chunk_sha, open.viewer_key_id);
  if (head->crypto_tier != open.tier) {
    throw BlobError::backend("stream chunk " + hex(open.chunk_sha) + " is recorded at tier " +
                             std::string(crypto_tier_name(head->crypto_tier)) +
                             " but was asked for at " +
                             std::string(crypto_tier_name(open.tier)));
  }
  // The tiers are equal at this point, so this is reached only when the caller itself asked for
  // plaintext.
  if (head->crypto_tier == CryptoTier::Plaintext) {
    throw BlobError::backend("stream chunk " + hex(open.chunk_sha) +
                             " is plaintext; nothing to open");
  }

  PreparedChunk prepared;
  prepared.tier = head->crypto_tier;
  if (head->crypto_tier == CryptoTier::CommunityDek) {
    const std::optional<BlobEpochBinding> binding =
        store.blobs.community_dek_blob_epoch(open.chunk_sha);
    const BlobEpochBinding& bound = at_rest::community_chunk_binding(open.chunk_sha, binding);
    const auto triple = std::make_tuple(bound.community_key_id, bound.minter_key_id, bound.epoch);
    // A membership the caller has already settled is recorded too, so later chunks under the same
    // triple skip the grant lookup. A refused viewer is never recorded, because the throw comes
    // before the insert.
    if (open.member_authorized) {
      context.verified_memberships.insert(triple);
    } else if (!context.verified_memberships.contains(triple)) {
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
    community_key(store, open, bound, context, prepared);
  } else {
    // A StreamEpoch source goes straight to the stream key. Any other source tries the viewer's
    // at-rest grant on this chunk first; if there is none, ViewerGrant refuses and the remaining
    // case falls back to the stream key of source.epoch.
    const ChunkKeySource& source = open.key_source;
    bool by_stream = source.kind == ChunkKeySource::Kind::StreamEpoch;
    if (!by_stream) {
      if (store.blobs.get_at_rest_grant(open.chunk_sha, open.viewer_key_id)) {
        prepared.kind = PreparedChunk::Kind::AtRestGrant;
      } else if (source.kind == ChunkKeySource::Kind::ViewerGrant) {
        refuse_missing_key(open, key_grant_need::Content{hex(open.chunk_sha)});
      } else {
        by_stream = true;
      }
    }
    if (by_stream) stream_key(store, open, source.epoch, context, prepared);
  }
  return prepared;
}

// A missing body and a body that is not inline both become an empty optional, which the other
// overload refuses. The view refers to the caller's body, which must outlive it.
ByteView inline_chunk_body(const ChunkOpen& open, const std::optional<BlobBody>& body) {
  const auto* bytes = body ? std::get_if<blob_body::Inline>(&*body) : nullptr;
  return inline_chunk_body(open, bytes ? std::optional<ByteView>(bytes->bytes) : std::nullopt);
}

ByteView inline_chunk_body(const ChunkOpen& open, const std::optional<ByteView>& inline_bytes) {
  if (!inline_bytes) {
    throw BlobError::backend("stream chunk " + hex(open.chunk_sha) + " is not an inline row");
  }
  return *inline_bytes;
}

void check_chunk_address(const ChunkOpen& open, ByteView bytes) {
  check_blob_sha256(open.chunk_sha, bytes);
}

// The hash covers the sealed bytes as stored, so this check needs no key and comes before
// decryption.
ByteView checked_chunk_body(const ChunkOpen& open, const std::optional<BlobBody>& body) {
  const ByteView bytes = inline_chunk_body(open, body);
  check_chunk_address(open, bytes);
  return bytes;
}

namespace {

// Translates a crypto error into a BlobError: a seal that did not open names the chunk, and every
// other kind becomes a backend error with the original text.
[[noreturn]] void refuse_community_open(const ChunkOpen& open,
                                        const at_rest::AtRestCryptoError& error) {
  if (error.kind() == at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
    throw BlobError::seal_did_not_open(open.chunk_sha);
  }
  throw BlobError::backend(std::string("community DEK cascade crypto: ") + error.what());
}

AtRestEnvelope owned(const at_rest::AtRestEnvelopeView& envelope) {
  AtRestEnvelope copy;
  copy.nonce = envelope.nonce;
  copy.ciphertext.assign(envelope.ciphertext.begin(), envelope.ciphertext.end());
  return copy;
}

}  // namespace

// Opens the envelope in the way prepared.kind selects. position is set only for a stream chunk,
// and only after its open succeeded; the other kinds leave it as it was.
BlobBytes open_chunk_envelope(const SealedStore& store, const ChunkOpen& open,
                              const PreparedChunk& prepared,
                              const at_rest::AtRestEnvelopeView& envelope,
                              std::optional<OpenedStreamPosition>& position) {
  switch (prepared.kind) {
    case PreparedChunk::Kind::AtRestGrant:
      // The cascade finds the key for this grant itself; prepared.key was never filled for this
      // kind.
      return store.cascade.open_at_rest_envelope(open.chunk_sha, open.viewer_key_id,
                                                 owned(envelope), open.chunk_aad);
    case PreparedChunk::Kind::Stream: {
      at_rest::OpenedStreamChunk opened =
          at_rest::check_stream_nonce(prepared.key, open.stream_id, prepared.epoch,
                                      open.chunk_sha, owned(envelope), open.chunk_aad);
      position = OpenedStreamPosition{open.seq, prepared.epoch, opened.slot.counter,
                                      opened.slot.last};
      // A member of a local is not moved implicitly on return, so without std::move the plaintext
      // would be copied.
      return std::move(opened.plaintext);
    }
    case PreparedChunk::Kind::Community:
      break;
  }
  const std::optional<std::size_t> size = at_rest::opened_size(envelope);
  BlobBytes plaintext(size.value_or(0));
  try {
    if (!size) {
      // Shorter than the tag: the open's own refusal, as the owned form reports it.
      return at_rest::aes_gcm_open(prepared.key, open.chunk_aad, owned(envelope));
    }
    at_rest::aes_gcm_open_into(prepared.key, open.chunk_aad, envelope, plaintext);
    return plaintext;
  } catch (const at_rest::AtRestCryptoError& error) {
    refuse_community_open(open, error);
  }
}

// Decrypts straight into the caller's buffer. False means nothing was attempted and the caller
// must open the chunk another way; a failed decryption throws instead.
bool open_chunk_envelope_into(const ChunkOpen& open, const PreparedChunk& prepared,
                              const at_rest::AtRestEnvelopeView& envelope,
                              std::span<std::uint8_t> out) {
  if (prepared.kind != PreparedChunk::Kind::Community) return false;
  // An envelope too short to have a size compares unequal to every length, even 0, so it also
  // returns false.
  if (at_rest::opened_size(envelope) != out.size()) return false;
  try {
    at_rest::aes_gcm_open_into(prepared.key, open.chunk_aad, envelope, out);
  } catch (const at_rest::AtRestCryptoError& error) {
    refuse_community_open(open, error);
  }
  return true;
}

// Keys are settled before the body is fetched, so a refused viewer costs no body read. body stays
// a local because bytes and envelope are views that depend on it.
BlobBytes open_stream_chunk(const SealedStore& store, const ChunkOpen& open,
                            ChunkReadContext& context) {
  const PreparedChunk prepared = prepare_stream_chunk(store, open, context);
  const std::optional<BlobBody> body = store.blobs.get_blob(open.chunk_sha);
  const ByteView bytes = checked_chunk_body(open, body);
  const at_rest::AtRestEnvelopeView envelope =
      at_rest::sealed_chunk_envelope_view(open.chunk_sha, prepared.tier, bytes);
  std::optional<OpenedStreamPosition> position;
  BlobBytes plaintext = open_chunk_envelope(store, open, prepared, envelope, position);
  if (position) context.positions.push_back(*position);
  return plaintext;
}

}  // namespace fenra::federation::sealed_read
