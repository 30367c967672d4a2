// The interface-level parts of BlobStorage that every backend shares: the error's texts, class
// tokens and integer conversions, the tier words, the storage-kind label, the hash check and the single-chunk
// append (a run of one).

#include "fenra/federation/blob_storage.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/verify/transparency.hpp"

namespace fenra::federation {

namespace {

// Holds the storage logic that does not depend on a backend: building BlobError values, checking
// integers at the column boundary, mapping tiers and storage kinds to words, and default paths
// built on other storage calls. A single-chunk append is wrapped as a run and passed to the run
// overload, and batch reads go through get_blob one hash at a time. Stream proofs load the chunk
// hashes of a stream and then work on that list alone, in functions that need no storage. Failures
// are mostly thrown as BlobError, while absent data comes back as an empty optional.
std::string hex(const BlobHash& value) { return base::hex_encode(value); }

}  // namespace

// Stream needs are tested first, and anything else is read as a content need. A stream "s1" at
// epoch 3 gives "key_grant:stream:v1 for stream s1 epoch 3".
std::string key_grant_need_text(const KeyGrantNeed& need) {
  if (const auto* stream = std::get_if<key_grant_need::Stream>(&need)) {
    return "key_grant:stream:v1 for stream " + stream->stream_id + " epoch " +
           std::to_string(stream->epoch);
  }
  return "key_grant:content:v1 for " + std::get<key_grant_need::Content>(need).at_rest_sha256;
}

// Argument order decides which digest is reported as expected. The last constructor argument is
// the detail, left empty here because the full text already carries both hashes.
BlobError BlobError::hash_mismatch(const BlobHash& expected, const BlobHash& computed) {
  return BlobError(
      Kind::HashMismatch,
      "blob hash mismatch: expected sha256=" + hex(expected) + ", computed=" + hex(computed), {});
}

BlobError BlobError::inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
  return BlobError(Kind::InlineSizeExceeded,
                   "inline blob size " + std::to_string(size) + " exceeds deployment cap " +
                       std::to_string(cap) + " bytes; use BlobBody::External for larger payloads",
                   {});
}

// The text is built before detail is moved, since the move may leave the string empty. For detail
// "x" the error carries "invalid argument: x" as text and plain "x" as detail.
BlobError BlobError::invalid_argument(std::string detail) {
  std::string text = "invalid argument: " + detail;
  return BlobError(Kind::InvalidArgument, std::move(text), std::move(detail));
}

BlobError BlobError::attestation_emission_failed(std::string detail) {
  std::string text = "attestation emission failed: " + detail;
  return BlobError(Kind::AttestationEmissionFailed, std::move(text), std::move(detail));
}

// Shares the AttestationEmissionFailed kind, so code that looks only at the kind or class token
// cannot tell this case from other emission failures; the text and detail do.
BlobError BlobError::no_hybrid_announcer() {
  return attestation_emission_failed(
      "hybrid-only: this engine has no PQC LocalSigner and cannot announce a federation-tier "
      "holds_bytes claim (FenraPersist#851 \u00a720.5 / VR 5.3.2.4.3.1); construct with "
      "`with_signer` / `with_hardware_signer_hybrid` / `from_shared_with_local` to announce");
}

BlobError BlobError::trust_below_threshold(std::string key_id, double score, double threshold) {
  return BlobError(Kind::TrustBelowThreshold,
                   "trust score " + blob::score_text(score) + " for key_id=" + key_id +
                       " is below threshold " + blob::score_text(threshold),
                   {});
}

BlobError BlobError::hash_matched_known_bad(HashDatabaseId database, double score,
                                            double threshold) {
  return BlobError(Kind::HashMatchedKnownBad,
                   "hash matched known-bad database HashDatabaseId(" +
                       blob::quoted_debug(database.id) + ") (score " + blob::score_text(score) +
                       " >= threshold " + blob::score_text(threshold) + ")",
                   {});
}

BlobError BlobError::range_not_satisfiable(std::uint64_t start, std::uint64_t size) {
  return BlobError(Kind::RangeNotSatisfiable,
                   "range start " + std::to_string(start) + " not satisfiable for blob of size " +
                       std::to_string(size),
                   {});
}

BlobError BlobError::range_spans_external_chunk(const BlobHash& chunk) {
  return BlobError(Kind::RangeSpansExternalChunk,
                   "range spans an External chunk (sha256=" + hex(chunk) +
                       "); persist cannot dereference it \u2014 fetch the chunk from its external "
                       "ref directly",
                   {});
}

BlobError BlobError::not_granted(std::string viewer_key_id, const BlobHash& sha256) {
  return BlobError(Kind::NotGranted,
                   "viewer " + viewer_key_id + " holds no key_grant for blob " + hex(sha256), {});
}

// Same kind and class token as not_granted, but it takes no hash, so the text stops where the hex
// digest would stand.
BlobError BlobError::not_granted_unnamed(std::string viewer_key_id) {
  return BlobError(Kind::NotGranted, "viewer " + viewer_key_id + " holds no key_grant for blob ",
                   {});
}

// Kept apart from NotGranted: the viewer is authorized on the blob as a whole and lacks the key
// for one chunk. The need tells which grant would supply it, by stream and epoch or by content
// hash.
BlobError BlobError::chunk_key_not_yet_granted(const BlobHash& sha256, std::string viewer_key_id,
                                               const BlobHash& chunk_sha256, KeyGrantNeed need,
                                               std::uint64_t seq) {
  return BlobError(Kind::ChunkKeyNotYetGranted,
                   "viewer " + viewer_key_id + " is authorized on blob " + hex(sha256) +
                       " but holds no key yet for its chunk seq " + std::to_string(seq) + " (" +
                       hex(chunk_sha256) + "): " + key_grant_need_text(need),
                   {});
}

BlobError BlobError::not_held(const BlobHash& sha256) {
  return BlobError(Kind::NotHeld, "blob " + hex(sha256) + " is not held by this substrate", {});
}

BlobError BlobError::disk_pressure_proxy_refused(std::string tier, std::string operation) {
  return BlobError(Kind::DiskPressureProxyRefused,
                   "disk pressure (" + tier + "): refusing to " + operation +
                       " federation-proxied content; local + family content is unaffected "
                       "\u2014 fetch from another holder",
                   {});
}

BlobError BlobError::quarantine_withheld(std::string holder) {
  return BlobError(Kind::QuarantineWithheld,
                   "withheld from serving: local holder " + holder + " is quarantined", {});
}

BlobError BlobError::epoch_not_current(std::string community_key_id, std::uint64_t epoch) {
  return BlobError(Kind::EpochNotCurrent,
                   "community " + blob::quoted_debug(community_key_id) + " epoch " +
                       std::to_string(epoch) +
                       " is not the current enabled epoch \u2014 a rotated or destroyed epoch "
                       "accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)",
                   {});
}

BlobError BlobError::evicted(const BlobHash& sha256, std::string community_key_id,
                             std::uint64_t epoch, base::Instant evicted_at) {
  return BlobError(Kind::Evicted,
                   "blob " + hex(sha256) + " was evicted at " + base::utc_text(evicted_at) +
                       " by the retention sweep of community " +
                       blob::quoted_debug(community_key_id) + " epoch " + std::to_string(epoch) +
                       " (BLOB_ENCRYPTION_AT_REST.md \u00a711.5)",
                   {});
}

// The community clause appears only when an id is given; without one the text runs straight from
// the scope to "content: this node holds nothing it cannot access".
BlobError BlobError::not_party_to(std::string cohort_scope,
                                  std::optional<std::string> community_key_id) {
  const std::string community =
      community_key_id ? " of community " + blob::quoted_debug(*community_key_id) : std::string();
  return BlobError(Kind::NotPartyTo,
                   "not party to " + cohort_scope + " content" + community +
                       ": this node holds nothing it cannot access (BLOB_REPLICATION.md \u00a74)",
                   {});
}

BlobError BlobError::seal_did_not_open(const BlobHash& sha256) {
  return BlobError(Kind::SealDidNotOpen,
                   "blob " + hex(sha256) +
                       " did not open: authorized, but the AEAD tag did not verify \u2014 almost "
                       "always an associated-data mismatch, not a permissions problem",
                   {});
}

BlobError BlobError::withdrawn(const BlobHash& sha256, std::string binding_row,
                               std::string retired_by) {
  return BlobError(Kind::Withdrawn,
                   "blob " + hex(sha256) + " is withdrawn: its binding row " + binding_row +
                       " was retired by " + retired_by + " (VR 2.3 at the bytes plane)",
                   {});
}

// The catch-all for failures below the blob layer. As with invalid_argument, the prefixed text
// must be formed before detail is moved away.
BlobError BlobError::backend(std::string detail) {
  std::string text = "backend: " + detail;
  return BlobError(Kind::Backend, std::move(text), std::move(detail));
}

namespace {

// Indexed by the numeric value of Kind, so the order here must follow the enum exactly. A new kind
// needs its token at the same position; a missing initializer would compile and leave an empty
// token at the end.
constexpr std::array<std::string_view, BlobError::kKindCount> kClassTokens = {
    "blob_hash_mismatch",
    "blob_inline_size_exceeded",
    "blob_invalid_argument",
    "blob_attestation_emission_failed",
    "blob_trust_below_threshold",
    "blob_hash_matched_known_bad",
    "blob_range_not_satisfiable",
    "blob_range_spans_external_chunk",
    "blob_not_granted",
    "blob_chunk_key_not_yet_granted",
    "blob_not_held",
    "blob_disk_pressure_proxy_refused",
    "blob_quarantine_withheld",
    "blob_epoch_not_current",
    "blob_evicted",
    "blob_not_party_to",
    "blob_seal_did_not_open",
    "blob_withdrawn",
    "blob_backend",
};
// Ties kKindCount to Backend being the last enumerator. It catches a kind added after Backend or a
// stale count, but not two tokens in swapped order.
static_assert(static_cast<std::size_t>(BlobError::Kind::Backend) + 1 == BlobError::kKindCount);

}  // namespace

// There is no bounds check, so kind must be a declared enumerator.
std::string_view blob_error_class_token(BlobError::Kind kind) noexcept {
  return kClassTokens[static_cast<std::size_t>(kind)];
}

std::string_view BlobError::class_token() const noexcept { return blob_error_class_token(kind_); }

// Turns a zero-based offset into a one-based one, so 0 becomes 1. The added one is why the maximum
// itself is refused: 2147483646 still maps to 2147483647, while 2147483647 would overflow.
std::int32_t range_start_to_i32(std::uint64_t start) {
  if (start >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw BlobError::backend("range_start exceeds i32");
  }
  return static_cast<std::int32_t>(start + 1);
}

// A length is not shifted, so unlike a start offset the maximum is accepted: 2147483647 passes and
// 2147483648 throws.
std::int32_t range_length_to_i32(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw BlobError::backend("range length exceeds i32");
  }
  return static_cast<std::int32_t>(length);
}

// The column choice changes only the wording; the limit is the same for both. An oversized value
// is an InvalidArgument error here, whereas the range conversions report Backend.
std::int64_t size_bytes_to_i64(std::uint64_t size, SizeColumn column) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw BlobError::invalid_argument(
        column == SizeColumn::SqliteInteger
            ? "size_bytes exceeds i64 \u2014 federation_blobs.size_bytes is INTEGER"
            : "size_bytes exceeds i64 \u2014 federation_blobs.size_bytes is BIGINT");
  }
  return static_cast<std::int64_t>(size);
}

// Reverses size_bytes_to_i64. The sign is tested before the cast because -1 would otherwise turn
// into 18446744073709551615 and look like a huge blob.
std::uint64_t stored_size_bytes(std::int64_t value) {
  if (value < 0) throw BlobError::backend("size_bytes column went negative \u2014 schema CHECK violated");
  return static_cast<std::uint64_t>(value);
}

// These words are the ones parse_crypto_tier accepts, so the two must change together. The switch
// has no default, which lets a compiler warn about an unhandled tier; the final return covers
// values outside the enum.
std::string_view crypto_tier_label(CryptoTier tier) noexcept {
  switch (tier) {
    case CryptoTier::InvisibleEncrypted:
      return "invisible_encrypted";
    case CryptoTier::CommunityDek:
      return "community_dek";
    case CryptoTier::Plaintext:
      return "plaintext";
  }
  return "plaintext";
}

// A second spelling of the tiers that parse_crypto_tier does not accept: "Plaintext" from here
// parses to nullopt.
std::string_view crypto_tier_name(CryptoTier tier) noexcept {
  switch (tier) {
    case CryptoTier::InvisibleEncrypted:
      return "InvisibleEncrypted";
    case CryptoTier::CommunityDek:
      return "CommunityDek";
    case CryptoTier::Plaintext:
      return "Plaintext";
  }
  return "Plaintext";
}

// Matching is exact and case-sensitive. Unknown text yields nullopt instead of falling back to
// plaintext as the label functions do, so the caller has to decide what an unrecognized tier
// means.
std::optional<CryptoTier> parse_crypto_tier(std::string_view text) noexcept {
  if (text == "invisible_encrypted") return CryptoTier::InvisibleEncrypted;
  if (text == "community_dek") return CryptoTier::CommunityDek;
  if (text == "plaintext") return CryptoTier::Plaintext;
  return std::nullopt;
}

std::string_view storage_kind_label(const BlobBody& body) noexcept {
  if (std::holds_alternative<blob_body::Inline>(body)) return "inline";
  if (std::holds_alternative<blob_body::ChunkDag>(body)) return "chunk_dag";
  const std::string& uri = std::get<blob_body::External>(body).uri;
  return uri.size() >= 5 && uri.starts_with("s3://") ? "s3" : "external_url";
}

// Returns silently on a match and throws otherwise. Empty input is hashed like any other, so it
// passes only against the SHA-256 of zero bytes.
void check_blob_sha256(const BlobHash& declared, std::span<const std::uint8_t> bytes) {
  const BlobHash computed = crypto::sha256(bytes);
  if (computed != declared) throw BlobError::hash_mismatch(declared, computed);
}

// Packs the arguments into a run holding one chunk, calls the run overload, and turns its answer
// back into a plain result: the chunk's hash, or a thrown BlobError. The owner key travels as the
// run's writer key.
BlobHash BlobStorage::put_blob_chunk(std::string_view stream_id, std::uint64_t seq, BlobBody body,
                                     std::uint64_t plaintext_size, std::uint64_t epoch,
                                     std::string_view cohort_scope, CryptoTier crypto_tier,
                                     std::optional<std::string> community_key_id,
                                     std::optional<std::string> owner_key_id,
                                     std::optional<BlobEpochBinding> binding,
                                     std::optional<StreamNonceSlot> nonce_slot) const {
  StreamAppend run;
  run.stream_id = std::string(stream_id);
  run.cohort_scope = std::string(cohort_scope);
  run.community_key_id = std::move(community_key_id);
  run.tier = crypto_tier;
  run.epoch = epoch;
  // The body is moved, so it must not be read afterwards. The sequence number and plaintext size
  // are taken as given, without being compared with the body.
  run.chunks.push_back(ChunkAppend{seq, std::move(body), plaintext_size});
  run.binding = std::move(binding);
  run.writer_key_id = std::move(owner_key_id);
  run.slot = nonce_slot;
  // Overload resolution picks the version taking a StreamAppend, so this does not call itself.
  std::vector<ChunkSlotAnswer> answers = put_blob_chunk(run);
  // Every item of a run is answered, so a run of one yields one answer; an empty list is a
  // broken implementor, not a refusal a caller handles.
  if (answers.empty()) throw std::logic_error("a batch of one answers with one result");
  ChunkSlotAnswer& answer = answers.back();
  // A run reports a refused chunk as a value in its answer list; a single append has no list to
  // return, so the refusal becomes an exception. Moving out of it is fine because answers is
  // local.
  if (BlobError* error = std::get_if<BlobError>(&answer)) throw std::move(*error);
  return std::get<BlobHash>(answer);
}

// Reads the scope from the blob's head, so the body is not fetched through get_blob. No head means
// nullopt.
std::optional<std::string> BlobStorage::blob_cohort_scope(const BlobHash& sha256) const {
  std::optional<BlobHead> head = blob_head(sha256);
  if (!head) return std::nullopt;
  return std::move(head->cohort_scope);
}

// Position i of the result answers hash i, and an absent blob keeps its place as an empty
// optional. A repeated hash is looked up again, and an exception from one lookup ends the whole
// batch.
std::vector<std::optional<BlobBody>> BlobStorage::get_blobs(
    std::span<const BlobHash> hashes) const {
  std::vector<std::optional<BlobBody>> bodies;
  bodies.reserve(hashes.size());
  for (const BlobHash& sha256 : hashes) bodies.push_back(get_blob(sha256));
  return bodies;
}

// Copies inline bodies into memory chosen by the caller and reports one form per hash, in input
// order. The place callback is invoked only for inline bodies, with the index into hashes and the
// exact byte count.
std::vector<BlobStorage::PlacedBody> BlobStorage::get_blobs_into(
    std::span<const BlobHash> hashes, const InlineBodyPlace& place) const {
  const std::vector<std::optional<BlobBody>> bodies = get_blobs(hashes);
  // Results are matched to hashes by index alone, so a differing count would leave the caller
  // unable to tell which body belongs to which hash.
  if (bodies.size() != hashes.size()) {
    throw BlobError::backend("get_blobs answered " + std::to_string(bodies.size()) +
                             " bodies for " + std::to_string(hashes.size()) + " hashes");
  }
  std::vector<PlacedBody> forms;
  forms.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Null stands for two cases, no blob at all or a body that is not inline; the branch below
    // separates them by testing the optional again.
    const auto* bytes = bodies[i] ? std::get_if<blob_body::Inline>(&*bodies[i]) : nullptr;
    if (bytes == nullptr) {
      forms.push_back(bodies[i] ? PlacedBody::NotInline : PlacedBody::Absent);
      continue;
    }
    // The slot must match the body's size exactly, larger ones included, which keeps the copy
    // within bounds. A zero-length body still asks for a slot and accepts an empty one. If a later
    // slot is rejected, bodies copied earlier stay in the caller's memory although no result list
    // is returned.
    const std::span<std::uint8_t> slot = place(i, bytes->bytes.size());
    if (slot.size() != bytes->bytes.size()) {
      throw BlobError::backend("get_blobs_into: the body of " + std::to_string(i) +
                               " was given " + std::to_string(slot.size()) + " bytes for " +
                               std::to_string(bytes->bytes.size()));
    }
    std::copy(bytes->bytes.begin(), bytes->bytes.end(), slot.begin());
    forms.push_back(PlacedBody::Inline);
  }
  return forms;
}

// ---- Stream logs ----

namespace {

// The leaf hashes of the tree over the first `size` leaves (size <= leaves.size()).
std::vector<verify::Hash> stream_leaf_hashes(std::span<const BlobHash> leaves, std::uint64_t size) {
  // Taking more elements than a span holds is undefined behaviour, so both proof functions compare
  // the leaf count with the tree size before calling this.
  return verify::merkle_leaf_hashes(leaves.first(static_cast<std::size_t>(size)));
}

}  // namespace

// Reads a stream id as a blob hash when it is exactly 64 lowercase hex digits, and gives nullopt
// otherwise. Refusing uppercase means one address has just one accepted spelling. An id starting
// with "0a" yields a first byte of 10.
std::optional<BlobHash> stream_inline_leaf_address(std::string_view stream_id) {
  const bool lower_hex =
      stream_id.size() == 64 && std::all_of(stream_id.begin(), stream_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!lower_hex) return std::nullopt;
  // The check above guarantees 32 decoded bytes, which fill a SHA-256 hash exactly, so the copy
  // can neither overrun nor leave a gap.
  const std::vector<std::uint8_t> bytes = base::hex_decode(stream_id);
  BlobHash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Proves a leaf against the tree as it stood at tree_size, ignoring later leaves. With 5 leaves
// and tree_size 4, index 2 is proved over the first four and index 4 gives nullopt. A tree_size of
// 0 also gives nullopt, since no index is below it.
std::optional<verify::MerkleProof> stream_inclusion_proof_from_hashes(
    std::span<const BlobHash> leaves, std::uint64_t leaf_index, std::uint64_t tree_size) {
  if (leaves.size() < tree_size || leaf_index >= tree_size) return std::nullopt;
  std::vector<verify::Hash> hashes = stream_leaf_hashes(leaves, tree_size);
  verify::MerkleProof proof;
  proof.entry_index = leaf_index;
  // Must be copied out before hashes is moved into the path computation below.
  proof.leaf_hash = hashes[static_cast<std::size_t>(leaf_index)];
  // The path and the root in one pass over the leaf hashes, which it uses as working space.
  verify::AuditPathAndRoot path_and_root =
      verify::audit_path_and_root(std::move(hashes), static_cast<std::size_t>(leaf_index));
  proof.siblings = std::move(path_and_root.path);
  proof.root = path_and_root.root;
  return proof;
}

// Shows that the tree of from_size leaves is a prefix of the tree of to_size leaves. Too few
// leaves gives nullopt, and this is tested before the range: going from 5 to 4 with 3 leaves
// returns nullopt, but with 6 leaves it throws.
std::optional<verify::ConsistencyProof> stream_consistency_proof_from_hashes(
    std::span<const BlobHash> leaves, std::uint64_t from_size, std::uint64_t to_size) {
  if (leaves.size() < to_size) return std::nullopt;
  if (from_size == 0 || from_size > to_size) {
    // The TransparencyError is created just for its wording; what callers catch is a BlobError of
    // kind Backend.
    throw BlobError::backend(
        std::string("stream consistency_proof: ") +
        verify::TransparencyError::invalid_range(from_size, to_size, to_size).what());
  }
  verify::ConsistencyProof proof;
  proof.old_tree_size = from_size;
  proof.new_tree_size = to_size;
  // Equal sizes describe the same tree, so the proof carries no hashes and the leaves need not be
  // hashed.
  if (from_size != to_size) {
    proof.proof_hashes = verify::consistency_subproof(stream_leaf_hashes(leaves, to_size),
                                                      static_cast<std::size_t>(from_size));
  }
  return proof;
}

// Loads the stream's whole hash list before checking the arguments, so an out-of-range index still
// costs a full load. The list's order defines the leaf indexes. An empty list gives nullopt for
// any index and size.
std::optional<verify::MerkleProof> BlobStorage::stream_inclusion_proof(
    std::string_view stream_id, std::uint64_t leaf_index, std::uint64_t tree_size) const {
  const std::vector<BlobHash> leaves = load_stream_chunk_hashes(stream_id);
  return stream_inclusion_proof_from_hashes(leaves, leaf_index, tree_size);
}

// Loads the list afresh instead of sharing it with an inclusion proof. For an empty list, a
// positive to_size gives nullopt, while a to_size of 0 reaches the range check and throws.
std::optional<verify::ConsistencyProof> BlobStorage::stream_consistency_proof(
    std::string_view stream_id, std::uint64_t from_size, std::uint64_t to_size) const {
  const std::vector<BlobHash> leaves = load_stream_chunk_hashes(stream_id);
  return stream_consistency_proof_from_hashes(leaves, from_size, to_size);
}

}  // namespace fenra::federation
