#pragma once

// The blob store of the engine: content-addressed blobs and chunk DAGs, live streams of chunks,
// the community data-encryption keys (DEKs) that seal community content, the at-rest key grants
// of self and family content, and the node's own content master and content-KEM identity.
//
// BlobStorage is the one interface the engine's cascades, its bindings and the edge's blob swarm
// call; each backend (SQLite, PostgreSQL) implements it. Every operation is synchronous and
// thread-safe; async callers reach it through the runtime's blocking pool (runtime.hpp). Every
// failure is a BlobError; a missing row is an answer (none, false, an empty list), not an error.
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

// ---- The interface ----

struct StreamSealWrite;

class BlobStorage {
 public:
  virtual ~BlobStorage() = default;

  // Blob reads. get_blob, has_blob (when found) and get_blob_range record an access.
  virtual std::optional<BlobBody> get_blob(const BlobHash& sha256) const = 0;
  // The bodies of `hashes` in their order, each as get_blob answers it, an access recorded on
  // every row found: the reads of one chunk DAG. A backend may read and count them in one
  // transaction; this form asks get_blob for each.
  virtual std::vector<std::optional<BlobBody>> get_blobs(std::span<const BlobHash> hashes) const;
  // get_blobs with each inline body (what get_blob answers as blob_body::Inline) written into
  // memory the caller hands out, so that a DAG read puts its chunk bodies where it hashes and
  // opens them with no vector of their own (no zeroing, no second copy). `place(i, n)` is
  // called once per inline body, in order, on the reading thread, while the backend may hold
  // its transaction; it answers exactly `n` writable bytes for hashes[i] that stay the caller's.
  // Rows, accesses and refusals are get_blobs'. This form copies get_blobs' answer.
  enum class PlacedBody { Absent, Inline, NotInline };
  using InlineBodyPlace = std::function<std::span<std::uint8_t>(std::size_t, std::size_t)>;
  virtual std::vector<PlacedBody> get_blobs_into(std::span<const BlobHash> hashes,
                                                 const InlineBodyPlace& place) const;
  virtual bool has_blob(const BlobHash& sha256) const = 0;
  virtual std::optional<BlobRange> get_blob_range(const BlobHash& sha256, std::uint64_t range_start,
                                                  std::uint64_t range_end) const = 0;
  virtual std::optional<BlobHead> blob_head(const BlobHash& sha256) const = 0;
  virtual std::optional<BlobProvenance> blob_provenance(const BlobHash& sha256) const = 0;
  // The cohort scope the blob's row is stored at, none when this node holds no row for it; the
  // rendition placement rule reads it (rules/rendition_placement.hpp). Without an override it is
  // the scope of blob_head. A relational store fails with backend "blob_cohort_scope: {cause}".
  virtual std::optional<std::string> blob_cohort_scope(const BlobHash& sha256) const;

  // Blob rows.
  virtual void store_blob_local(const BlobHash& sha256, const BlobBody& body,
                                const std::optional<std::string>& media_type,
                                std::string_view cohort_scope, CryptoTier crypto_tier,
                                const std::optional<std::string>& author_key_id) const = 0;
  virtual void put_blob(const BlobHash& sha256, const BlobBody& body,
                        const std::optional<std::string>& media_type, std::string_view cohort_scope,
                        CryptoTier crypto_tier, const std::optional<std::string>& author_key_id,
                        const HoldsBytesClaim& claim) const = 0;
  virtual bool delete_blob(const BlobHash& sha256) const = 0;

  // Chunk appends. The run form answers one entry per chunk in input order, or throws for a
  // refusal of the whole run; the single form is a run of one and answers (or throws) that
  // chunk's answer.
  virtual std::vector<ChunkSlotAnswer> put_blob_chunk(const StreamAppend& run) const = 0;
  BlobHash put_blob_chunk(std::string_view stream_id, std::uint64_t seq, BlobBody body,
                          std::uint64_t plaintext_size, std::uint64_t epoch,
                          std::string_view cohort_scope, CryptoTier crypto_tier,
                          std::optional<std::string> community_key_id,
                          std::optional<std::string> owner_key_id,
                          std::optional<BlobEpochBinding> binding,
                          std::optional<StreamNonceSlot> nonce_slot) const;
  virtual void put_blob_chunks(const ChunkManifest& manifest,
                               const std::vector<BlobBody>& chunk_bodies) const = 0;

  // Stream chunk reads (pure reads).
  virtual StreamChunks stream_chunks(std::string_view stream_id) const = 0;
  virtual std::vector<StreamPosition> stream_positions_of_chunk(
      const BlobHash& chunk_sha) const = 0;
  virtual std::optional<StreamChunk> stream_chunk_at(std::string_view stream_id,
                                                     std::uint64_t seq) const = 0;

  // Sealed adoption: the envelope verbatim, its binding and the claim, in one unit.
  virtual BlobHash adopt_sealed_blob_at(BlobBytes envelope,
                                        const std::optional<BlobEpochBinding>& binding,
                                        const std::optional<SignedHoldsBytesClaim>& claim,
                                        std::string_view cohort_scope,
                                        std::string_view author_key_id,
                                        const std::optional<std::string>& media_type,
                                        CryptoTier tier) const = 0;

  // At-rest grants and the pending key-grant ledger.
  virtual std::uint64_t put_at_rest_grants(const BlobHash& at_rest_sha256,
                                           const std::vector<AtRestGrant>& grants,
                                           std::string_view cohort_scope) const = 0;
  virtual std::vector<PendingKeyGrant> key_grant_pending_list(
      const BlobHash& at_rest_sha256, std::string_view cohort_scope) const = 0;
  virtual void key_grant_pending_delete(const BlobHash& at_rest_sha256,
                                        std::string_view cohort_scope,
                                        std::string_view attestation_id) const = 0;

  // Content master and content-KEM identity, each created on first use and never replaced.
  virtual ContentMasterRecord load_or_init_content_master() const = 0;
  virtual ContentMasterKey resolve_content_master_key() const = 0;
  virtual ContentKemPublicKeys load_or_init_content_kem_identity() const = 0;
  virtual ContentKemPrivateHalves load_content_kem_private_halves() const = 0;

  // Community DEK epochs.
  virtual std::uint64_t community_dek_current_epoch(std::string_view community_key_id,
                                                    std::string_view minter_key_id) const = 0;
  virtual std::uint64_t community_dek_bump_epoch(std::string_view community_key_id,
                                                 std::string_view minter_key_id) const = 0;
  virtual std::vector<std::pair<std::uint64_t, CommunityDekKeyState>> community_dek_epochs(
      std::string_view community_key_id, std::string_view minter_key_id) const = 0;
  virtual std::optional<base::Instant> community_dek_minted_at(std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::uint64_t epoch) const = 0;
  virtual std::vector<std::string> community_dek_communities() const = 0;
  virtual void community_dek_set_retain_past_epochs(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::optional<std::uint64_t> retain_past_epochs) const = 0;
  // The retention policy of the (community, minter) epoch record: how many past epochs keep
  // their objects. None retains every past epoch: no record, no value, or a negative one.
  virtual std::optional<std::uint64_t> community_dek_retain_past_epochs(
      std::string_view community_key_id, std::string_view minter_key_id) const = 0;

  // Community DEK key states.
  virtual std::optional<CommunityDekKeyState> community_dek_key_state(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::uint64_t epoch) const = 0;
  virtual void community_dek_set_key_state(std::string_view community_key_id,
                                           std::string_view minter_key_id, std::uint64_t epoch,
                                           CommunityDekKeyState target) const = 0;

  // Community DEK member grants.
  virtual bool community_dek_has_member_grant(std::string_view community_key_id,
                                              std::string_view minter_key_id, std::int64_t epoch,
                                              std::string_view member_key_id) const = 0;
  virtual bool community_dek_put_member_grant(std::string_view community_key_id,
                                              std::string_view minter_key_id, std::int64_t epoch,
                                              std::string_view member_key_id,
                                              std::string_view wrap_algorithm,
                                              std::string_view wrapped_dek) const = 0;
  virtual std::vector<std::string> community_dek_member_grant_recipients(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::int64_t epoch) const = 0;
  virtual std::vector<MinterEpoch> community_dek_member_grant_epochs(
      std::string_view community_key_id, const std::vector<std::string>& member_key_ids) const = 0;
  virtual std::optional<std::string> community_dek_get_self_retention(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::int64_t epoch) const = 0;
  virtual std::optional<WrappedDek> community_dek_member_grant_wrap(
      std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch,
      std::string_view member_key_id) const = 0;

  // Community DEK blob bindings.
  virtual std::optional<BlobEpochBinding> community_dek_blob_epoch(
      const BlobHash& at_rest_sha256) const = 0;
  virtual std::optional<CommunityBlobBinding> community_dek_blob_binding(
      const BlobHash& at_rest_sha256) const = 0;
  virtual std::uint64_t community_dek_epoch_object_count(std::string_view community_key_id,
                                                         std::string_view minter_key_id,
                                                         std::uint64_t epoch) const = 0;
  // The at-rest digests of the live (not evicted) objects bound to one epoch, in store order.
  // Failure: backend "evict epoch select: {error}".
  virtual std::vector<BlobHash> community_dek_live_epoch_objects(std::string_view community_key_id,
                                                                 std::string_view minter_key_id,
                                                                 std::uint64_t epoch) const = 0;
  // In one transaction: deletes the at-rest grants and the blob rows of the epoch's live objects
  // and stamps their bindings evicted at `now`; the bindings stamped. All or nothing: a failure
  // rolls everything back (backend "evict epoch delete: {error}" on SQLite; PostgreSQL names
  // the step, "evict epoch tx/grants/blobs/binding/commit: {error}" or the community lock's).
  virtual std::uint64_t community_dek_evict_epoch_objects(std::string_view community_key_id,
                                                          std::string_view minter_key_id,
                                                          std::uint64_t epoch,
                                                          const base::Instant& now) const = 0;
  virtual std::vector<std::string> community_dek_minters_granting(
      std::string_view community_key_id, std::uint64_t epoch,
      std::string_view member_key_id) const = 0;
  virtual std::optional<std::string> minter_of_blob(const BlobHash& at_rest_sha256) const = 0;

  // ---- Community DEK minting and sealing ----
  // A backend that does not carry one of these answers BlobError backend "<name> not
  // implemented for this backend" (the default bodies).

  // This node's self-retention row of an epoch it mints (wrap algorithm
  // "aes256_gcm_content_master", key state enabled, `minted_at` as given); nothing when the
  // row exists, so the first mint of an epoch wins. Failure "community_dek_put_self_retention:
  // {cause}".
  virtual void community_dek_put_self_retention(std::string_view community_key_id,
                                                std::string_view minter_key_id,
                                                std::uint64_t epoch, std::string_view wrapped_dek,
                                                const base::Instant& minted_at) const;
  // Whether the epoch's key-grant set is owed: it has member grants and its row's emission
  // watermark is unset or older than the newest of them. False without a DEK row. Reads only.
  virtual bool community_dek_key_grant_dirty(std::string_view community_key_id,
                                             std::string_view minter_key_id,
                                             std::uint64_t epoch) const;
  // Binds a freshly stored blob to the epoch that sealed it, only while that epoch's DEK is
  // enabled and the epoch is its counter's current one (0 without a pointer row), tested in the
  // same step as the insert. True when bound, or when the digest already has a binding of any
  // epoch; false when refused (the caller reports the epoch as not current).
  virtual bool community_dek_bind_blob_epoch(const BlobHash& at_rest_sha256,
                                             std::string_view community_key_id,
                                             std::string_view minter_key_id,
                                             std::uint64_t epoch) const;
  // ---- Key grant sets: the reads of assembly, the emission ledger and admission's writes ----
  // Each default answers BlobError backend "<name> not implemented for this backend", so a
  // backend that does not carry one fails loudly. Grant rows are only ever added: an existing
  // (item, recipient) row is skipped and kept as it was.
  //
  // The at-rest grants of the blob to recipients other than this node's own retention wrap
  // ("__persist_self__"), ascending by recipient.
  virtual std::vector<AtRestGrant> list_at_rest_grants(const BlobHash& at_rest_sha256) const;
  // The member wraps of one community DEK epoch, ascending by member (as AtRestGrant: the
  // member is the recipient).
  virtual std::vector<AtRestGrant> community_dek_member_grants_for_epoch(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::uint64_t epoch) const;


  // ---- At-rest cascade: single at-rest grants ----
  // A backend that does not carry one of these answers BlobError backend "<name> not
  // implemented for this backend".

  // The (wrap_algorithm, wrapped_dek) of the grant of (blob, recipient), or none. Reads only.
  // Failure "get_at_rest_grant: {cause}".
  virtual std::optional<WrappedDek> get_at_rest_grant(const BlobHash& at_rest_sha256,
                                                      std::string_view recipient_key_id) const;
  // Inserts one grant; a row already held for (blob, recipient) stays unchanged and the call
  // still succeeds. Failure "put_at_rest_grant: {cause}".
  virtual void put_at_rest_grant(const BlobHash& at_rest_sha256, std::string_view recipient_key_id,
                                 std::string_view wrap_algorithm, std::string_view wrapped_dek,
                                 std::string_view cohort_scope) const;
  // ---- Blob writes: the gate and the custody-claim write ----
  // Defaults refuse as not carried (BlobError backend "<name> not implemented for this
  // backend") until a backend carries them.

  // The store's perceptual-hash matcher slot: a copy of the handle, none when the slot is empty.
  virtual std::shared_ptr<const blob::PerceptualHashMatcher> perceptual_hash_matcher() const;

  // ---- The claim index ----
  // The attesters of the live holds_bytes claims for the blob, each once, in the order first met
  // (whom a puller may ask): all of them when the bytes are here, else those asserted under 24 h
  // ago. The default answers BlobError backend "list_holders not implemented for this backend".
  virtual std::vector<std::string> list_holders(const BlobHash& sha256) const;

  // ---- Streams: key epoch rows and their grants ----
  // Reads are pure; a missing row is an absent answer or an empty list.

  // The stream's newest key epoch, its owner and whether it holds any chunk.
  virtual StreamKeyState stream_key_state(std::string_view stream_id) const;
  // Every key epoch of the stream, ascending (listed by stream, not by owner).
  virtual std::vector<StreamKeyRow> stream_dek_list(std::string_view stream_id) const;
  // Stores the row's stream_id, epoch, owner_key_id, cohort_scope, group_key_id and
  // self_retention_wrap unless (stream, epoch) already has a row, in one unit; answers the row
  // stored for (stream, epoch), whoever wrote it. An epoch beyond the signed 64-bit range is
  // invalid argument "stream epoch exceeds i64" before the store is touched.
  virtual StreamKeyRow stream_dek_insert(const StreamKeyRow& row) const;
  // The wraps `sealer_key_id` wrote for (stream, epoch), by recipient key id in byte order.
  virtual std::vector<StreamDekGrant> stream_dek_grants(std::string_view stream_id,
                                                        std::int64_t epoch,
                                                        std::string_view sealer_key_id) const;
  // One sealer's wraps of a stream epoch in one unit; a wrap already stored for (stream, epoch,
  // sealer, recipient) stays. Answers the number newly stored.
  virtual std::uint64_t stream_dek_put_grants(std::string_view stream_id, std::int64_t epoch,
                                              std::string_view sealer_key_id,
                                              std::string_view cohort_scope,
                                              const std::vector<StreamDekGrant>& wraps) const;

  // The emission ledger: `key_grant_emitted_at` of the row owning each axis. A watermark is the
  // newest `created_at` of the axis's counting grants (none without one); a mark moves the
  // ledger to `at` only where it is NULL or earlier, never back; a dirty list names the owed
  // axes whose counting grants are newer than their ledger value (or never emitted).
  virtual std::optional<base::Instant> community_dek_key_grant_watermark(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::uint64_t epoch) const;
  virtual void community_dek_mark_key_grant_emitted(std::string_view community_key_id,
                                                    std::string_view minter_key_id,
                                                    std::uint64_t epoch,
                                                    const base::Instant& at) const;
  // Ascending by community, then epoch.
  virtual std::vector<CommunityDekEpochRef> community_dek_list_key_grant_dirty(
      std::string_view minter_key_id) const;
  // Counting grants leave out this node's own retention wrap.
  virtual std::optional<base::Instant> blob_key_grant_watermark(
      const BlobHash& at_rest_sha256) const;
  virtual void blob_mark_key_grant_emitted(const BlobHash& at_rest_sha256,
                                           const base::Instant& at) const;
  // The author's invisible-encrypted blobs, ascending by hash.
  virtual std::vector<BlobHash> blob_list_key_grant_dirty(std::string_view author_key_id) const;
  // Counting grants are those sealed by the stream row's owner.
  virtual std::optional<base::Instant> stream_dek_key_grant_watermark(std::string_view stream_id,
                                                                      std::uint64_t epoch) const;
  virtual void stream_dek_mark_key_grant_emitted(std::string_view stream_id, std::uint64_t epoch,
                                                 const base::Instant& at) const;
  // Ascending by stream, then epoch.
  virtual std::vector<StreamDekEpochRef> stream_dek_list_key_grant_dirty(
      std::string_view owner_key_id) const;

  // Admission's writes. The grant writes are one transaction each (all the set's rows or none)
  // and answer the rows inserted; an epoch above 2^63 - 1 writes nothing.
  virtual std::uint64_t community_dek_put_member_grants(
      std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
      const std::vector<AtRestGrant>& wraps) const;
  // Re-points to `minter_key_id` every binding of (community, epoch) that names another minter
  // for which this node holds neither a DEK row nor a member grant; answers the rows changed.
  virtual std::uint64_t rebind_stranded_blob_epochs(std::string_view community_key_id,
                                                    std::string_view minter_key_id,
                                                    std::uint64_t epoch) const;
  // The bindings of (community, epoch) that name a minter other than `minter_key_id`, each with
  // its blob's author, ascending by digest; an epoch above 2^63 - 1 has none.
  virtual std::vector<AuthoredBlobBinding> community_dek_bindings_of_other_minters(
      std::string_view community_key_id, std::string_view minter_key_id,
      std::uint64_t epoch) const;
  // Re-points the blob's binding to `to_minter_key_id` only while it still names
  // `from_minter_key_id`; answers whether it changed.
  virtual bool rebind_blob_epoch(const BlobHash& at_rest_sha256,
                                 std::string_view from_minter_key_id,
                                 std::string_view to_minter_key_id) const;
  // Records a content set admitted before its bytes; an entry already held keeps its first
  // `created_at`.
  virtual void key_grant_pending_put(const BlobHash& at_rest_sha256,
                                     std::string_view cohort_scope,
                                     std::string_view attestation_id,
                                     std::string_view signer_key_id) const;

  // ---- At-rest reads and re-keying: the per-blob and per-stream-epoch wraps of self and
  // family content that the viewer reads consult and the re-keys for newcomers extend. Wraps
  // are returned as stored; nothing here opens or checks one (the wrap of one recipient is the
  // sealed reads' get_at_rest_grant). Pure reads. Each default answers
  // BlobError backend "<name> not implemented for this backend". ----

  // The recipients of the blob's grants other than this node's self-retention row, ascending.
  virtual std::vector<std::string> list_at_rest_grant_recipients(
      const BlobHash& at_rest_sha256) const;
  // The blobs with a grant recorded under `cohort_scope` to one of `recipient_key_ids` that
  // also keep this node's self-retention row, each once, ascending. An empty list answers
  // empty without touching the store.
  virtual std::vector<BlobHash> list_at_rest_blobs_for_recipients(
      std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const;
  // The epochs of this node's own streams at `cohort_scope` whose owner-sealed set holds a wrap
  // for one of `recipient_key_ids`, each once, by stream then epoch. An empty list answers
  // empty without touching the store.
  virtual std::vector<StreamDekEpoch> stream_dek_list_for_recipients(
      std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const;

  // ---- Sealed reads: the stream-key grants a reader of sealed chunks may take. A backend that
  // does not carry it answers BlobError backend "<name> not implemented for this backend". ----

  // The wraps of (stream, epoch) addressed to the recipient, one per sealer, by ascending
  // sealer key id, as stored. An epoch above the signed 64-bit range matches no row.
  virtual std::vector<StreamDekRecipientGrant> stream_dek_grants_for_recipient(
      std::string_view stream_id, std::uint64_t epoch, std::string_view recipient_key_id) const;

  // ---- Scope blobs: caller-sealed symbols of scope-private records, one row per (record id,
  // symbol index). Local at-rest state of this node: never federated, never signed, carrying no
  // holder or trust. The store neither opens nor checks a seal. Both operations run on the
  // writer without a transaction. A backend that does not carry them answers BlobError backend
  // "<name> not implemented for this backend". ----

  // Stores the symbol unless (record_id, symbol_index) already has a row: the first write wins,
  // bytes and epoch, and a repeat is no error. An epoch above 2^63 - 1 is refused as invalid
  // argument "group_dek_epoch exceeds i64 — ..." before the store is touched. Failure
  // "put_scope_blob: {cause}".
  virtual void put_scope_blob(const ScopeRecordId& record_id, std::uint16_t symbol_index,
                              const ScopeBlobNonce& nonce,
                              std::span<const std::uint8_t> ciphertext, const ScopeBlobTag& tag,
                              const GroupDekRef& group_dek_ref) const;
  // The stored symbol, none without a row. A read that finds the row moves its
  // last_accessed_at (the least-recently-used signal) to now, in the same hold of the writer.
  // A row out of shape is BlobError backend with its column's text; failure
  // "get_scope_blob: {cause}".
  virtual std::optional<ScopeBlobSymbol> get_scope_blob(const ScopeRecordId& record_id,
                                                        std::uint16_t symbol_index) const;

  // ---- Stream seal: the storage step that turns a live stream into a stored chunk DAG. ----

  // The deployment's largest inline body: the bound of every inline row this store accepts,
  // which the seal's planning splits a sealed manifest under. A setting of the store; reads
  // nothing.
  virtual std::uint64_t inline_bytes_cap() const {
    throw BlobError::backend("inline_bytes_cap not implemented for this backend");
  }

  // In one unit: the root as a chunk_dag row, each child as an inline row related to it, with a
  // binding the root (and children) bound to the epoch, and every chunk row of the stream
  // stamped sealed. Refuses before any write the floor, a body or child over the inline cap or
  // not hashing to its address, a size beyond the signed range; inside the unit an abandoned
  // stream, a chunk count other than the one the manifest was built over ("the stream moved
  // under the seal"), and a binding whose epoch is no longer the enabled current one
  // (EpochNotCurrent). Every refusal stores nothing; storing the same DAG again only restamps.
  virtual void seal_stream_with_scope(const StreamSealWrite& write) const {
    (void)write;
    throw BlobError::backend("seal_stream_with_scope not implemented for this backend");
  }

  // Turns an adopted sealed manifest (an inline row at a sealed tier) into a chunk DAG when the
  // stream holds exactly `expected_chunk_count` chunk rows, stamping every chunk row of the
  // stream sealed, in one unit. Checks nothing of the viewer or the chunks' keys: the engine's
  // promotion does that before it asks. Throws BlobError backend for a store failure.
  virtual ManifestPromotion promote_adopted_manifest(const BlobHash& sha256,
                                                     std::string_view stream_id,
                                                     std::uint64_t expected_chunk_count) const {
    (void)sha256, (void)stream_id, (void)expected_chunk_count;
    throw BlobError::backend("promote_adopted_manifest not implemented for this backend");
  }

  // Relates an adopted child manifest to its paged root at `child_index` (below 2^63; the
  // caller refuses larger ones), in one unit: both rows must be held, and an index holds one
  // child for good (recording the same child again answers kRecorded). Throws BlobError
  // backend "record_manifest_child: {cause}" for a store failure.
  virtual ManifestChildOutcome record_manifest_child(const BlobHash& root_sha256,
                                                     std::uint64_t child_index,
                                                     const BlobHash& child_sha256) const {
    (void)root_sha256, (void)child_index, (void)child_sha256;
    throw BlobError::backend("record_manifest_child not implemented for this backend");
  }
  // The children recorded for the paged root `root_sha256`, by ascending index; empty for a flat
  // manifest or an unknown root. A reader's query. Throws BlobError backend
  // "manifest_children: {cause}" for a store failure, "negative child_index" or "stream-sth
  // root_hash column expected 32 bytes, got {n}" for a row out of shape (the first one).
  virtual std::vector<ManifestChildRow> manifest_children(const BlobHash& root_sha256) const {
    (void)root_sha256;
    throw BlobError::backend("manifest_children not implemented for this backend");
  }
  // Whether `child_sha256` is related to the paged root `root_sha256` at some index: the page
  // belongs to that DAG without anything being opened. Throws BlobError backend
  // "is_manifest_child: {cause}" for a store failure.
  virtual bool is_manifest_child(const BlobHash& root_sha256, const BlobHash& child_sha256) const {
    (void)root_sha256, (void)child_sha256;
    throw BlobError::backend("is_manifest_child not implemented for this backend");
  }

  // ---- Stream logs ----
  // Every stream is an RFC 6962 log whose leaves are its chunks' SHA-256 values in seq order,
  // read from the chunk index (nothing of the log is stored beside it). A stream without chunk
  // rows whose id is 64 lower-case hex digits naming a stored inline blob is that blob's
  // one-leaf log; any other stream without chunk rows has no leaves. Pure reads; callers include
  // fenra/verify/transparency.hpp for the proof records.

  // The leaves. Throws BlobError backend "load stream chunk hashes: {cause}" (a stored value of
  // another length than 32 included) or "load inline blob leaf: {cause}".
  virtual std::vector<BlobHash> load_stream_chunk_hashes(std::string_view stream_id) const {
    (void)stream_id;
    throw BlobError::backend("load_stream_chunk_hashes not implemented for this backend");
  }
  // stream_inclusion_proof_from_hashes over the stream's leaves.
  std::optional<verify::MerkleProof> stream_inclusion_proof(std::string_view stream_id,
                                                            std::uint64_t leaf_index,
                                                            std::uint64_t tree_size) const;
  // stream_consistency_proof_from_hashes over the stream's leaves.
  std::optional<verify::ConsistencyProof> stream_consistency_proof(std::string_view stream_id,
                                                                   std::uint64_t from_size,
                                                                   std::uint64_t to_size) const;

  // ---- Stream abandonment and the holdings of one attester ----

  // In one unit, for the stream's owner `caller_key_id` (compared byte for byte): tombstones the
  // stream (abandoned_at), deletes its index rows and per-epoch counters, and evicts the blob
  // rows of its sealed chunks (invisible_encrypted, community_dek) with their key grants and
  // community-epoch bindings; plaintext chunk rows stay. An unknown stream, another owner (also
  // for a stream already abandoned), and a stream with a sealed index row are answered and
  // change nothing; the owner asking again answers `already`. Throws BlobError backend
  // "abandon_stream_floor...: {cause}" for a store failure.
  virtual AbandonFloorOutcome abandon_stream_floor(std::string_view stream_id,
                                                   std::string_view caller_key_id) const;

  // The blobs `attesting_key_id` claims to hold: the 32-byte digest each of its fresh (asserted
  // less than 24 hours ago), unretracted holds_bytes claims names first in "evidence_refs" (64
  // hex digits, either case), each once, in the order first met. Whether the bytes are held
  // here is not asked. A pure read; throws BlobError backend "list_held_by...: {cause}".
  virtual std::vector<BlobHash> list_held_by(std::string_view attesting_key_id) const;
};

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
