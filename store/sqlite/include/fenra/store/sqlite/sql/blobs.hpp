#pragma once

// The SQLite statements of the blob store (federation_blobs), with the child lists of chunk
// manifests (federation_manifest_children), the community-key binding of sealed blobs
// (federation_community_blob_epoch, written here only by adoption and removed by delete_blob)
// and the holds_bytes claims kept in federation_attestations.
//
// Every function takes the connection it runs on and binds every value as a parameter; each
// statement checks before it runs that the prepared text takes exactly the values bound. The
// reads blob_head, blob_provenance, blob_cohort_scope, sweep_candidates, pinned_blob_bytes and
// list_local_holders record no access and open no transaction: they run on a borrowed reader or
// on the writer. Every other function is one transaction ("BEGIN DEFERRED" ... "COMMIT") and must
// run on the writer under its mutex; a failure anywhere in it, and every outcome that is not a
// success, rolls the transaction back, so the tables hold what they held before.
//
// Access accounting: get_blob, get_blob_range (even when the range is not satisfiable) and a
// has_blob that finds the row add 1 to access_count and set last_accessed_at to the caller's now.
// The stamp is kept in federation_blob_access, never in the blob row: updating the row would
// rewrite its inline body. A row is written with its first stamp (the columns of the same names
// in federation_blobs, copied by the insert trigger); sweep_candidates reads the stamps there.
//
// Instants are written as stored_instant_text (UTC, 0/3/6/9 fraction digits, "+00:00"), whose
// text order is time order; the sweep's "least recently accessed first" relies on that.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a column of the wrong
// storage class (bytes are read only from BLOB columns, text only from UTF-8 TEXT). The calling
// operation wraps either as "<operation>: <what()>". These functions raise no refusal of their
// own: refusals are the outcome values below.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/store/common/blob_chunk_row.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

// ---- Reads ----

struct BlobRow {
  std::string storage_kind;
  std::optional<BlobBytes> bytes_inline;    // "inline" and "chunk_dag" (the manifest)
  std::optional<std::string> external_ref;  // "s3" and "external_url"
  std::int64_t size_bytes = 0;
  std::optional<std::string> media_type;
  std::string crypto_tier;
  // get_blobs_into only: the inline bytes went to the caller's memory, not bytes_inline.
  bool body_placed = false;

  bool operator==(const BlobRow&) const = default;
};

// The ColumnType of a typeof() word other than "blob" and "null".
ColumnType column_type_of(const std::string& body_type);

// The whole row, or none; a found row counts as one access at `now`.
std::optional<BlobRow> get_blob(Connection& writer, const BlobHash& sha256, base::Instant now);
// get_blob for each of `hashes` in one transaction, the rows in their order.
std::vector<std::optional<BlobRow>> get_blobs(Connection& writer,
                                              std::span<const BlobHash> hashes,
                                              base::Instant now);
// get_blobs with the bodies get_blob would answer as inline bytes read into place(i, n).
std::vector<std::optional<BlobRow>> get_blobs_into(
    Connection& writer, std::span<const BlobHash> hashes, base::Instant now,
    const std::function<std::span<std::uint8_t>(std::size_t, std::size_t)>& place);

// Whether the blob is stored; a found row counts as one access at `now`.
bool has_blob(Connection& writer, const BlobHash& sha256, base::Instant now);

// The outcomes of a range read.
namespace stored_range {
struct Absent {
  bool operator==(const Absent&) const = default;
};
// `start` lies at or past the end (a stored negative size counts as 0).
struct RangeNotSatisfiable {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  bool operator==(const RangeNotSatisfiable&) const = default;
};
// The bytes of an inline blob or of a sealed DAG, sliced inside SQLite.
struct RangeBytes {
  BlobBytes bytes;
  bool operator==(const RangeBytes&) const = default;
};
// A plaintext chunk DAG: the caller walks the manifest's chunks over the clamped range.
struct ManifestForRange {
  BlobBytes manifest;
  std::uint64_t start = 0;
  std::uint64_t end_inclusive = 0;  // clamped to size - 1
  bool operator==(const ManifestForRange&) const = default;
};
// An external blob: its head and the clamped range, for the caller to resolve.
struct HeadOnly {
  std::string storage_kind;
  std::int64_t size_bytes = 0;
  std::optional<std::string> external_ref;
  std::optional<std::string> media_type;
  std::string crypto_tier;
  std::uint64_t start = 0;
  std::uint64_t end_inclusive = 0;
  bool operator==(const HeadOnly&) const = default;
};
}  // namespace stored_range
using BlobRangeOutcome =
    std::variant<stored_range::Absent, stored_range::RangeNotSatisfiable, stored_range::RangeBytes,
                 stored_range::ManifestForRange, stored_range::HeadOnly>;

// Bytes start ..= end_inclusive of a blob (end clamped to the last byte). The caller has refused
// start > end_inclusive. Every outcome but Absent counts as one access at `now`.
BlobRangeOutcome get_blob_range(Connection& writer, const BlobHash& sha256, std::uint64_t start,
                                std::uint64_t end_inclusive, base::Instant now);

struct BlobHeadRow {
  std::string storage_kind;
  std::string crypto_tier;
  std::string cohort_scope;
  std::int64_t size_bytes = 0;
  bool operator==(const BlobHeadRow&) const = default;
};
std::optional<BlobHeadRow> blob_head(Connection& connection, const BlobHash& sha256);

struct BlobProvenanceRow {
  std::optional<std::string> author_key_id;
  std::string cohort_scope;
  // The community of the blob's epoch binding (an evicted binding still counts).
  std::optional<std::string> community_key_id;
  bool operator==(const BlobProvenanceRow&) const = default;
};
std::optional<BlobProvenanceRow> blob_provenance(Connection& connection, const BlobHash& sha256);

std::optional<std::string> blob_cohort_scope(Connection& connection, const BlobHash& sha256);

// One eviction candidate of the blob sweep.
struct BlobSweepCandidate {
  BlobHash sha256{};
  std::uint64_t size_bytes = 0;    // a negative stored value reads as 0
  std::uint64_t access_count = 0;  // likewise
  // A stored text that is not RFC 3339 with an offset (e.g. SQLite's own date text) reads as
  // the time of the sweep, which ranks the blob among the most recently used.
  base::Instant last_accessed_at;
  std::optional<std::string> media_type;
  std::optional<std::string> author_key_id;
  bool operator==(const BlobSweepCandidate&) const = default;
};
// At most `limit` blobs, least recently accessed first, then least often accessed. A row whose
// address is not 32 bytes is skipped.
std::vector<BlobSweepCandidate> sweep_candidates(Connection& connection, std::int64_t limit);

// The bytes held under the given media types (0 for none).
std::uint64_t pinned_blob_bytes(Connection& connection,
                                const std::vector<std::string>& media_types);

// The key ids whose standing holds_bytes claims cite the blob, each once, in the order first
// met: the claims of type "holds_bytes:sha256:" + the first 8 hex digits whose envelope lists the
// full lower-case hex hash in "evidence_refs", less those their own attester withdrew or
// recanted ("references_attestation_id"). Empty when the blob is not stored; no age is read.
// The statements run one after another without a transaction.
std::vector<std::string> list_local_holders(Connection& connection, const BlobHash& sha256);
// The claim index a puller asks: the same claims, read whether or not the blob is stored, each
// with an asserted_at that parses; when the blob is not stored here only the claims fresh at
// `now` count (asserted less than 24 hours before it).
std::vector<std::string> list_holders(Connection& connection, const BlobHash& sha256,
                                      base::Instant now);

// ---- Writes ----

// The columns of this node's holds_bytes claim as the blob writes insert it. attested_key_id is
// the attester itself, weight 0, no expiry, no post-quantum completion; admitted_at is allocated
// by the write (the next serve position of the attestation table).
using HoldsBytesClaimRow = store::blob::HoldsBytesClaimRow;

struct PutBlobRequest {
  BlobHash sha256{};
  std::string storage_kind;
  std::optional<BlobBytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;  // the operation has refused a size above the signed range
  std::optional<std::string> media_type;
  base::Instant last_accessed_at;
  std::string cohort_scope;
  std::string crypto_tier;
  std::optional<std::string> author_key_id;
  HoldsBytesClaimRow claim;
  // The bytes were stored by an earlier write: only the claim is added (and the author set if
  // the row has none), provided the row exists.
  bool announce_only = false;
  // With announce_only: the row must also carry a live (not evicted) community-key binding.
  bool requires_live_epoch_binding = false;
};

enum class PutBlobOutcome { kStored, kNotHeld };

// Stores the blob (an existing row is kept as it is) and inserts the claim, in one transaction.
// A claim whose attestation_id exists fails the whole write, blob insert included.
PutBlobOutcome put_blob(Connection& writer, const PutBlobRequest& request);

// Which community key sealed an adopted blob.
struct AdoptedBlobBindingRow {
  std::string community_key_id;
  std::string minter_key_id;
  std::uint64_t epoch = 0;  // bound as the smaller of itself and the largest signed 64-bit value
};

struct AdoptSealedBlobRequest {
  BlobHash sha256{};   // the hash of the envelope
  BlobBytes envelope;  // stored inline; its length is the row's size
  std::optional<std::string> media_type;
  base::Instant now;
  std::string cohort_scope;
  std::string crypto_tier;
  std::optional<std::string> author_key_id;
  std::optional<AdoptedBlobBindingRow> binding;  // kept when the blob has none yet
  std::optional<HoldsBytesClaimRow> claim;
};

// Stores a sealed blob received from a holder, with its binding and claim, in one transaction.
// `step`, when given, names the statement running ("begin", "insert", "bind", "claim",
// "commit"), so a failure can say where it came from.
void adopt_sealed_blob_at(Connection& writer, const AdoptSealedBlobRequest& request,
                          std::string_view* step = nullptr);

// Inserts the chunks in order in one transaction (an existing address is kept); the first
// failing row leaves none of the batch behind.
void put_blob_chunks(Connection& writer, const std::vector<BlobChunkRow>& rows, base::Instant now);

struct PromotionOutcome {
  enum class Kind {
    kPromoted,
    kAlreadyDag,
    kAbsent,
    kPlaintextTier,  // only a sealed manifest is promoted here
    kCountMismatch,  // chunk_count holds the number of chunk rows found
    kOtherKind,      // storage_kind holds the stored kind
  };
  Kind kind = Kind::kAbsent;
  std::int64_t chunk_count = 0;
  std::string storage_kind;
  bool operator==(const PromotionOutcome&) const = default;
};

// Turns an adopted sealed manifest into a chunk DAG when the stream holds exactly the expected
// number of chunks, stamping every chunk row of the stream sealed_at. Every outcome but
// kPromoted leaves the store unchanged.
PromotionOutcome promote_adopted_manifest_to_dag(Connection& writer, const BlobHash& sha256,
                                                 std::string_view stream_id,
                                                 std::uint64_t expected_chunk_count,
                                                 base::Instant sealed_at);

// Deletes the blob, its child list, and the blob rows and epoch bindings of those manifest
// children that no other root names, with its own binding, in one transaction; returns the blob
// rows removed for the blob itself (0 when absent; the children are removed regardless). A
// child another manifest shares stays whole; stream chunk rows, grants and claims are left
// alone.
std::int64_t delete_blob(Connection& writer, const BlobHash& sha256);

}  // namespace fenra::store::sqlite
