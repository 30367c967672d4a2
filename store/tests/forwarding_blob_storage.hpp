/*
 * Lets a test stand between a procedure and its blob store. Each operation becomes one call of the
 * same name on the inner store, with the arguments in the same order, and the answer or exception
 * comes back as it was. Results are not cached and no lock is taken, so a change made directly on
 * the inner store shows in the next call here. Control runs one way: the inner store is not handed
 * the wrapper, so calls it makes on itself do not reach a derived case's overrides.
 */
#pragma once

// A BlobStorage that hands every operation to another one unchanged: a case derives from it and
// overrides the one operation it needs to disturb (a rotation slipped in just before a write,
// ...), so the procedure under test runs against a real store everywhere else. Holds a
// reference; the inner store must outlive it. Thread-safe as the inner store is.

#include "fenra/federation/blob/perceptual_hash.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::test {

// An override does its disturbance and then calls the version here, or inner_, to finish the real
// work; without that last call the operation is dropped. An operation added to BlobStorage needs a
// forward here too: if the base gives it a body, the compiler stays silent and the wrapper runs
// that body instead of the inner store's. The operations are const, so a case that counts calls or
// fires only once needs mutable members, guarded if threads share them.
class ForwardingBlobStorage : public federation::BlobStorage {
 public:
  // Binds the reference without copying the store, so a temporary passed here would dangle once
  // the statement ends. To put one wrapper around another, pass the inner one as a BlobStorage
  // reference: an argument typed as ForwardingBlobStorage, or as a class derived from it, selects
  // the copy constructor, which takes over that wrapper's inner_ and so bypasses its overrides.
  explicit ForwardingBlobStorage(const federation::BlobStorage& inner) : inner_(inner) {}

  using federation::BlobStorage::put_blob_chunk;

  // Overriding this disturbs single reads only. get_blobs, get_blobs_into and get_blob_range go
  // straight to the inner store and not through here, so a case must override each route its
  // procedure reads by.
  std::optional<federation::BlobBody> get_blob(const federation::BlobHash& sha256) const override {
    return inner_.get_blob(sha256);
  }
  // The span is a view of the caller's array, passed on without a copy, so the array must stay
  // alive until the call returns. An override that wants to change the list has to build its own
  // vector and keep it through the forwarded call.
  std::vector<std::optional<federation::BlobBody>> get_blobs(std::span<const federation::BlobHash> hashes) const override {
    return inner_.get_blobs(hashes);
  }
  std::vector<PlacedBody> get_blobs_into(std::span<const federation::BlobHash> hashes,
                                         const InlineBodyPlace& place) const override {
    return inner_.get_blobs_into(hashes, place);
  }
  // The answer and a later read are separate calls. An override can take the inner store's answer,
  // change the store through inner_ and then return it, so that the caller acts on an answer
  // already out of date.
  bool has_blob(const federation::BlobHash& sha256) const override {
    return inner_.has_blob(sha256);
  }
  // The bounds pass through unchecked: whether the end is inclusive, and what an empty, reversed
  // or overlong range gives, is settled by the inner store.
  std::optional<federation::BlobRange> get_blob_range(const federation::BlobHash& sha256, std::uint64_t range_start, std::uint64_t range_end) const override {
    return inner_.get_blob_range(sha256, range_start, range_end);
  }
  std::optional<federation::BlobHead> blob_head(const federation::BlobHash& sha256) const override {
    return inner_.blob_head(sha256);
  }
  std::optional<federation::BlobProvenance> blob_provenance(const federation::BlobHash& sha256) const override {
    return inner_.blob_provenance(sha256);
  }
  // Returning a void call from a void method is legal C++, which lets this forward keep the shape
  // of those that give a value.
  void store_blob_local(const federation::BlobHash& sha256, const federation::BlobBody& body, const std::optional<std::string>& media_type, std::string_view cohort_scope, federation::CryptoTier crypto_tier, const std::optional<std::string>& author_key_id) const override {
    return inner_.store_blob_local(sha256, body, media_type, cohort_scope, crypto_tier, author_key_id);
  }
  // Does not pass through store_blob_local, although it takes the same arguments plus the claim. A
  // case that overrides only the local store leaves this write undisturbed, and the other way
  // round.
  void put_blob(const federation::BlobHash& sha256, const federation::BlobBody& body, const std::optional<std::string>& media_type, std::string_view cohort_scope, federation::CryptoTier crypto_tier, const std::optional<std::string>& author_key_id, const federation::HoldsBytesClaim& claim) const override {
    return inner_.put_blob(sha256, body, media_type, cohort_scope, crypto_tier, author_key_id, claim);
  }
  bool delete_blob(const federation::BlobHash& sha256) const override {
    return inner_.delete_blob(sha256);
  }
  // This override alone would hide the base's other put_blob_chunk overloads, which the using
  // declaration above keeps callable. They run as base code on the wrapper, so one that calls this
  // virtual form arrives here and at a derived override. A derived class that overrides it hides
  // the overloads again and needs its own using declaration if they are called through its type.
  std::vector<federation::ChunkSlotAnswer> put_blob_chunk(const federation::StreamAppend& run) const override {
    return inner_.put_blob_chunk(run);
  }
  void put_blob_chunks(const federation::ChunkManifest& manifest, const std::vector<federation::BlobBody>& chunk_bodies) const override {
    return inner_.put_blob_chunks(manifest, chunk_bodies);
  }
  federation::StreamChunks stream_chunks(std::string_view stream_id) const override {
    return inner_.stream_chunks(stream_id);
  }
  std::vector<federation::StreamPosition> stream_positions_of_chunk(const federation::BlobHash& chunk_sha) const override {
    return inner_.stream_positions_of_chunk(chunk_sha);
  }
  std::optional<federation::StreamChunk> stream_chunk_at(std::string_view stream_id, std::uint64_t seq) const override {
    return inner_.stream_chunk_at(stream_id, seq);
  }
  // The envelope is taken by value and moved on, which spares a second copy of its bytes. An
  // override that needs them after forwarding must copy them first, since the moved-from parameter
  // no longer has dependable content.
  federation::BlobHash adopt_sealed_blob_at(federation::BlobBytes envelope, const std::optional<federation::BlobEpochBinding>& binding, const std::optional<federation::SignedHoldsBytesClaim>& claim, std::string_view cohort_scope, std::string_view author_key_id, const std::optional<std::string>& media_type, federation::CryptoTier tier) const override {
    return inner_.adopt_sealed_blob_at(std::move(envelope), binding, claim, cohort_scope, author_key_id, media_type, tier);
  }
  std::uint64_t put_at_rest_grants(const federation::BlobHash& at_rest_sha256, const std::vector<federation::AtRestGrant>& grants, std::string_view cohort_scope) const override {
    return inner_.put_at_rest_grants(at_rest_sha256, grants, cohort_scope);
  }
  std::vector<federation::PendingKeyGrant> key_grant_pending_list(const federation::BlobHash& at_rest_sha256, std::string_view cohort_scope) const override {
    return inner_.key_grant_pending_list(at_rest_sha256, cohort_scope);
  }
  void key_grant_pending_delete(const federation::BlobHash& at_rest_sha256, std::string_view cohort_scope, std::string_view attestation_id) const override {
    return inner_.key_grant_pending_delete(at_rest_sha256, cohort_scope, attestation_id);
  }
  federation::ContentMasterRecord load_or_init_content_master() const override {
    return inner_.load_or_init_content_master();
  }
  federation::ContentMasterKey resolve_content_master_key() const override {
    return inner_.resolve_content_master_key();
  }
  federation::ContentKemPublicKeys load_or_init_content_kem_identity() const override {
    return inner_.load_or_init_content_kem_identity();
  }
  // The result is built directly in the caller's object, so this layer makes no further copy of
  // the private halves. An override that stores the result in a local first gives up that
  // guarantee.
  federation::ContentKemPrivateHalves load_content_kem_private_halves() const override {
    return inner_.load_content_kem_private_halves();
  }
  // Asked anew on each call, so two reads in one procedure can differ if the epoch moved between
  // them. A case can arrange that by changing the inner store from an override of an operation
  // that runs in between.
  std::uint64_t community_dek_current_epoch(std::string_view community_key_id, std::string_view minter_key_id) const override {
    return inner_.community_dek_current_epoch(community_key_id, minter_key_id);
  }
  // To slip a rotation in before a write, override the write and call this on inner_ before
  // forwarding. The epoch in the write's arguments was chosen by the caller earlier and still goes
  // on unchanged, which is the stale value such a case wants. Calling it on the wrapper would also
  // run a derived override of the bump, if there is one.
  std::uint64_t community_dek_bump_epoch(std::string_view community_key_id, std::string_view minter_key_id) const override {
    return inner_.community_dek_bump_epoch(community_key_id, minter_key_id);
  }
  std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>> community_dek_epochs(std::string_view community_key_id, std::string_view minter_key_id) const override {
    return inner_.community_dek_epochs(community_key_id, minter_key_id);
  }
  std::optional<base::Instant> community_dek_minted_at(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_minted_at(community_key_id, minter_key_id, epoch);
  }
  std::vector<std::string> community_dek_communities() const override {
    return inner_.community_dek_communities();
  }
  // An empty optional travels on as empty and is not turned into 0; the two are different values,
  // and their meaning is left to the inner store.
  void community_dek_set_retain_past_epochs(std::string_view community_key_id, std::string_view minter_key_id, std::optional<std::uint64_t> retain_past_epochs) const override {
    return inner_.community_dek_set_retain_past_epochs(community_key_id, minter_key_id, retain_past_epochs);
  }
  std::optional<std::uint64_t> community_dek_retain_past_epochs(std::string_view community_key_id, std::string_view minter_key_id) const override {
    return inner_.community_dek_retain_past_epochs(community_key_id, minter_key_id);
  }
  std::optional<federation::CommunityDekKeyState> community_dek_key_state(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_key_state(community_key_id, minter_key_id, epoch);
  }
  void community_dek_set_key_state(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch, federation::CommunityDekKeyState target) const override {
    return inner_.community_dek_set_key_state(community_key_id, minter_key_id, epoch, target);
  }
  // The epoch is signed here and in several of the member grant calls, but unsigned in the key
  // state and binding calls. An override must repeat the exact type: with the other one it
  // declares a new function that callers through BlobStorage never reach. Writing override on it
  // turns that slip into a compile error.
  bool community_dek_has_member_grant(std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch, std::string_view member_key_id) const override {
    return inner_.community_dek_has_member_grant(community_key_id, minter_key_id, epoch, member_key_id);
  }
  // The string views are borrowed from the caller for the length of the call. An override that
  // records them for later checks must copy them into strings, or it may read freed memory
  // afterwards.
  bool community_dek_put_member_grant(std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch, std::string_view member_key_id, std::string_view wrap_algorithm, std::string_view wrapped_dek) const override {
    return inner_.community_dek_put_member_grant(community_key_id, minter_key_id, epoch, member_key_id, wrap_algorithm, wrapped_dek);
  }
  std::vector<std::string> community_dek_member_grant_recipients(std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch) const override {
    return inner_.community_dek_member_grant_recipients(community_key_id, minter_key_id, epoch);
  }
  std::vector<federation::MinterEpoch> community_dek_member_grant_epochs(std::string_view community_key_id, const std::vector<std::string>& member_key_ids) const override {
    return inner_.community_dek_member_grant_epochs(community_key_id, member_key_ids);
  }
  std::optional<std::string> community_dek_get_self_retention(std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch) const override {
    return inner_.community_dek_get_self_retention(community_key_id, minter_key_id, epoch);
  }
  std::optional<federation::WrappedDek> community_dek_member_grant_wrap(std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch, std::string_view member_key_id) const override {
    return inner_.community_dek_member_grant_wrap(community_key_id, minter_key_id, epoch, member_key_id);
  }
  std::optional<federation::BlobEpochBinding> community_dek_blob_epoch(const federation::BlobHash& at_rest_sha256) const override {
    return inner_.community_dek_blob_epoch(at_rest_sha256);
  }
  std::optional<federation::CommunityBlobBinding> community_dek_blob_binding(const federation::BlobHash& at_rest_sha256) const override {
    return inner_.community_dek_blob_binding(at_rest_sha256);
  }
  std::uint64_t community_dek_epoch_object_count(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_epoch_object_count(community_key_id, minter_key_id, epoch);
  }
  std::vector<federation::BlobHash> community_dek_live_epoch_objects(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_live_epoch_objects(community_key_id, minter_key_id, epoch);
  }
  // The time comes from the caller and no clock is read here, so a test can choose any instant and
  // get it to the inner store exactly.
  std::uint64_t community_dek_evict_epoch_objects(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch, const base::Instant& now) const override {
    return inner_.community_dek_evict_epoch_objects(community_key_id, minter_key_id, epoch, now);
  }
  std::vector<std::string> community_dek_minters_granting(std::string_view community_key_id, std::uint64_t epoch, std::string_view member_key_id) const override {
    return inner_.community_dek_minters_granting(community_key_id, epoch, member_key_id);
  }
  std::optional<std::string> minter_of_blob(const federation::BlobHash& at_rest_sha256) const override {
    return inner_.minter_of_blob(at_rest_sha256);
  }
  void community_dek_put_self_retention(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch, std::string_view wrapped_dek, const base::Instant& minted_at) const override {
    return inner_.community_dek_put_self_retention(community_key_id, minter_key_id, epoch, wrapped_dek, minted_at);
  }
  bool community_dek_key_grant_dirty(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_key_grant_dirty(community_key_id, minter_key_id, epoch);
  }
  bool community_dek_bind_blob_epoch(const federation::BlobHash& at_rest_sha256, std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_bind_blob_epoch(at_rest_sha256, community_key_id, minter_key_id, epoch);
  }
  std::vector<federation::AtRestGrant> list_at_rest_grants(const federation::BlobHash& at_rest_sha256) const override {
    return inner_.list_at_rest_grants(at_rest_sha256);
  }
  std::vector<federation::AtRestGrant> community_dek_member_grants_for_epoch(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_member_grants_for_epoch(community_key_id, minter_key_id, epoch);
  }
  std::optional<federation::WrappedDek> get_at_rest_grant(const federation::BlobHash& at_rest_sha256, std::string_view recipient_key_id) const override {
    return inner_.get_at_rest_grant(at_rest_sha256, recipient_key_id);
  }
  // Separate from put_at_rest_grants: neither forward calls the other, so a case that counts or
  // disturbs grant writes must override both if its procedure may use either.
  void put_at_rest_grant(const federation::BlobHash& at_rest_sha256, std::string_view recipient_key_id, std::string_view wrap_algorithm, std::string_view wrapped_dek, std::string_view cohort_scope) const override {
    return inner_.put_at_rest_grant(at_rest_sha256, recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope);
  }
  // A matcher supplied by an override is seen only by code that asks the wrapper. Writes forwarded
  // to the inner store still meet whatever matcher that store consults itself.
  std::shared_ptr<const federation::blob::PerceptualHashMatcher> perceptual_hash_matcher() const override {
    return inner_.perceptual_hash_matcher();
  }
  std::vector<std::string> list_holders(const federation::BlobHash& sha256) const override {
    return inner_.list_holders(sha256);
  }
  federation::StreamKeyState stream_key_state(std::string_view stream_id) const override {
    return inner_.stream_key_state(stream_id);
  }
  std::vector<federation::StreamKeyRow> stream_dek_list(std::string_view stream_id) const override {
    return inner_.stream_dek_list(stream_id);
  }
  // Returns the inner store's row and not the argument. An override that inserts a rival row
  // through inner_ first should still forward the caller's row and pass back that answer, so the
  // caller sees how the real store settles the two.
  federation::StreamKeyRow stream_dek_insert(const federation::StreamKeyRow& row) const override {
    return inner_.stream_dek_insert(row);
  }
  std::vector<federation::StreamDekGrant> stream_dek_grants(std::string_view stream_id, std::int64_t epoch, std::string_view sealer_key_id) const override {
    return inner_.stream_dek_grants(stream_id, epoch, sealer_key_id);
  }
  std::uint64_t stream_dek_put_grants(std::string_view stream_id, std::int64_t epoch, std::string_view sealer_key_id, std::string_view cohort_scope, const std::vector<federation::StreamDekGrant>& wraps) const override {
    return inner_.stream_dek_put_grants(stream_id, epoch, sealer_key_id, cohort_scope, wraps);
  }
  std::optional<base::Instant> community_dek_key_grant_watermark(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_key_grant_watermark(community_key_id, minter_key_id, epoch);
  }
  // An override that swallows this call leaves the inner store's mark unwritten, as if the process
  // had stopped just before it. The blob and stream marks below are separate operations and still
  // go through.
  void community_dek_mark_key_grant_emitted(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch, const base::Instant& at) const override {
    return inner_.community_dek_mark_key_grant_emitted(community_key_id, minter_key_id, epoch, at);
  }
  std::vector<federation::CommunityDekEpochRef> community_dek_list_key_grant_dirty(std::string_view minter_key_id) const override {
    return inner_.community_dek_list_key_grant_dirty(minter_key_id);
  }
  std::optional<base::Instant> blob_key_grant_watermark(const federation::BlobHash& at_rest_sha256) const override {
    return inner_.blob_key_grant_watermark(at_rest_sha256);
  }
  void blob_mark_key_grant_emitted(const federation::BlobHash& at_rest_sha256, const base::Instant& at) const override {
    return inner_.blob_mark_key_grant_emitted(at_rest_sha256, at);
  }
  std::vector<federation::BlobHash> blob_list_key_grant_dirty(std::string_view author_key_id) const override {
    return inner_.blob_list_key_grant_dirty(author_key_id);
  }
  std::optional<base::Instant> stream_dek_key_grant_watermark(std::string_view stream_id, std::uint64_t epoch) const override {
    return inner_.stream_dek_key_grant_watermark(stream_id, epoch);
  }
  void stream_dek_mark_key_grant_emitted(std::string_view stream_id, std::uint64_t epoch, const base::Instant& at) const override {
    return inner_.stream_dek_mark_key_grant_emitted(stream_id, epoch, at);
  }
  std::vector<federation::StreamDekEpochRef> stream_dek_list_key_grant_dirty(std::string_view owner_key_id) const override {
    return inner_.stream_dek_list_key_grant_dirty(owner_key_id);
  }
  // Sends the whole set in one call and does not loop over community_dek_put_member_grant. An
  // override of the single form therefore sees none of these wraps, and a disturbance here falls
  // before or after the set, not between two of its grants.
  std::uint64_t community_dek_put_member_grants(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch, const std::vector<federation::AtRestGrant>& wraps) const override {
    return inner_.community_dek_put_member_grants(community_key_id, minter_key_id, epoch, wraps);
  }
  std::uint64_t rebind_stranded_blob_epochs(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.rebind_stranded_blob_epochs(community_key_id, minter_key_id, epoch);
  }
  std::vector<federation::AuthoredBlobBinding> community_dek_bindings_of_other_minters(std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const override {
    return inner_.community_dek_bindings_of_other_minters(community_key_id, minter_key_id, epoch);
  }
  // Both minters are string views side by side, so swapping them compiles and would ask for the
  // reverse move: from "m1" to "m2" becomes from "m2" to "m1". Keep the order when copying this
  // signature into an override; the community and minter pair elsewhere needs the same care.
  bool rebind_blob_epoch(const federation::BlobHash& at_rest_sha256, std::string_view from_minter_key_id, std::string_view to_minter_key_id) const override {
    return inner_.rebind_blob_epoch(at_rest_sha256, from_minter_key_id, to_minter_key_id);
  }
  void key_grant_pending_put(const federation::BlobHash& at_rest_sha256, std::string_view cohort_scope, std::string_view attestation_id, std::string_view signer_key_id) const override {
    return inner_.key_grant_pending_put(at_rest_sha256, cohort_scope, attestation_id, signer_key_id);
  }
  std::vector<std::string> list_at_rest_grant_recipients(const federation::BlobHash& at_rest_sha256) const override {
    return inner_.list_at_rest_grant_recipients(at_rest_sha256);
  }
  std::vector<federation::BlobHash> list_at_rest_blobs_for_recipients(std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const override {
    return inner_.list_at_rest_blobs_for_recipients(cohort_scope, recipient_key_ids);
  }
  std::vector<federation::StreamDekEpoch> stream_dek_list_for_recipients(std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const override {
    return inner_.stream_dek_list_for_recipients(cohort_scope, recipient_key_ids);
  }
  std::vector<federation::StreamDekRecipientGrant> stream_dek_grants_for_recipient(std::string_view stream_id, std::uint64_t epoch, std::string_view recipient_key_id) const override {
    return inner_.stream_dek_grants_for_recipient(stream_id, epoch, recipient_key_id);
  }
  // The symbol index has 16 bits, so a wider value is cut before it gets here: 65536 arrives as 0.
  // Callers must keep it within 0 to 65535.
  void put_scope_blob(const federation::ScopeRecordId& record_id, std::uint16_t symbol_index,
                      const federation::ScopeBlobNonce& nonce,
                      std::span<const std::uint8_t> ciphertext,
                      const federation::ScopeBlobTag& tag,
                      const federation::GroupDekRef& group_dek_ref) const override {
    inner_.put_scope_blob(record_id, symbol_index, nonce, ciphertext, tag, group_dek_ref);
  }
  std::optional<federation::ScopeBlobSymbol> get_scope_blob(
      const federation::ScopeRecordId& record_id, std::uint16_t symbol_index) const override {
    return inner_.get_scope_blob(record_id, symbol_index);
  }
  // Reports the limit of the store that really takes the bytes. An override changes only what
  // callers of the wrapper read; the inner store goes on using its own value.
  std::uint64_t inline_bytes_cap() const override {
    return inner_.inline_bytes_cap();
  }
  // The seal is a single call with a single argument, so a case can act before or after it but
  // cannot step in halfway.
  void seal_stream_with_scope(const federation::StreamSealWrite& write) const override {
    inner_.seal_stream_with_scope(write);
  }
  // The root comes first and the child last, both of the same hash type, so the compiler will not
  // notice them exchanged. The same holds for is_manifest_child.
  federation::ManifestChildOutcome record_manifest_child(
      const federation::BlobHash& root_sha256, std::uint64_t child_index,
      const federation::BlobHash& child_sha256) const override {
    return inner_.record_manifest_child(root_sha256, child_index, child_sha256);
  }
  bool is_manifest_child(const federation::BlobHash& root_sha256,
                         const federation::BlobHash& child_sha256) const override {
    return inner_.is_manifest_child(root_sha256, child_sha256);
  }
  std::vector<federation::ManifestChildRow> manifest_children(
      const federation::BlobHash& root_sha256) const override {
    return inner_.manifest_children(root_sha256);
  }
  // The expected count is handed on without comparing it with the stream's chunks. An override can
  // add a chunk through inner_ first, leaving the caller's count as it was taken.
  federation::ManifestPromotion promote_adopted_manifest(
      const federation::BlobHash& sha256, std::string_view stream_id,
      std::uint64_t expected_chunk_count) const override {
    return inner_.promote_adopted_manifest(sha256, stream_id, expected_chunk_count);
  }
  std::vector<federation::BlobHash> load_stream_chunk_hashes(
      std::string_view stream_id) const override {
    return inner_.load_stream_chunk_hashes(stream_id);
  }
  federation::AbandonFloorOutcome abandon_stream_floor(
      std::string_view stream_id, std::string_view caller_key_id) const override {
    return inner_.abandon_stream_floor(stream_id, caller_key_id);
  }
  std::vector<federation::BlobHash> list_held_by(std::string_view attesting_key_id) const override {
    return inner_.list_held_by(attesting_key_id);
  }

 protected:
  // Protected so that an override can reach the real store without passing through the wrapper's
  // own virtual methods. A const reference is enough even for writes, because the interface
  // declares them const. Being a reference, it cannot be pointed at another store later: a copied
  // wrapper shares the same one, and wrappers cannot be assigned.
  const federation::BlobStorage& inner_;
};

}  // namespace fenra::store::test
