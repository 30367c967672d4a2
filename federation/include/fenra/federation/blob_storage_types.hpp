#pragma once

// The values and the error of the blob store (blob_storage.hpp, generated from
// federation/src/blob_ops.tsv, declares the BlobStorage interface over them): content addresses
// and bodies, chunk-DAG manifests, stream chunks and their key epochs, the community
// data-encryption keys (DEKs) that seal community content, the at-rest key grants of self and
// family content, and the node's own content master and content-KEM identity.
//
// Numbers: epochs, sequence numbers and sizes are unsigned 64-bit in this interface and signed
// 64-bit INTEGER in the tables, so a value of 2^63 or more is refused before a write and a
// negative stored value reads back as 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {

namespace blob {
class PerceptualHashMatcher;
}

}  // namespace fenra::federation

namespace fenra::verify {
struct MerkleProof;
struct ConsistencyProof;
}  // namespace fenra::verify

namespace fenra::federation {

// A content address: the SHA-256 of the stored bytes (of the envelope, for a sealed blob).
using BlobHash = std::array<std::uint8_t, 32>;
using BlobBytes = std::vector<std::uint8_t>;

// ---- Errors ----

// The id of an operator's known-bad hash database; renders in its debug form
// `HashDatabaseId("id")`.
struct HashDatabaseId {
  std::string id;
  bool operator==(const HashDatabaseId&) const = default;
};

// The key a viewer waits for on a chunk it is authorized to read.
namespace key_grant_need {
struct Stream {
  std::string stream_id;
  std::uint64_t epoch = 0;
  bool operator==(const Stream&) const = default;
};
struct Content {
  std::string at_rest_sha256;  // lower-case hex
  bool operator==(const Content&) const = default;
};
}  // namespace key_grant_need
using KeyGrantNeed = std::variant<key_grant_need::Stream, key_grant_need::Content>;
// "key_grant:stream:v1 for stream {stream_id} epoch {epoch}" or
// "key_grant:content:v1 for {at_rest_sha256}".
std::string key_grant_need_text(const KeyGrantNeed& need);

// The one error of the blob store and the chunk-DAG cascade. The class token (class_token) is
// what leaves the store; what() is the full sentence for the log and for wrapping callers.
// Numbers render as the log reads them: scores as their shortest decimal (no exponent, no
// point for a whole number), sizes and epochs in decimal; community key ids of EpochNotCurrent,
// Evicted and NotPartyTo in quoted form.
class BlobError : public base::Error {
 public:
  // The order is the variant index and the class-token table's.
  enum class Kind {
    HashMismatch,
    InlineSizeExceeded,
    InvalidArgument,
    AttestationEmissionFailed,
    TrustBelowThreshold,
    HashMatchedKnownBad,
    RangeNotSatisfiable,
    RangeSpansExternalChunk,
    NotGranted,
    ChunkKeyNotYetGranted,
    NotHeld,
    DiskPressureProxyRefused,
    QuarantineWithheld,
    EpochNotCurrent,
    Evicted,
    NotPartyTo,
    SealDidNotOpen,
    Withdrawn,
    Backend,
  };
  static constexpr std::size_t kKindCount = 19;

  // "blob hash mismatch: expected sha256={expected}, computed={computed}"
  static BlobError hash_mismatch(const BlobHash& expected, const BlobHash& computed);
  // "inline blob size {size} exceeds deployment cap {cap} bytes; use BlobBody::External for
  // larger payloads"
  static BlobError inline_size_exceeded(std::uint64_t size, std::uint64_t cap);
  static BlobError invalid_argument(std::string detail);  // "invalid argument: {detail}"
  static BlobError attestation_emission_failed(std::string detail);
  // The attestation-emission error of a node without the hybrid signer a federation-tier
  // holds_bytes claim needs ("hybrid-only: this engine has no PQC LocalSigner ...").
  static BlobError no_hybrid_announcer();
  // "trust score {score} for key_id={key_id} is below threshold {threshold}"
  static BlobError trust_below_threshold(std::string key_id, double score, double threshold);
  // "hash matched known-bad database HashDatabaseId(\"{id}\") (score {score} >= threshold
  // {threshold})"
  static BlobError hash_matched_known_bad(HashDatabaseId database, double score,
                                          double threshold);
  static BlobError range_not_satisfiable(std::uint64_t start, std::uint64_t size);
  static BlobError range_spans_external_chunk(const BlobHash& chunk);
  static BlobError not_granted(std::string viewer_key_id, const BlobHash& sha256);
  // The same refusal before the blob is known (an epoch's grant opened for a member): "viewer
  // {viewer} holds no key_grant for blob " with the blob name left empty for the caller.
  static BlobError not_granted_unnamed(std::string viewer_key_id);
  // The retryable refusal: the viewer is authorized but its key grant has not arrived.
  static BlobError chunk_key_not_yet_granted(const BlobHash& sha256, std::string viewer_key_id,
                                             const BlobHash& chunk_sha256, KeyGrantNeed need,
                                             std::uint64_t seq);
  static BlobError not_held(const BlobHash& sha256);
  // tier: the pressure tier's name; operation: the refused act ("serve", "accept", ...).
  static BlobError disk_pressure_proxy_refused(std::string tier, std::string operation);
  static BlobError quarantine_withheld(std::string holder);
  static BlobError epoch_not_current(std::string community_key_id, std::uint64_t epoch);
  static BlobError evicted(const BlobHash& sha256, std::string community_key_id,
                           std::uint64_t epoch, base::Instant evicted_at);
  static BlobError not_party_to(std::string cohort_scope,
                                std::optional<std::string> community_key_id);
  static BlobError seal_did_not_open(const BlobHash& sha256);
  static BlobError withdrawn(const BlobHash& sha256, std::string binding_row,
                             std::string retired_by);
  static BlobError backend(std::string detail);  // "backend: {detail}"

  Kind kind() const noexcept { return kind_; }
  // The stable lower snake-case token of the variant ("blob_backend", ...).
  std::string_view class_token() const noexcept;
  std::string_view kind_token() const noexcept { return class_token(); }
  // The variant's own message: the detail of InvalidArgument, AttestationEmissionFailed and
  // Backend; empty for the others (their fields are in what()).
  const std::string& detail() const noexcept { return detail_; }

 private:
  BlobError(Kind kind, std::string text, std::string detail)
      : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// The class token of variant index `kind`.
std::string_view blob_error_class_token(BlobError::Kind kind) noexcept;

// The blob store's integer conversions; each throws its fixed BlobError when the value does not
// fit. `SizeColumn` names the backend whose column text the refusal carries.
enum class SizeColumn { SqliteInteger, PostgresBigint };
// range start + 1, the 1-based start of a database substring: Backend "range_start exceeds i32".
std::int32_t range_start_to_i32(std::uint64_t start);
// Backend "range length exceeds i32".
std::int32_t range_length_to_i32(std::uint64_t length);
// InvalidArgument "size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER" (or BIGINT).
std::int64_t size_bytes_to_i64(std::uint64_t size, SizeColumn column);
// Backend "size_bytes column went negative — schema CHECK violated".
std::uint64_t stored_size_bytes(std::int64_t value);

// ---- Values ----

// The at-rest tier of a stored blob; the byte values are the wire's.
enum class CryptoTier : std::uint8_t { InvisibleEncrypted = 0, CommunityDek = 1, Plaintext = 2 };
// "invisible_encrypted", "community_dek", "plaintext": the column and wire words.
std::string_view crypto_tier_label(CryptoTier tier) noexcept;
// "InvisibleEncrypted", "CommunityDek", "Plaintext": the form the storage-floor texts print.
std::string_view crypto_tier_name(CryptoTier tier) noexcept;
// The three words exactly; none for any other text.
std::optional<CryptoTier> parse_crypto_tier(std::string_view text) noexcept;

// One chunk of a chunk-DAG manifest in manifest order.
struct ManifestChunk {
  BlobHash sha256{};
  std::uint32_t size = 0;
  std::optional<std::uint64_t> seq;    // positioned manifests (v2 and later)
  std::optional<std::uint64_t> epoch;  // likewise
  bool operator==(const ManifestChunk&) const = default;
};

// A flat chunk-DAG manifest (version 1, 2 or 4): its chunks in order, their total plaintext
// size, for the sealed versions the stream it was sealed from and the chunks' tier, and for
// version 4 how its chunks are keyed ("stream_epoch", the one defined value).
struct ChunkManifest {
  std::uint64_t v = 1;
  std::vector<ManifestChunk> chunks;
  std::uint64_t total_size = 0;
  std::optional<std::string> stream_id;
  std::optional<CryptoTier> chunk_tier;
  std::optional<std::string> chunk_keys;  // version 4 only
  bool operator==(const ChunkManifest&) const = default;
};

// The body of a stored blob.
namespace blob_body {
struct Inline {
  BlobBytes bytes;
  bool operator==(const Inline&) const = default;
};
struct External {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;
  bool operator==(const External&) const = default;
};
struct ChunkDag {
  ChunkManifest manifest;
  bool operator==(const ChunkDag&) const = default;
};
}  // namespace blob_body
using BlobBody = std::variant<blob_body::Inline, blob_body::External, blob_body::ChunkDag>;

// The storage_kind word to store for a body: "inline", "chunk_dag", "s3" (an External whose uri
// starts with "s3://") or "external_url".
std::string_view storage_kind_label(const BlobBody& body) noexcept;
// HashMismatch unless the SHA-256 of `bytes` is `declared`.
void check_blob_sha256(const BlobHash& declared, std::span<const std::uint8_t> bytes);

struct BlobHead {
  std::string storage_kind;
  CryptoTier crypto_tier = CryptoTier::Plaintext;
  std::string cohort_scope;
  std::uint64_t size_bytes = 0;
  bool operator==(const BlobHead&) const = default;
};

struct BlobProvenance {
  std::optional<std::string> author_key_id;
  std::string cohort_scope;
  std::optional<std::string> community_key_id;  // present when the blob has an epoch binding
  bool operator==(const BlobProvenance&) const = default;
};

// The answer of a range read.
namespace blob_range {
struct Bytes {
  BlobBytes bytes;
  bool operator==(const Bytes&) const = default;
};
struct External {
  std::string external_uri;
  std::optional<std::string> media_type;
  std::uint64_t size_bytes = 0;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_inclusive = 0;  // after clamping to size - 1
  bool operator==(const External&) const = default;
};
}  // namespace blob_range
using BlobRange = std::variant<blob_range::Bytes, blob_range::External>;

// The community DEK (community, minter, epoch) that sealed a community-tier blob or chunk.
struct BlobEpochBinding {
  std::string community_key_id;
  std::string minter_key_id;
  std::uint64_t epoch = 0;
  bool operator==(const BlobEpochBinding&) const = default;
};

// A community blob binding with the author the bound blob's row names (none when the store holds
// no blob row for it, or the row names no author).
struct AuthoredBlobBinding {
  BlobHash at_rest_sha256{};
  std::string minter_key_id;
  std::optional<std::string> author_key_id;
  bool operator==(const AuthoredBlobBinding&) const = default;
};

// A binding row with its eviction stamp (as stored; none while the bytes are held).
struct CommunityBlobBinding {
  BlobEpochBinding binding;
  std::optional<std::string> evicted_at;
  bool operator==(const CommunityBlobBinding&) const = default;
};

enum class CommunityDekKeyState { Enabled, Disabled, Destroyed };

// ---- Streams ----

// The STREAM-nonce slot of a chunk sealed under its stream's epoch key.
struct StreamNonceSlot {
  std::uint32_t counter = 0;  // the chunk's position in its epoch, from 0
  bool last = false;          // the epoch's terminator chunk
  bool operator==(const StreamNonceSlot&) const = default;
};

// At most this many chunks per (stream, epoch): the STREAM-nonce counter space.
inline constexpr std::uint64_t kMaxChunksPerEpoch = 16777216;

// One chunk of an append run.
struct ChunkAppend {
  std::uint64_t seq = 0;
  BlobBody body;  // only Inline is accepted
  std::uint64_t plaintext_size = 0;
};

// An append run: one to 64 chunks of one stream, at one epoch, scope and tier.
struct StreamAppend {
  std::string stream_id;
  std::string cohort_scope;
  std::optional<std::string> community_key_id;
  CryptoTier tier = CryptoTier::Plaintext;
  std::uint64_t epoch = 0;
  std::vector<ChunkAppend> chunks;
  std::optional<BlobEpochBinding> binding;
  std::optional<std::string> writer_key_id;  // none for an unattributed (commons) append
  std::optional<StreamNonceSlot> slot;       // a stream-keyed append: exactly one chunk
  bool adopt = false;                        // the bytes come from a peer
};

// One chunk's answer: its address, or that chunk's refusal.
using ChunkSlotAnswer = std::variant<BlobHash, BlobError>;

struct StreamChunk {
  std::uint64_t seq = 0;
  BlobHash chunk_sha{};
  std::uint64_t epoch = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t plaintext_size = 0;
  CryptoTier crypto_tier = CryptoTier::Plaintext;
  std::string cohort_scope;
  bool operator==(const StreamChunk&) const = default;
};

struct StreamRow {
  std::string cohort_scope;
  std::optional<std::string> community_key_id;
  std::optional<std::string> owner_key_id;
  bool operator==(const StreamRow&) const = default;
};

// One snapshot of a stream: its chunks in seq order, the largest signed tree size, its row.
struct StreamChunks {
  std::vector<StreamChunk> chunks;
  std::optional<std::uint64_t> sth_tree_size;
  std::optional<StreamRow> stream;
  bool operator==(const StreamChunks&) const = default;
};

struct StreamPosition {
  std::string stream_id;
  StreamChunk chunk;
  bool operator==(const StreamPosition&) const = default;
};

// One stream key epoch this node sealed (federation_stream_deks) with its epoch's chunk count.
// Stored integers below zero read as 0.
struct StreamKeyRow {
  std::string stream_id;
  std::uint64_t epoch = 0;
  std::string owner_key_id;         // the stream's single sender, the only sealer under the key
  std::string cohort_scope;         // "self" or "family"
  std::string group_key_id;         // the self identity or family key the stream is sealed for
  std::string self_retention_wrap;  // the epoch key under this node's content master
  std::uint64_t chunk_count = 0;    // 0 when the epoch has no count row
  bool closed = false;              // no further data chunk may be sealed under it
  bool terminated = false;          // its terminator is stored: nothing more may be appended
  bool operator==(const StreamKeyRow&) const = default;
};

// The key state of one stream. A peer's stream has no epoch here (it is known through its
// grants only); an unclaimed stream has no owner.
struct StreamKeyState {
  std::optional<StreamKeyRow> latest_epoch;
  bool has_chunks = false;
  std::optional<std::string> owner_key_id;
  bool operator==(const StreamKeyState&) const = default;
};

// One recipient wrap of a stream key epoch, kept as written.
struct StreamDekGrant {
  std::string recipient_key_id;
  std::string wrap_algorithm;
  std::string wrapped_dek;
  bool operator==(const StreamDekGrant&) const = default;
};

// A terminator's seq is this base plus its epoch; producer seqs stay below it.
inline constexpr std::uint64_t TERMINATOR_SEQ_BASE = 4611686018427387904ULL;  // 2^62
// The highest counter a STREAM nonce carries.
inline constexpr std::uint32_t kStreamCounterLimit = 4294967295U;
// An epoch holding this many chunks takes no further data chunk: its last slot is the
// terminator's (one below kMaxChunksPerEpoch).
inline constexpr std::uint64_t kNonceCapRollPoint = kMaxChunksPerEpoch - 1;

// ---- Scope blobs ----

// The addressing and seal parts of one symbol of a scope-private record: the caller's 32-byte
// keyed-hash record id, and the XChaCha20-Poly1305 nonce and tag the caller sealed it with.
using ScopeRecordId = std::array<std::uint8_t, 32>;
using ScopeBlobNonce = std::array<std::uint8_t, 24>;
using ScopeBlobTag = std::array<std::uint8_t, 16>;

// The community data-encryption key epoch that sealed a symbol. The store keeps the epoch only;
// the key id is the caller's to know.
struct GroupDekRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
  bool operator==(const GroupDekRef&) const = default;
};

// One stored symbol as read back: the caller's bytes exactly as written, with the epoch of the
// key that sealed them.
struct ScopeBlobSymbol {
  std::uint16_t symbol_index = 0;
  ScopeBlobNonce nonce{};
  BlobBytes ciphertext;
  ScopeBlobTag tag{};
  std::uint64_t group_dek_epoch = 0;
  bool operator==(const ScopeBlobSymbol&) const = default;
};
// The same value under the name the row decoders give it.
using ScopeBlobRow = ScopeBlobSymbol;

// ---- Key material of this node ----

struct ContentMasterRecord {
  std::string key_kind;                       // "software" or "hardware"
  std::optional<std::string> master_key_b64;  // software only
  std::string descriptor;
  bool operator==(const ContentMasterRecord&) const = default;
};

using ContentMasterKey = std::array<std::uint8_t, 32>;

struct ContentKemPublicKeys {
  std::string content_x25519_pubkey_b64;
  std::string content_ml_kem_768_pubkey_b64;
  bool operator==(const ContentKemPublicKeys&) const = default;
};

// Secret: the holder wipes the private halves when it is done (crypto::secure_wipe).
struct ContentKemPrivateHalves {
  std::array<std::uint8_t, 32> x25519_private{};
  BlobBytes ml_kem_768_private;  // the 64-byte key-generation seed for rows this node wrote
  BlobBytes ml_kem_768_public;
};

// ---- Grants ----

// One recipient's wrap of a blob's DEK.
struct AtRestGrant {
  std::string recipient_key_id;
  std::string wrap_algorithm;
  std::string wrapped_dek;
  bool operator==(const AtRestGrant&) const = default;
};

struct PendingKeyGrant {
  std::string attestation_id;
  std::string signer_key_id;
  bool operator==(const PendingKeyGrant&) const = default;
};

struct WrappedDek {
  std::string wrap_algorithm;
  std::string wrapped_dek;
  bool operator==(const WrappedDek&) const = default;
};

struct MinterEpoch {
  std::string minter_key_id;
  std::int64_t epoch = 0;
  bool operator==(const MinterEpoch&) const = default;
};

// One stream key wrap addressed to a recipient, with the sealer whose set it came from.
struct StreamDekRecipientGrant {
  std::string sealer_key_id;
  std::string recipient_key_id;
  std::string wrap_algorithm;
  std::string wrapped_dek;
  bool operator==(const StreamDekRecipientGrant&) const = default;
};

// ---- Blob writes ----

// The claim put_blob records beside the row.
struct HoldsBytesClaim {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash;  // lower-case hex
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::uint64_t size = 0;
  base::Instant scrub_timestamp;
  base::Instant asserted_at;
};

// A signed holds_bytes attestation and the byte size it declares, as an adoption stores it.
struct SignedHoldsBytesClaim {
  records::Attestation attestation;
  std::uint64_t size = 0;
};

// ---- Key grant sets ----

// One stream DEK epoch this node sealed (the key epoch row of the streams above, under the name
// the key-grant code uses).
using StreamDekEpoch = StreamKeyRow;

// A community DEK epoch of one minter whose key grant set is owed (the minter is implied).
struct CommunityDekEpochRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
  bool operator==(const CommunityDekEpochRef&) const = default;
};

// A stream DEK epoch whose key grant set is owed, with the row's scope and owner.
struct StreamDekEpochRef {
  std::string stream_id;
  std::uint64_t epoch = 0;
  std::string cohort_scope;
  std::string owner_key_id;
  bool operator==(const StreamDekEpochRef&) const = default;
};

// What record_manifest_child found: the relation recorded (or already recorded the same), the
// root or the child not held, or another child recorded at that index (`recorded_child`).
struct ManifestChildOutcome {
  enum class Kind { kRecorded, kRootNotHeld, kChildNotHeld, kConflict } kind = Kind::kRecorded;
  BlobHash recorded_child{};  // kConflict only
  bool operator==(const ManifestChildOutcome&) const = default;
};

// One recorded child of a paged root: its place in the root and the child manifest's address,
// as the store decoded the relation row.
struct ManifestChildRow {
  std::uint64_t child_index = 0;
  BlobHash child_sha256{};
  bool operator==(const ManifestChildRow&) const = default;
};

// What promote_adopted_manifest found: the row turned into a chunk DAG, already one, absent, a
// plaintext row (only a sealed manifest is adopted and promoted), a stream holding another
// number of chunk rows than the manifest names (`chunk_count` holds the number found), or a row
// of another storage kind (`storage_kind` holds it). Every kind but kPromoted changed nothing.
struct ManifestPromotion {
  enum class Kind { kPromoted, kAlreadyDag, kAbsent, kPlaintextTier, kCountMismatch, kOtherKind };
  Kind kind = Kind::kAbsent;
  std::int64_t chunk_count = 0;
  std::string storage_kind;
  bool operator==(const ManifestPromotion&) const = default;
};

// ---- Stream abandonment (the owner gives up an unsealed stream) ----

// What an abandonment did: `already` when the stream was abandoned before (nothing changed),
// the index rows deleted, and the summed size_bytes of the sealed chunk rows evicted with them
// (a negative or absent size adds 0).
struct AbandonOutcome {
  bool already = false;
  std::uint64_t chunks_dropped = 0;
  std::uint64_t bytes_evicted = 0;
  bool operator==(const AbandonOutcome&) const = default;
};

// What abandon_stream_floor found: no stream row, a stream whose owner is not the caller (or
// that has none), a stream with a sealed index row, or done with `outcome`. Every kind but
// kDone wrote nothing.
struct AbandonFloorOutcome {
  enum class Kind { kStreamUnknown, kStreamNotOwned, kStreamSealed, kDone };
  Kind kind = Kind::kStreamUnknown;
  AbandonOutcome outcome;  // kDone only
  bool operator==(const AbandonFloorOutcome&) const = default;
};

// ---- Placed reads ----

// The member types of BlobStorage (BlobStorage::PlacedBody, BlobStorage::InlineBodyPlace).
namespace blob_storage {
// What get_blobs_into found for one hash: no row, an inline body written where the caller
// placed it, or a body of another kind (read it with get_blob).
enum class PlacedBody { Absent, Inline, NotInline };
// `place(i, n)`: exactly `n` writable bytes, the caller's, for the inline body of hashes[i].
using InlineBodyPlace = std::function<std::span<std::uint8_t>(std::size_t, std::size_t)>;
}  // namespace blob_storage

// ---- Stream logs: the tree over a list of leaves ----

// The 32-byte content address a stream id names when it is exactly 64 lower-case hex digits
// (the id of an inline blob's one-leaf log); none for any other id, upper-case hex included.
std::optional<BlobHash> stream_inline_leaf_address(std::string_view stream_id);

// The inclusion proof of leaf `leaf_index` in the tree over the first `tree_size` of `leaves`
// (each leaf-hashed as given): none when fewer leaves are held or leaf_index >= tree_size.
std::optional<verify::MerkleProof> stream_inclusion_proof_from_hashes(
    std::span<const BlobHash> leaves, std::uint64_t leaf_index, std::uint64_t tree_size);
// The RFC 6962 consistency proof between the trees over the first `from_size` and the first
// `to_size` of `leaves` (empty when the sizes are equal): none when fewer than to_size leaves are
// held; for from_size 0 or above to_size, BlobError backend "stream consistency_proof: invalid
// consistency-proof range: from={from} to={to} (tree_size={to})".
std::optional<verify::ConsistencyProof> stream_consistency_proof_from_hashes(
    std::span<const BlobHash> leaves, std::uint64_t from_size, std::uint64_t to_size);

// One sealed child manifest of a paged root: its stored bytes, its index among the root's
// children and its address (the SHA-256 of the bytes).
struct StreamSealChild {
  BlobBytes envelope;
  std::uint64_t index = 0;
  BlobHash sha256{};
  bool operator==(const StreamSealChild&) const = default;
};

// What seal_stream_with_scope records; the caller built and sealed every byte of it.
struct StreamSealWrite {
  BlobBytes body;                         // the root manifest as stored
  std::vector<StreamSealChild> children;  // empty for a root that lists its chunks
  BlobHash sha256{};                      // of `body`: the DAG's address
  std::uint64_t size_bytes = 0;           // the root row's size_bytes
  std::uint64_t chunk_count = 0;          // the chunk rows the manifest was built over
  std::optional<BlobEpochBinding> binding;  // the community epoch whose key sealed the DAG
  std::string stream_id;
  std::string cohort_scope;
  std::optional<std::string> media_type;
  CryptoTier tier = CryptoTier::Plaintext;
};

}  // namespace fenra::federation
