#include "fenra/federation/at_rest/tier_read.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/read_authorization.hpp"
#include "fenra/federation/at_rest/viewer_dek.hpp"
#include "fenra/federation/community_dek/entitlement.hpp"
#include "fenra/federation/community_dek/grant_open.hpp"
#include "fenra/federation/community_dek/read.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "fenra/federation/sealed_read/stream_keys.hpp"
#include "fenra/federation/sealed_read/tombstone_fold.hpp"

namespace fenra::federation::at_rest {

namespace {

// An authorized reader's open: a tag that does not verify is the caller's associated data (or a
// damaged body), never a permissions verdict.
BlobBytes open_authorized(const BlobHash& at_rest_sha256, DekView dek,
                          const std::optional<ByteView>& associated_data,
                          const AtRestEnvelope& envelope) {
  try {
    return aes_gcm_open(dek, associated_data, envelope);
  } catch (const AtRestCryptoError& error) {
    if (error.kind() == AtRestCryptoError::Kind::SealDidNotOpen) {
      throw BlobError::seal_did_not_open(at_rest_sha256);
    }
    throw at_rest_crypto_error(error);
  }
}

// open_authorized over the envelope's own memory (aes_gcm_open_in_place): the plaintext is
// written over the ciphertext where the read put it, and that span is the answer.
std::span<std::uint8_t> open_authorized_in_place(const BlobHash& at_rest_sha256, DekView dek,
                                                 const std::optional<ByteView>& associated_data,
                                                 const AtRestEnvelopeView& envelope,
                                                 std::span<std::uint8_t> in_place) {
  try {
    return aes_gcm_open_in_place(dek, associated_data, envelope, in_place);
  } catch (const AtRestCryptoError& error) {
    if (error.kind() == AtRestCryptoError::Kind::SealDidNotOpen) {
      throw BlobError::seal_did_not_open(at_rest_sha256);
    }
    throw at_rest_crypto_error(error);
  }
}

}  // namespace

void StoreViewerCascade::require_blob_dek_binding(const BlobHash& sha256, const BlobHead& head,
                                                  std::string_view viewer_key_id) const {
  at_rest::require_blob_dek_binding(viewer_key_id, store_, audience_, sha256, head.crypto_tier);
}

BlobError StoreViewerCascade::absent_blob_verdict(const BlobHash& sha256,
                                                  std::string_view viewer_key_id) const {
  return community_dek::explain_missing_community_blob(store_, directory_, sha256, viewer_key_id);
}

BlobBytes StoreViewerCascade::open_at_rest_envelope(const BlobHash& sha256,
                                                    std::string_view viewer_key_id,
                                                    const AtRestEnvelope& envelope,
                                                    const std::optional<ByteView>& aad) const {
  return open_sealed_blob_as_viewer(store_, sha256, viewer_key_id, envelope, aad);
}

std::span<std::uint8_t> StoreViewerCascade::open_at_rest_envelope_in_place(
    const BlobHash& sha256, std::string_view viewer_key_id, const AtRestEnvelopeView& envelope,
    std::span<std::uint8_t> in_place, const std::optional<ByteView>& aad,
    const std::optional<WrappedDek>& self_row,
    const std::optional<WrappedDek>& viewer_grant) const {
  // The order of unwrap_blob_dek_for_viewer: the self-retention row wins over the viewer's.
  const Dek dek = self_row ? self_retention_dek(store_, *self_row)
                           : unwrap_viewer_grant(store_, sha256, viewer_key_id, viewer_grant);
  return open_authorized_in_place(sha256, dek.bytes(), aad, envelope, in_place);
}

BlobBytes StoreViewerCascade::open_community_dek_envelope(
    const BlobHash& sha256, std::string_view viewer_key_id, const AtRestEnvelope& envelope,
    const std::optional<ByteView>& aad) const {
  return community_dek::open_with_blob_community_dek(store_, sha256, viewer_key_id, envelope, aad);
}

std::span<std::uint8_t> StoreViewerCascade::open_community_dek_envelope_in_place(
    const BlobHash& sha256, std::string_view viewer_key_id, const AtRestEnvelopeView& envelope,
    std::span<std::uint8_t> in_place, const std::optional<ByteView>& aad) const {
  return community_dek::open_with_blob_community_dek_in_place(store_, sha256, viewer_key_id,
                                                              envelope, in_place, aad);
}

sealed_read::CommunityEpochKey StoreViewerCascade::open_community_dek_for_member(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
    std::string_view member_key_id) const {
  const Dek dek = community_dek::open_community_dek_grant(store_, community_key_id, minter_key_id,
                                                          epoch, member_key_id);
  sealed_read::CommunityEpochKey key{};
  std::copy(dek.bytes().begin(), dek.bytes().end(), key.begin());
  return key;
}

BlobBytes open_sealed_blob_as_viewer(const BlobStorage& store, const BlobHash& at_rest_sha256,
                                     std::string_view viewer_key_id, const AtRestEnvelope& envelope,
                                     const std::optional<ByteView>& associated_data) {
  const Dek dek = unwrap_blob_dek_for_viewer(store, at_rest_sha256, viewer_key_id);
  return open_authorized(at_rest_sha256, dek.bytes(), associated_data, envelope);
}

namespace {

// The checks before a body is fetched: the head (none: the absent-blob verdict), authorization,
// the tombstone fold, and associated data refused at the plaintext tier. Answers the head.
BlobHead checked_head(const sealed_read::SealedStore& store, const BlobHash& at_rest_sha256,
                      std::string_view viewer_key_id,
                      const std::optional<ByteView>& associated_data) {
  const std::optional<BlobHead> head = store.blobs.blob_head(at_rest_sha256);
  if (!head) throw store.cascade.absent_blob_verdict(at_rest_sha256, viewer_key_id);
  store.cascade.require_blob_dek_binding(at_rest_sha256, *head, viewer_key_id);
  sealed_read::fold_blob_tombstones(store.directory, at_rest_sha256);
  if (head->crypto_tier == CryptoTier::Plaintext && associated_data) {
    throw BlobError::invalid_argument(
        "blob " + base::hex_encode(at_rest_sha256) +
        " is recorded at the plaintext tier; associated data has nothing to bind to \u2014 a "
        "plaintext row is not sealed");
  }
  return *head;
}

// A fetched body as get_blobs_into placed it (`form`, the bytes in `body`), opened for the
// viewer: none is blob_not_held, an external reference invalid argument, plaintext as stored,
// a sealed body opened where it lies.
std::span<std::uint8_t> open_placed_body(const sealed_read::SealedStore& store,
                                         const BlobHash& at_rest_sha256, const BlobHead& head,
                                         std::string_view viewer_key_id,
                                         const std::optional<ByteView>& associated_data,
                                         BlobStorage::PlacedBody form,
                                         std::span<std::uint8_t> body) {
  const BlobStorage& blobs = store.blobs;
  if (form == BlobStorage::PlacedBody::Absent) throw BlobError::not_held(at_rest_sha256);
  if (form == BlobStorage::PlacedBody::NotInline) {
    // Not inline is an external reference, or a plaintext chunk DAG the row became after its
    // head was read (a promotion in between): the row as it is now tells them apart.
    const std::string hex = base::hex_encode(at_rest_sha256);
    const std::optional<BlobHead> now = blobs.blob_head(at_rest_sha256);
    if (now && now->storage_kind == "chunk_dag") {
      throw BlobError::backend("blob " + hex +
                               " read back as a chunk DAG but its row head did not say so");
    }
    throw BlobError::invalid_argument(
        "blob " + hex +
        " is an External reference; persist does not dereference it \u2014 use get_blob to "
        "obtain the ref");
  }
  if (head.crypto_tier == CryptoTier::Plaintext) return body;

  // The envelope is opened where it was read: the plaintext is written over its ciphertext.
  const AtRestEnvelopeView envelope =
      sealed_blob_envelope_view(at_rest_sha256, head.crypto_tier, body);
  const std::span<std::uint8_t> ciphertext = body.subspan(body.size() - envelope.ciphertext.size());
  if (head.crypto_tier == CryptoTier::CommunityDek) {
    return store.cascade.open_community_dek_envelope_in_place(
        at_rest_sha256, viewer_key_id, envelope, ciphertext, associated_data);
  }
  // Self and family: a per-blob grant (the viewer's, else the node's own) decides the key; the
  // stream route only without either, and its first position that yields a key decides.
  // Each row is read once and handed to the opening.
  const std::optional<WrappedDek> self_row =
      blobs.get_at_rest_grant(at_rest_sha256, kSelfRetentionRecipient);
  std::optional<WrappedDek> viewer_grant;
  if (!self_row) viewer_grant = blobs.get_at_rest_grant(at_rest_sha256, viewer_key_id);
  if (!self_row && !viewer_grant) {
    for (const StreamPosition& position : blobs.stream_positions_of_chunk(at_rest_sha256)) {
      const std::optional<sealed_read::StreamEpochKey> key =
          sealed_read::open_stream_dek_for_recipient(blobs, store.audience, position.stream_id,
                                                     viewer_key_id, position.chunk.epoch);
      if (key) {
        return open_authorized_in_place(at_rest_sha256, *key, associated_data, envelope,
                                        ciphertext);
      }
    }
  }
  return store.cascade.open_at_rest_envelope_in_place(
      at_rest_sha256, viewer_key_id, envelope, ciphertext, associated_data, self_row, viewer_grant);
}

// One body fetched alone into `place`: the form get_blobs_into answered and the placed bytes.
std::pair<BlobStorage::PlacedBody, std::span<std::uint8_t>> fetch_one(
    const BlobStorage& blobs, const BlobHash& at_rest_sha256, const WholeBodyPlace& place) {
  std::span<std::uint8_t> body;
  const std::vector<BlobStorage::PlacedBody> forms = blobs.get_blobs_into(
      std::span<const BlobHash>(&at_rest_sha256, 1), [&](std::size_t index, std::size_t size) {
        if (index != 0) {
          throw BlobError::backend("get_blobs_into placed a second body for one hash");
        }
        body = place(size);
        if (body.size() != size) {
          throw BlobError::backend("a whole read was given " + std::to_string(body.size()) +
                                   " bytes for a body of " + std::to_string(size));
        }
        return body;
      });
  if (forms.size() != 1) {
    throw BlobError::backend("get_blobs answered " + std::to_string(forms.size()) +
                             " bodies for 1 hash");
  }
  return {forms.front(), body};
}

// The plaintext span within `body`, as the buffer's own bytes.
BlobBytes cut_to(BlobBytes body, std::span<std::uint8_t> plaintext) {
  const auto from = static_cast<std::ptrdiff_t>(plaintext.data() - body.data());
  body.erase(body.begin(), body.begin() + from);
  body.resize(plaintext.size());
  return body;
}

}  // namespace

WholeReadAnswer read_blob_as_viewer_into(const sealed_read::SealedStore& store,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view viewer_key_id,
                                         const std::optional<ByteView>& associated_data,
                                         const WholeBodyPlace& place) {
  const BlobHead head = checked_head(store, at_rest_sha256, viewer_key_id, associated_data);
  if (head.storage_kind == "chunk_dag") {
    return sealed_read::read_chunk_dag_as(store, at_rest_sha256, head, viewer_key_id,
                                          associated_data, std::nullopt);
  }
  // The body goes straight into the caller's memory: get_blob's row, access and refusals, with
  // no buffer of the read's own.
  const auto [form, body] = fetch_one(store.blobs, at_rest_sha256, place);
  return open_placed_body(store, at_rest_sha256, head, viewer_key_id, associated_data, form, body);
}

std::vector<ViewerReadAnswer> read_blobs_as_viewer(const sealed_read::SealedStore& store,
                                                   std::span<const ViewerRead> reads,
                                                   std::string_view viewer_key_id) {
  std::vector<ViewerReadAnswer> answers(reads.size());
  std::vector<std::optional<BlobHead>> heads(reads.size());
  std::vector<std::size_t> fetched;  // indexes of the reads whose bodies are fetched together
  std::vector<BlobHash> hashes;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    try {
      const BlobHead head =
          checked_head(store, reads[i].at_rest_sha256, viewer_key_id, reads[i].associated_data);
      if (head.storage_kind == "chunk_dag") {
        answers[i] =
            sealed_read::read_chunk_dag_as(store, reads[i].at_rest_sha256, head, viewer_key_id,
                                           reads[i].associated_data, std::nullopt);
        continue;
      }
      heads[i] = head;
      fetched.push_back(i);
      hashes.push_back(reads[i].at_rest_sha256);
    } catch (...) {
      answers[i] = std::current_exception();
    }
  }

  // Every authorized body in one fetch: one transaction (and one access stamp) for them all.
  // A fetch that fails leaves nothing counted; each body is then fetched alone, so a refusal
  // belongs to the body that caused it, as in single reads.
  std::vector<BlobBytes> bodies(reads.size());
  std::vector<BlobStorage::PlacedBody> forms;
  bool together = false;
  if (!hashes.empty()) {
    try {
      forms = store.blobs.get_blobs_into(hashes, [&](std::size_t k, std::size_t size) {
        BlobBytes& body = bodies.at(fetched.at(k));
        body.resize(size);
        return std::span<std::uint8_t>(body);
      });
      together = forms.size() == hashes.size();
    } catch (...) {
      together = false;
    }
    if (!together) {
      for (const std::size_t i : fetched) bodies[i].clear();
    }
  }
  for (std::size_t k = 0; k < fetched.size(); ++k) {
    const std::size_t i = fetched[k];
    try {
      BlobBytes& body = bodies[i];
      std::pair<BlobStorage::PlacedBody, std::span<std::uint8_t>> placed;
      if (together) {
        placed = {forms[k], std::span<std::uint8_t>(body)};
      } else {
        placed = fetch_one(store.blobs, reads[i].at_rest_sha256, [&](std::size_t size) {
          body.resize(size);
          return std::span<std::uint8_t>(body);
        });
      }
      const std::span<std::uint8_t> plaintext =
          open_placed_body(store, reads[i].at_rest_sha256, *heads[i], viewer_key_id,
                           reads[i].associated_data, placed.first, placed.second);
      answers[i] = cut_to(std::move(body), plaintext);
    } catch (...) {
      answers[i] = std::current_exception();
    }
  }
  return answers;
}

BlobBytes read_blob_as_viewer(const sealed_read::SealedStore& store, const BlobHash& at_rest_sha256,
                              std::string_view viewer_key_id,
                              const std::optional<ByteView>& associated_data) {
  BlobBytes body;
  WholeReadAnswer answer = read_blob_as_viewer_into(store, at_rest_sha256, viewer_key_id,
                                                    associated_data, [&](std::size_t size) {
                                                      body.resize(size);
                                                      return std::span<std::uint8_t>(body);
                                                    });
  if (BlobBytes* own = std::get_if<BlobBytes>(&answer)) return std::move(*own);
  // The plaintext lies within the body's buffer: that buffer, cut to it, is the answer.
  return cut_to(std::move(body), std::get<std::span<std::uint8_t>>(answer));
}

Dek descriptor_dek_for_blob(const sealed_read::SealedStore& store, const BlobHash& at_rest_sha256,
                            std::string_view key_id) {
  const std::optional<BlobHead> head = store.blobs.blob_head(at_rest_sha256);
  if (!head) throw store.cascade.absent_blob_verdict(at_rest_sha256, key_id);
  store.cascade.require_blob_dek_binding(at_rest_sha256, *head, key_id);
  sealed_read::fold_blob_tombstones(store.directory, at_rest_sha256);
  switch (head->crypto_tier) {
    case CryptoTier::InvisibleEncrypted:
      return unwrap_blob_dek_for_viewer(store.blobs, at_rest_sha256, key_id);
    case CryptoTier::CommunityDek:
      return community_dek::resolve_blob_community_dek(store.blobs, at_rest_sha256, key_id);
    case CryptoTier::Plaintext:
      break;
  }
  throw BlobError::invalid_argument(
      "blob " + base::hex_encode(at_rest_sha256) +
      " is recorded at the plaintext tier: its description is in clear by construction, there "
      "is no DEK to seal a descriptor under (VR 3.3.13 two-hash case applies to sealed bytes "
      "only)");
}

}  // namespace fenra::federation::at_rest
