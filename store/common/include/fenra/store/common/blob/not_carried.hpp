/*
 * Gives a store backend a base class whose overrides all throw, so that the backend can be built
 * up one blob operation at a time. A call is dispatched virtually: the backend's own override runs
 * where there is one, otherwise the body here throws a BlobError of the backend kind with the
 * method's name in its text. The bodies keep no state, read none of their arguments and do not
 * call one another, so there is no order of calls to keep. Code layered over the interface, such
 * as the manifest promotion, meets the same exception when it reaches an operation the backend has
 * left alone.
 */
#pragma once

// NotCarriedBlobStorage: a BlobStorage that answers every operation with the refusal
// "<name> not implemented for this backend" (BlobError backend). A backend derives from it while
// it grows and overrides what it carries, so an operation it does not carry yet fails loudly
// instead of answering something.

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store {

// The override keyword ties each signature to the interface, so a changed parameter type or
// constness there stops the build here. The method name in each message is a plain literal and has
// to be kept in step by hand when a method is renamed. An interface operation with no override
// here keeps whatever the base class gives it.
class NotCarriedBlobStorage : public federation::BlobStorage {
 public:
  // An empty optional is an ordinary answer of this signature and could be taken for a blob that
  // is not held; throwing keeps the two cases apart. Parameter names stay commented out because
  // the body uses none of them, which avoids unused-parameter warnings.
  std::optional<federation::BlobBody> get_blob(const federation::BlobHash& /*sha256*/) const override {
    throw federation::BlobError::backend("get_blob not implemented for this backend");
  }
  // False would claim that the bytes are absent, and a caller could act on that by fetching or
  // storing them again.
  bool has_blob(const federation::BlobHash& /*sha256*/) const override {
    throw federation::BlobError::backend("has_blob not implemented for this backend");
  }
  // The bounds are not looked at, so an empty or reversed range gets the same error as a valid
  // one. Range rules belong to the override.
  std::optional<federation::BlobRange> get_blob_range(const federation::BlobHash& /*sha256*/, std::uint64_t /*range_start*/,
                                          std::uint64_t /*range_end*/) const override {
    throw federation::BlobError::backend("get_blob_range not implemented for this backend");
  }
  // A caller that looks only at the error kind cannot tell this from blob_head_unknown_tier, which
  // is also a backend error; the message separates them.
  std::optional<federation::BlobHead> blob_head(const federation::BlobHash& /*sha256*/) const override {
    throw federation::BlobError::backend("blob_head not implemented for this backend");
  }
  std::optional<federation::BlobProvenance> blob_provenance(const federation::BlobHash& /*sha256*/) const override {
    throw federation::BlobError::backend("blob_provenance not implemented for this backend");
  }
  // Returns void, so a body that simply returned would look like a completed write. The arguments
  // are those of put_blob without the holds_bytes claim.
  void store_blob_local(const federation::BlobHash& /*sha256*/, const federation::BlobBody& /*body*/,
                        const std::optional<std::string>& /*media_type*/,
                        std::string_view /*cohort_scope*/, federation::CryptoTier /*crypto_tier*/,
                        const std::optional<std::string>& /*author_key_id*/) const override {
    throw federation::BlobError::backend("store_blob_local not implemented for this backend");
  }
  // None of the checks of prepare_put_blob run here, so a body over the cap or with the wrong hash
  // is refused as not implemented, not for its own defect.
  void put_blob(const federation::BlobHash& /*sha256*/, const federation::BlobBody& /*body*/,
                const std::optional<std::string>& /*media_type*/, std::string_view /*cohort_scope*/,
                federation::CryptoTier /*crypto_tier*/, const std::optional<std::string>& /*author_key_id*/,
                const federation::HoldsBytesClaim& /*claim*/) const override {
    throw federation::BlobError::backend("put_blob not implemented for this backend");
  }
  bool delete_blob(const federation::BlobHash& /*sha256*/) const override {
    throw federation::BlobError::backend("delete_blob not implemented for this backend");
  }
  // Declaring this override hides the base's other put_blob_chunk overloads from name lookup; the
  // using-declaration at the end of the class makes them visible again. Without it, a call through
  // this type with another overload's arguments would not compile. A backend that declares its own
  // put_blob_chunk hides them once more and needs the same using-declaration if they are to be
  // called through its type.
  std::vector<federation::ChunkSlotAnswer> put_blob_chunk(const federation::StreamAppend& /*run*/) const override {
    throw federation::BlobError::backend("put_blob_chunk not implemented for this backend");
  }
  // For an override, plan_chunk_dag_rows gives the rows in insert order, the chunks first and the
  // manifest last: a manifest of two chunks plans three rows.
  void put_blob_chunks(const federation::ChunkManifest& /*manifest*/,
                       const std::vector<federation::BlobBody>& /*chunk_bodies*/) const override {
    throw federation::BlobError::backend("put_blob_chunks not implemented for this backend");
  }
  federation::StreamChunks stream_chunks(std::string_view /*stream_id*/) const override {
    throw federation::BlobError::backend("stream_chunks not implemented for this backend");
  }
  // An empty list would say that the chunk sits at no stream position, which is a different answer
  // from not being able to look.
  std::vector<federation::StreamPosition> stream_positions_of_chunk(
      const federation::BlobHash& /*chunk_sha*/) const override {
    throw federation::BlobError::backend("stream_positions_of_chunk not implemented for this backend");
  }
  std::optional<federation::StreamChunk> stream_chunk_at(std::string_view /*stream_id*/,
                                             std::uint64_t /*seq*/) const override {
    throw federation::BlobError::backend("stream_chunk_at not implemented for this backend");
  }
  // The caller passes no address and learns it from the return value; check_adopted_envelope works
  // it out from the envelope for an override.
  federation::BlobHash adopt_sealed_blob_at(federation::BlobBytes /*envelope*/,
                                const std::optional<federation::BlobEpochBinding>& /*binding*/,
                                const std::optional<federation::SignedHoldsBytesClaim>& /*claim*/,
                                std::string_view /*cohort_scope*/,
                                std::string_view /*author_key_id*/,
                                const std::optional<std::string>& /*media_type*/,
                                federation::CryptoTier /*tier*/) const override {
    throw federation::BlobError::backend("adopt_sealed_blob_at not implemented for this backend");
  }
  // A returned 0 would read as a successful call that had nothing to write.
  std::uint64_t put_at_rest_grants(const federation::BlobHash& /*at_rest_sha256*/,
                                   const std::vector<federation::AtRestGrant>& /*grants*/,
                                   std::string_view /*cohort_scope*/) const override {
    throw federation::BlobError::backend("put_at_rest_grants not implemented for this backend");
  }
  std::vector<federation::PendingKeyGrant> key_grant_pending_list(
      const federation::BlobHash& /*at_rest_sha256*/, std::string_view /*cohort_scope*/) const override {
    throw federation::BlobError::backend("key_grant_pending_list not implemented for this backend");
  }
  void key_grant_pending_delete(const federation::BlobHash& /*at_rest_sha256*/,
                                std::string_view /*cohort_scope*/,
                                std::string_view /*attestation_id*/) const override {
    throw federation::BlobError::backend("key_grant_pending_delete not implemented for this backend");
  }
  // A default-constructed record would look like real key material to the caller. Throwing hands
  // out none, and the same holds for the three key operations that follow.
  federation::ContentMasterRecord load_or_init_content_master() const override {
    throw federation::BlobError::backend("load_or_init_content_master not implemented for this backend");
  }
  federation::ContentMasterKey resolve_content_master_key() const override {
    throw federation::BlobError::backend("resolve_content_master_key not implemented for this backend");
  }
  federation::ContentKemPublicKeys load_or_init_content_kem_identity() const override {
    throw federation::BlobError::backend("load_or_init_content_kem_identity not implemented for this backend");
  }
  federation::ContentKemPrivateHalves load_content_kem_private_halves() const override {
    throw federation::BlobError::backend("load_content_kem_private_halves not implemented for this backend");
  }
  // Zero cannot stand for "not supported": stored_epoch can itself produce 0, so a caller would
  // take it for an epoch.
  std::uint64_t community_dek_current_epoch(std::string_view /*community_key_id*/,
                                            std::string_view /*minter_key_id*/) const override {
    throw federation::BlobError::backend("community_dek_current_epoch not implemented for this backend");
  }
  std::uint64_t community_dek_bump_epoch(std::string_view /*community_key_id*/,
                                         std::string_view /*minter_key_id*/) const override {
    throw federation::BlobError::backend("community_dek_bump_epoch not implemented for this backend");
  }
  std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>> community_dek_epochs(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/) const override {
    throw federation::BlobError::backend("community_dek_epochs not implemented for this backend");
  }
  std::optional<base::Instant> community_dek_minted_at(std::string_view /*community_key_id*/,
                                                       std::string_view /*minter_key_id*/,
                                                       std::uint64_t /*epoch*/) const override {
    throw federation::BlobError::backend("community_dek_minted_at not implemented for this backend");
  }
  std::vector<std::string> community_dek_communities() const override {
    throw federation::BlobError::backend("community_dek_communities not implemented for this backend");
  }
  // An empty policy means that every past epoch is kept. bound_retain_past_epochs also gives an
  // empty value for anything above 2^63 - 1, so a request to retain 2^63 epochs binds as none.
  void community_dek_set_retain_past_epochs(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/,
      std::optional<std::uint64_t> /*retain_past_epochs*/) const override {
    throw federation::BlobError::backend(
        "community_dek_set_retain_past_epochs not implemented for this backend");
  }
  // Empty is a real policy here, to keep every epoch, so returning it would report a setting that
  // was not read from anywhere.
  std::optional<std::uint64_t> community_dek_retain_past_epochs(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/) const override {
    throw federation::BlobError::backend(
        "community_dek_retain_past_epochs not implemented for this backend");
  }
  std::optional<federation::CommunityDekKeyState> community_dek_key_state(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/,
      std::uint64_t /*epoch*/) const override {
    throw federation::BlobError::backend("community_dek_key_state not implemented for this backend");
  }
  // An override that finds its update changed nothing can call explain_refused_key_state, which
  // reads back through this same interface. The reads it depends on therefore have to be carried
  // too.
  void community_dek_set_key_state(std::string_view /*community_key_id*/,
                                   std::string_view /*minter_key_id*/, std::uint64_t /*epoch*/,
                                   federation::CommunityDekKeyState /*target*/) const override {
    throw federation::BlobError::backend("community_dek_set_key_state not implemented for this backend");
  }
  // Epochs are signed from here through community_dek_member_grant_wrap, wherever one is taken,
  // and unsigned in the other calls. Convert with bound_epoch, not a cast: 2^63 becomes 2^63 - 1,
  // while a cast would give -2^63.
  bool community_dek_has_member_grant(std::string_view /*community_key_id*/,
                                      std::string_view /*minter_key_id*/, std::int64_t /*epoch*/,
                                      std::string_view /*member_key_id*/) const override {
    throw federation::BlobError::backend("community_dek_has_member_grant not implemented for this backend");
  }
  bool community_dek_put_member_grant(std::string_view /*community_key_id*/,
                                      std::string_view /*minter_key_id*/, std::int64_t /*epoch*/,
                                      std::string_view /*member_key_id*/,
                                      std::string_view /*wrap_algorithm*/,
                                      std::string_view /*wrapped_dek*/) const override {
    throw federation::BlobError::backend("community_dek_put_member_grant not implemented for this backend");
  }
  std::vector<std::string> community_dek_member_grant_recipients(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/,
      std::int64_t /*epoch*/) const override {
    throw federation::BlobError::backend(
        "community_dek_member_grant_recipients not implemented for this backend");
  }
  std::vector<federation::MinterEpoch> community_dek_member_grant_epochs(
      std::string_view /*community_key_id*/,
      const std::vector<std::string>& /*member_key_ids*/) const override {
    throw federation::BlobError::backend("community_dek_member_grant_epochs not implemented for this backend");
  }
  std::optional<std::string> community_dek_get_self_retention(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/,
      std::int64_t /*epoch*/) const override {
    throw federation::BlobError::backend("community_dek_get_self_retention not implemented for this backend");
  }
  std::optional<federation::WrappedDek> community_dek_member_grant_wrap(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/,
      std::int64_t /*epoch*/, std::string_view /*member_key_id*/) const override {
    throw federation::BlobError::backend("community_dek_member_grant_wrap not implemented for this backend");
  }
  std::optional<federation::BlobEpochBinding> community_dek_blob_epoch(
      const federation::BlobHash& /*at_rest_sha256*/) const override {
    throw federation::BlobError::backend("community_dek_blob_epoch not implemented for this backend");
  }
  std::optional<federation::CommunityBlobBinding> community_dek_blob_binding(
      const federation::BlobHash& /*at_rest_sha256*/) const override {
    throw federation::BlobError::backend("community_dek_blob_binding not implemented for this backend");
  }
  // A count of 0 would say that nothing is sealed under the epoch, and a caller could then treat
  // its key as no longer needed.
  std::uint64_t community_dek_epoch_object_count(std::string_view /*community_key_id*/,
                                                 std::string_view /*minter_key_id*/,
                                                 std::uint64_t /*epoch*/) const override {
    throw federation::BlobError::backend("community_dek_epoch_object_count not implemented for this backend");
  }
  std::vector<federation::BlobHash> community_dek_live_epoch_objects(
      std::string_view /*community_key_id*/, std::string_view /*minter_key_id*/,
      std::uint64_t /*epoch*/) const override {
    throw federation::BlobError::backend(
        "community_dek_live_epoch_objects not implemented for this backend");
  }
  // The time comes in as an argument, so an override can judge by the caller's clock. A returned 0
  // would look like an eviction that ran and found nothing.
  std::uint64_t community_dek_evict_epoch_objects(std::string_view /*community_key_id*/,
                                                  std::string_view /*minter_key_id*/,
                                                  std::uint64_t /*epoch*/,
                                                  const base::Instant& /*now*/) const override {
    throw federation::BlobError::backend(
        "community_dek_evict_epoch_objects not implemented for this backend");
  }
  std::vector<std::string> community_dek_minters_granting(
      std::string_view /*community_key_id*/, std::uint64_t /*epoch*/,
      std::string_view /*member_key_id*/) const override {
    throw federation::BlobError::backend("community_dek_minters_granting not implemented for this backend");
  }
  // An empty optional would suggest a blob without a known minter, so the refusal is thrown here
  // as well.
  std::optional<std::string> minter_of_blob(const federation::BlobHash& /*at_rest_sha256*/) const override {
    throw federation::BlobError::backend("minter_of_blob not implemented for this backend");
  }
  using federation::BlobStorage::put_blob_chunk;

};

}  // namespace fenra::store
