/*
 * Seals a stream: lists its stored chunks, checks that the caller may seal them, stores a manifest
 * over them and hands out what readers need to open it. seal_stream_scoped does the checks and
 * builds the canonical manifest text, then one of three functions finishes by tier. Both sealed
 * tiers may split the manifest into child pages under a root. The plaintext and community tiers
 * announce the stored root with an attested claim, while the self and family tier retains and
 * grants keys. Ending open key epochs adds chunks before the manifest exists, so the chunks are
 * then listed and checked again.
 */
#include "fenra/federation/blob/stream_seal.hpp"

#include <array>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/content_master.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/epoch_terminators.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/community_dek/minting.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation::chunk_dag_cascade::seal";
constexpr std::string_view kInvariant = " (BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)";
constexpr std::string_view kChunkInvariant = " (BLOB_ENCRYPTION_AT_REST.md \u00a712.3, I32)";

using ByteSpan = std::span<const std::uint8_t>;

// A view only: text must outlive it. A string returned by a call works as long as the view is used
// within the same full expression.
ByteSpan text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<at_rest::ByteView> caller_aad(const StreamSealRequest& request) {
  if (!request.aad) return std::nullopt;
  return at_rest::ByteView(*request.aad);
}

BlobError requires_owner(std::string_view cohort_scope) {
  return BlobError::invalid_argument(
      "cohort_scope " + quoted_debug(cohort_scope) +
      " requires the owner (self) or family key id in the community_key_id argument");
}

// The at-rest envelope of `plaintext` under `key`; a seal failure is backend carrying its text.
BlobBytes seal_text(at_rest::DekView key, const std::optional<at_rest::ByteView>& aad,
                    ByteSpan plaintext) {
  try {
    return at_rest::encode_at_rest_envelope(at_rest::aes_gcm_seal(key, aad, plaintext));
  } catch (const at_rest::AtRestCryptoError& error) {
    throw BlobError::backend(error.what());
  }
}

// Fills what the tiers have in common. sha256, body and size_bytes are left for the caller, and so
// are children and binding where the tier has them.
StreamSealWrite base_write(const StreamSealRequest& request, CryptoTier tier,
                           std::uint64_t chunk_count) {
  StreamSealWrite write;
  write.chunk_count = chunk_count;
  write.stream_id = request.stream_id;
  write.cohort_scope = request.cohort_scope;
  write.media_type = request.media_type;
  write.tier = tier;
  return write;
}

// Must run after seal_stream_with_scope, since the claim repeats the stored root's hash, body and
// tier. If it throws, the sealed stream stays stored without this claim.
void announce(const BlobStorage& store, const records::LocalSigner& signer,
              const StreamSealWrite& write, const std::string& writer, const base::Instant& now) {
  AttestedBlobWrite claim;
  claim.sha256 = write.sha256;
  claim.body = blob_body::Inline{write.body};
  claim.author_key_id = writer;
  claim.cohort_scope = write.cohort_scope;
  claim.attestation_id = random_claim_id();
  claim.media_type = write.media_type;
  claim.now = now;
  claim.tier = write.tier;
  put_blob_attested(store, signer, claim);
}

// total_size comes from the manifest and not from write.size_bytes, which in the sealed tiers is
// the envelope's length. Epoch, report and axes are left for the tiers that have them.
ScopedSealOutcome outcome_of(const StreamSealWrite& write, const ChunkManifest& manifest) {
  ScopedSealOutcome outcome;
  outcome.manifest_sha256 = write.sha256;
  outcome.tier = write.tier;
  outcome.chunk_count = write.chunk_count;
  outcome.total_size = manifest.total_size;
  return outcome;
}

// The sealed children and paged root of a community DAG: every child under the epoch's one key.
struct CommunityPages {
  std::string root_text;
  std::vector<StreamSealChild> children;
};

// Seals each planned page and lists it in a root by the hash of its envelope, so a child has to be
// sealed before the root can name it. The hashes depend on the key, so a retry under another epoch
// has to redo the whole set.
CommunityPages seal_community_children(const std::vector<ChunkManifest>& planned,
                                       const StreamSealRequest& request, at_rest::DekView key) {
  CommunityPages pages;
  ManifestRoot root;
  root.stream_id = request.stream_id;
  root.chunk_tier = CryptoTier::CommunityDek;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const ChunkManifest& child = planned[i];
    // The page index goes into the associated data, so pages sealed under the one shared key
    // cannot change places without failing to open.
    const BlobBytes aad = at_rest::manifest_child_aad(caller_aad(request), request.stream_id, i);
    BlobBytes envelope =
        seal_text(key, at_rest::ByteView(aad), text_bytes(manifest_canonical_json(child)));
    // front and back are dereferenced below for the seq range, so an empty page, or one without
    // positions at its ends, must stop here.
    if (child.chunks.empty() || !child.chunks.front().seq || !child.chunks.back().seq) {
      throw BlobError::backend("seal_stream_scoped: a planned child lists no positioned chunk");
    }
    const BlobHash sha = crypto::sha256(envelope);
    root.children.push_back(ManifestChild{sha, child.chunks.size(), *child.chunks.front().seq,
                                          *child.chunks.back().seq, child.total_size});
    // The root's size is the sum of its pages: children of 300 and 200 bytes give 500.
    root.total_size += child.total_size;
    pages.children.push_back(StreamSealChild{std::move(envelope), i, sha});
  }
  check_manifest_root(root);
  pages.root_text = root_canonical_json(root);
  return pages;
}

ScopedSealOutcome seal_plaintext(const BlobStorage& store, const records::LocalSigner& signer,
                                 const StreamSealRequest& request, const ChunkManifest& manifest,
                                 const std::string& text, std::uint64_t chunk_count,
                                 const std::string& writer, const base::Instant& now) {
  StreamSealWrite write = base_write(request, CryptoTier::Plaintext, chunk_count);
  write.sha256 = crypto::sha256(text_bytes(text));
  at_rest::refuse_plaintext_seal(write.sha256, caller_aad(request));
  write.body.assign(text.begin(), text.end());
  // Here the size is the stream's, not the manifest text's; the sealed tiers record the length of
  // the envelope instead.
  write.size_bytes = manifest.total_size;
  store.seal_stream_with_scope(write);
  // The row exists now: the attested write only adds this node's claim on it.
  announce(store, signer, write, writer, now);
  return outcome_of(write, manifest);
}

ScopedSealOutcome seal_community(const BlobStorage& store, const FederationDirectory& directory,
                                 const records::LocalSigner& signer,
                                 const StreamSealRequest& request, const ChunkManifest& manifest,
                                 const std::string& text, std::uint64_t chunk_count,
                                 const std::string& writer, const base::Instant& now) {
  if (!request.community_key_id) throw BlobError::invalid_argument("community_key_id required");
  const std::string& community = *request.community_key_id;
  // The page split depends on the manifest and the inline cap, not on the key, so it is worked out
  // once for all attempts. No plan means the manifest stays whole and its text is the root.
  const std::optional<std::vector<ChunkManifest>> plan =
      plan_manifest_children(manifest, store.inline_bytes_cap());
  std::uint64_t sealed_under = 0;
  // Each attempt reads the epoch, seals everything afresh under its key and offers it to the store
  // with a binding to that epoch. Pages from a lost attempt cannot be reused, because their key is
  // no longer the current one.
  for (int attempt = 0; attempt < COMMUNITY_SEAL_ATTEMPTS; ++attempt) {
    const std::uint64_t current = store.community_dek_current_epoch(community, writer);
    community_dek::EpochDekOutcome keyed =
        community_dek::ensure_epoch_dek(store, directory, community, writer, current);
    sealed_under = keyed.epoch;
    StreamSealWrite write = base_write(request, CryptoTier::CommunityDek, chunk_count);
    std::string root_text = text;
    if (plan) {
      CommunityPages pages = seal_community_children(*plan, request, keyed.dek.bytes());
      root_text = std::move(pages.root_text);
      write.children = std::move(pages.children);
    }
    write.body = seal_text(keyed.dek.bytes(), caller_aad(request), text_bytes(root_text));
    write.sha256 = crypto::sha256(write.body);
    write.size_bytes = write.body.size();
    write.binding = BlobEpochBinding{community, writer, keyed.epoch};
    try {
      store.seal_stream_with_scope(write);
    } catch (const BlobError& error) {
      if (error.kind() != BlobError::Kind::EpochNotCurrent) throw;
      // A rotation committed between the epoch read and the write; nothing was stored.
      base::log::debug(kLogTarget, "stream seal: epoch moved under the write; re-sealing",
                       {{"community", community},
                        {"epoch", keyed.epoch},
                        {"stream", request.stream_id}});
      continue;
    }
    // Reached only once the store has accepted the epoch. It stands outside the try, so an error
    // from the claim cannot be mistaken for a rotation and start a second seal.
    announce(store, signer, write, writer, now);
    ScopedSealOutcome outcome = outcome_of(write, manifest);
    outcome.epoch = keyed.epoch;
    outcome.report = at_rest::report_of(std::move(keyed.report));
    if (keyed.emission_due) {
      outcome.axes.emplace_back(key_grants::key_grant_axis::Epoch{community, writer, keyed.epoch});
    }
    return outcome;
  }
  throw BlobError::epoch_not_current(community, sealed_under);
}

// Seals the root under a fresh random key and, when split, each page under a key of its own. After
// the store has the DAG, those keys are kept for this node, wrapped to the roster's devices and
// reported as axes. A stream without epoch keys has its chunk keys added, and one with them gets
// missing epoch grants filled in.
ScopedSealOutcome seal_invisible(const BlobStorage& store, const FederationDirectory& directory,
                                 const StreamSealRequest& request, const ChunkManifest& manifest,
                                 const std::string& text, const std::vector<StreamChunk>& chunks,
                                 const std::vector<StreamKeyRow>& key_rows, bool stream_keyed) {
  if (!request.community_key_id) throw requires_owner(request.cohort_scope);
  const std::string& group = *request.community_key_id;
  std::array<std::uint8_t, 32> raw{};
  try {
    crypto::fill_random(raw);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("random: ") + error.what());
  }
  const at_rest::Dek root_key{std::span<const std::uint8_t, 32>(raw)};
  crypto::secure_wipe(raw.data(), raw.size());

  StreamSealWrite write = base_write(request, CryptoTier::InvisibleEncrypted, chunks.size());
  std::vector<ChildKey> child_keys;
  std::string root_text = text;
  if (const std::optional<std::vector<ChunkManifest>> plan =
          plan_manifest_children(manifest, store.inline_bytes_cap())) {
    SealedManifestChildren sealed = seal_manifest_children(
        *plan, request.stream_id, CryptoTier::InvisibleEncrypted, caller_aad(request));
    root_text = std::move(sealed.root_text);
    for (SealedManifestChild& child : sealed.children) {
      write.children.push_back(StreamSealChild{std::move(child.envelope), child.index, child.sha256});
    }
    child_keys = std::move(sealed.keys);
  }
  // Without a plan this is the whole manifest, with one it is just the list of pages; both are
  // sealed with the caller's associated data alone.
  write.body = seal_text(root_key.bytes(), caller_aad(request), text_bytes(root_text));
  write.sha256 = crypto::sha256(write.body);
  write.size_bytes = write.body.size();

  // Keys leave only after the DAG is stored; a failure from here on leaves it stored.
  std::vector<at_rest::BlobDek> keys;
  // keys pairs the hash of a stored blob with the key that opens it. For 3 chunks split over 2
  // pages it ends with 3 entries in a stream-keyed stream, and with 6 when each chunk has its own
  // key.
  keys.push_back(at_rest::BlobDek{write.sha256, root_key});
  for (ChildKey& child : child_keys) {
    keys.push_back(at_rest::BlobDek{child.sha256, at_rest::Dek{std::span<const std::uint8_t, 32>(child.key)}});
    crypto::secure_wipe(child.key.data(), child.key.size());
  }
  store.seal_stream_with_scope(write);

  store.load_or_init_content_master();
  // A chunk with its own key must have a self-retention wrap from its append; it is opened here so
  // the key can be wrapped for the present roster, which may include devices that joined since.
  if (!stream_keyed) {
    const ContentMasterKey master = store.resolve_content_master_key();
    for (const StreamChunk& chunk : chunks) {
      const std::optional<WrappedDek> wrap =
          store.get_at_rest_grant(chunk.chunk_sha, at_rest::kSelfRetentionRecipient);
      if (!wrap) {
        throw BlobError::backend("seal_stream_scoped: chunk " + std::to_string(chunk.seq) +
                                 " of stream " + request.stream_id +
                                 " has no persist self-retention row (corrupt cascade state)");
      }
      try {
        keys.push_back(at_rest::BlobDek{
            chunk.chunk_sha, at_rest::unwrap_self_wrapped_dek(master, wrap->wrapped_dek)});
      } catch (const base::Error& error) {
        throw BlobError::backend(error.what());
      }
    }
  }
  // This node's own wraps come first, so if the roster lookup or the wrapping to others fails, the
  // keys have already been retained here.
  at_rest::retain_deks_for_self(store, keys, request.cohort_scope);
  const at_rest::WrapRecipientPartition roster =
      at_rest::encrypt_and_cascade(directory, request.cohort_scope, group);
  const std::vector<BlobHash> granted =
      at_rest::wrap_deks_to_recipients(store, keys, request.cohort_scope, roster.wrap_targets);

  ScopedSealOutcome outcome = outcome_of(write, manifest);
  outcome.report = roster.report;
  // The root's axis is added whether or not granted lists it, and the loop then skips the root so
  // that it is not named twice.
  outcome.axes.emplace_back(key_grants::key_grant_axis::Content{
      base::hex_encode(write.sha256), request.cohort_scope, group});
  for (const BlobHash& blob : granted) {
    if (blob == write.sha256) continue;
    outcome.axes.emplace_back(key_grants::key_grant_axis::Content{base::hex_encode(blob),
                                                                  request.cohort_scope, group});
  }
  if (!stream_keyed) return outcome;

  std::vector<StreamKeyRecipient> recipients;
  for (const at_rest::WrapTarget& device : roster.wrap_targets) {
    recipients.push_back({device.occurrence_key_id, device.x25519_base64, device.ml_kem_768_base64});
  }
  for (const StreamKeyRow& row : key_rows) {
    // Who already holds the key is asked for each row, because devices may have joined between
    // epochs.
    std::set<std::string> held;
    for (const StreamDekGrant& grant : store.stream_dek_grants(
             request.stream_id, static_cast<std::int64_t>(row.epoch), row.owner_key_id)) {
      held.insert(grant.recipient_key_id);
    }
    // Stays true for an empty recipient list, so such a row is skipped. The skip also avoids
    // opening the epoch key when there is nobody to give it to.
    bool everyone = true;
    for (const StreamKeyRecipient& recipient : recipients) {
      if (!held.contains(recipient.key_id)) everyone = false;
    }
    if (everyone) continue;
    const at_rest::Dek key = resolve_epoch_key(store, row);
    if (grant_epoch_key(store, row, key.bytes(), recipients, held) > 0) {
      outcome.axes.emplace_back(key_grants::key_grant_axis::Stream{
          request.stream_id, row.epoch, request.cohort_scope, group});
    }
  }
  return outcome;
}

}  // namespace

// Guards a seal against the stream's own record, in order: the row must exist, cohort and
// community must match, then the writer must be the owner. A missing row is a backend error, since
// chunks were found; the others are the caller's mistakes and give invalid_argument.
void check_stream_ownership(const std::optional<StreamRow>& row, std::string_view operation,
                            std::string_view stream_id, std::string_view cohort_scope,
                            const std::optional<std::string>& community_key_id,
                            std::string_view writer_key_id) {
  const std::string head = std::string(operation) + ": stream " + std::string(stream_id);
  if (!row) {
    throw BlobError::backend(head +
                             " has chunk rows but no federation_streams row \u2014 corruption "
                             "(V143 writes it with the first chunk and backfills the rest)");
  }
  // Optional values compare as wholes: two absent communities match, an absent and a present one
  // do not.
  if (row->cohort_scope != cohort_scope || row->community_key_id != community_key_id) {
    throw BlobError::invalid_argument(
        head + " belongs to cohort " + quoted_debug(row->cohort_scope) + ", community " +
        optional_debug(row->community_key_id) + "; this call names cohort " +
        quoted_debug(cohort_scope) + ", community " + optional_debug(community_key_id) +
        std::string(kInvariant));
  }
  // A row with no recorded owner passes for any writer whose cohort and community matched.
  if (!row->owner_key_id || *row->owner_key_id == writer_key_id) return;
  throw BlobError::invalid_argument(
      head + " belongs to another writer (cohort " + quoted_debug(row->cohort_scope) +
      ", community " + optional_debug(row->community_key_id) +
      "); a seal by a different key is refused" + std::string(kInvariant));
}

// Every chunk must share the DAG's tier and cohort, because a single manifest and a single way of
// handing out keys cover them all. It throws at the first chunk that differs and writes nothing to
// the store.
void check_dag_chunk_rows(const BlobStorage& store, const std::vector<StreamChunk>& rows,
                          CryptoTier tier, std::string_view cohort_scope,
                          const std::optional<std::string>& community_key_id) {
  for (const StreamChunk& row : rows) {
    const std::string seq = "seal_stream_scoped: chunk seq " + std::to_string(row.seq);
    if (row.crypto_tier != tier) {
      throw BlobError::invalid_argument(
          seq + " (" + base::hex_encode(row.chunk_sha) + ") is recorded at tier " +
          std::string(crypto_tier_label(row.crypto_tier)) + ", but this DAG resolves to " +
          std::string(crypto_tier_label(tier)) +
          "; a DAG whose chunks are not all at its tier is refused" + std::string(kChunkInvariant));
    }
    if (row.cohort_scope != cohort_scope) {
      throw BlobError::invalid_argument(seq + " is recorded under cohort " +
                                        quoted_debug(row.cohort_scope) +
                                        ", but this DAG is being sealed under " +
                                        quoted_debug(cohort_scope) + std::string(kChunkInvariant));
    }
    // Only community chunks have an epoch binding to check. Their epochs are not compared, so
    // chunks from before and after a rotation may share a DAG; the community has to be the same.
    if (tier != CryptoTier::CommunityDek) continue;
    const std::optional<BlobEpochBinding> binding = store.community_dek_blob_epoch(row.chunk_sha);
    if (!binding) {
      throw BlobError::backend(seq +
                               " is recorded at community_dek but carries no epoch binding "
                               "\u2014 corruption");
    }
    const std::string expected = community_key_id.value_or("");
    if (binding->community_key_id != expected) {
      throw BlobError::invalid_argument(seq + " is bound to community " +
                                        quoted_debug(binding->community_key_id) + ", not " +
                                        quoted_debug(expected) + std::string(kChunkInvariant));
    }
  }
}

ScopedSealOutcome seal_stream_scoped(const BlobStorage& store,
                                     const FederationDirectory& directory,
                                     const records::LocalSigner& signer,
                                     const StreamSealRequest& request) {
  const CryptoTier tier =
      at_rest::resolve_write_tier(directory, request.cohort_scope, request.community_key_id);
  StreamChunks listed = store.stream_chunks(request.stream_id);
  if (listed.chunks.empty()) {
    throw BlobError::invalid_argument("stream " + request.stream_id + " has no chunks");
  }
  std::string writer;
  try {
    writer = records::format_key_id(signer.key_id(), std::span(signer.public_key()));
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("seal_stream_scoped: signer key id: ") + error.what());
  }
  check_stream_ownership(listed.stream, kStreamSealOperation, request.stream_id,
                         request.cohort_scope, request.community_key_id, writer);
  check_dag_chunk_rows(store, listed.chunks, tier, request.cohort_scope, request.community_key_id);

  // Key mode: only a self or family stream with stream key rows is stream-keyed.
  std::vector<StreamKeyRow> key_rows;
  // Stays empty for the other tiers, which makes stream_keyed false for them without asking the
  // store.
  if (tier == CryptoTier::InvisibleEncrypted) key_rows = store.stream_dek_list(request.stream_id);
  const bool stream_keyed = !key_rows.empty();
  if (stream_keyed) {
    // Checked before terminators are written, so a call without the owner key id leaves the stream
    // as it was.
    if (!request.community_key_id) throw requires_owner(request.cohort_scope);
    std::size_t appended = 0;
    for (const StreamKeyRow& row : store.stream_dek_list(request.stream_id)) {
      if (row.terminated) continue;
      // An epoch not yet ended gets its terminator now, before the manifest is built, so that the
      // manifest can list it with the other chunks.
      append_epoch_terminator(store, TerminatorRequest{row, request.cohort_scope, writer,
                                                       request.stream_id,
                                                       request.community_key_id, request.aad});
      ++appended;
    }
    // The earlier list lacks the new terminator chunks, and a manifest built from it would leave
    // them out. The new list is checked again, as other rows may have arrived with it. When
    // nothing was appended the first list still serves.
    if (appended > 0) {
      listed = store.stream_chunks(request.stream_id);
      check_dag_chunk_rows(store, listed.chunks, tier, request.cohort_scope,
                           request.community_key_id);
    }
    std::unordered_set<std::uint64_t> keyed_epochs;
    for (const StreamKeyRow& row : key_rows) keyed_epochs.insert(row.epoch);
    for (const StreamChunk& chunk : listed.chunks) {
      // With keyed epochs 0 and 2, a chunk at epoch 1 stops the seal: no stream key would open it,
      // and the stream-keyed path gathers no per-chunk keys.
      if (keyed_epochs.contains(chunk.epoch)) continue;
      throw BlobError::invalid_argument(
          "seal_stream_scoped: chunk seq " + std::to_string(chunk.seq) + " of stream " +
          request.stream_id + " is at epoch " + std::to_string(chunk.epoch) +
          ", which holds no stream DEK on this node \u2014 one DAG never mixes per-chunk and "
          "stream keys (FenraPersist#969)");
    }
  }

  const ChunkManifest manifest =
      build_stream_manifest(request.stream_id, listed.chunks, tier, stream_keyed);
  const std::string text = manifest_canonical_json(manifest);
  const base::Instant now = base::Instant::now();
  const std::uint64_t chunk_count = listed.chunks.size();
  switch (tier) {
    case CryptoTier::Plaintext:
      return seal_plaintext(store, signer, request, manifest, text, chunk_count, writer, now);
    case CryptoTier::CommunityDek:
      return seal_community(store, directory, signer, request, manifest, text, chunk_count,
                            writer, now);
    case CryptoTier::InvisibleEncrypted:
      break;
  }
  // This tier is given neither signer nor writer, as it makes no attested claim on the blob.
  return seal_invisible(store, directory, request, manifest, text, listed.chunks, key_rows,
                        stream_keyed);
}

}  // namespace fenra::federation::blob
