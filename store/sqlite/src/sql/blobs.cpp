#include "fenra/store/sqlite/sql/blobs.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/store/common/blob/holds_claims.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "sql/chunk_reads.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using store::blob::cites_hash;
using store::blob::parsed_envelope;

// The row with its body's type, which typeof() reads from the record header without loading
// the body; the body itself is then read by rowid through incremental blob I/O straight into
// the answer, rather than as a column value SQLite first assembles in a buffer of its own.
constexpr std::string_view kGetBlob =
    "SELECT storage_kind, typeof(bytes_inline), external_ref, size_bytes, media_type, "
    "crypto_tier, rowid FROM federation_blobs WHERE sha256 = ?1";
// The stamp lives in its own small table: an UPDATE of the blob row would rewrite its body.
// The insert trigger seeds a stamp for every row, so the insert arm only meets a row whose stamp
// was lost, and counts this access as its first.
// The head a placed read needs, answered from the head index alone (storage_kind, crypto_tier
// and size_bytes follow bytes_inline in the record: read from the table, each costs a walk over
// the body's overflow pages), then the body's type from the record header by rowid.
constexpr std::string_view kPlacedBlobHead =
    "SELECT storage_kind, crypto_tier, rowid FROM federation_blobs INDEXED BY "
    "federation_blobs_head WHERE sha256 = ?1";
constexpr std::string_view kPlacedBodyType =
    "SELECT typeof(bytes_inline) FROM federation_blobs WHERE rowid = ?1";
constexpr std::string_view kRecordAccess =
    "INSERT INTO federation_blob_access (sha256, last_accessed_at, access_count) VALUES (?1, ?2, "
    "1) ON CONFLICT (sha256) DO UPDATE SET access_count = access_count + 1, last_accessed_at = "
    "excluded.last_accessed_at";
// The stamp of a row read earlier, outside this transaction: a row deleted since is not
// stamped (its stamp went with it, and the foreign key refuses a stamp without its row).
constexpr std::string_view kRecordHeldAccess =
    "INSERT INTO federation_blob_access (sha256, last_accessed_at, access_count) SELECT ?1, ?2, "
    "1 WHERE EXISTS (SELECT 1 FROM federation_blobs WHERE sha256 = ?1) ON CONFLICT (sha256) DO "
    "UPDATE SET access_count = access_count + 1, last_accessed_at = excluded.last_accessed_at";
constexpr std::string_view kRangeHead =
    "SELECT storage_kind, size_bytes, external_ref, media_type, crypto_tier FROM "
    "federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kRangeSlice =
    "SELECT substr(bytes_inline, ?2, ?3) FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kRangeManifest =
    "SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kHasBlob = "SELECT COUNT(*) FROM federation_blobs WHERE sha256 = ?1";
// Answered from the head index alone: read from the table, the columns after bytes_inline cost a
// walk over the body's overflow pages, and the planner would take the primary key's index.
constexpr std::string_view kBlobHead =
    "SELECT storage_kind, crypto_tier, cohort_scope, size_bytes FROM federation_blobs INDEXED BY "
    "federation_blobs_head WHERE sha256 = ?1";
constexpr std::string_view kBlobProvenance =
    "SELECT b.author_key_id, b.cohort_scope, e.community_key_id FROM federation_blobs b LEFT "
    "JOIN federation_community_blob_epoch e ON e.at_rest_sha256 = b.sha256 WHERE b.sha256 = ?1";
constexpr std::string_view kBlobCohortScope =
    "SELECT cohort_scope FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kSweepCandidates =
    "SELECT b.sha256, b.size_bytes, a.access_count, a.last_accessed_at, b.media_type, "
    "b.author_key_id FROM federation_blob_access a INDEXED BY "
    "federation_blob_access_eviction_score JOIN federation_blobs b ON b.sha256 = a.sha256 ORDER "
    "BY a.last_accessed_at ASC, a.access_count ASC LIMIT ?1";
constexpr std::string_view kPinnedBytesHead =
    "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs WHERE media_type IN (";

constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kAnnouncedHeld =
    "SELECT EXISTS(SELECT 1 FROM federation_blobs WHERE sha256 = ?1) AND (?2 OR EXISTS(SELECT 1 "
    "FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?1 AND evicted_at IS NULL))";
constexpr std::string_view kSetAuthor =
    "UPDATE federation_blobs SET author_key_id = ?2 WHERE sha256 = ?1 AND author_key_id IS NULL";
constexpr std::string_view kInsertClaim =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, tier, cohort_scope, admitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
constexpr std::string_view kAdoptBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, cohort_scope, crypto_tier, author_key_id) "
    "VALUES (?1, 'inline', ?2, NULL, ?3, ?4, ?5, 0, ?6, ?7, ?8) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kAdoptBinding =
    "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (at_rest_sha256) DO NOTHING";
constexpr std::string_view kInsertChunk =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0) ON "
    "CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kPromoteHead =
    "SELECT storage_kind, crypto_tier FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kStreamChunkCount =
    "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1";
constexpr std::string_view kMarkDag =
    "UPDATE federation_blobs SET storage_kind = 'chunk_dag' WHERE sha256 = ?1";
constexpr std::string_view kSealStreamChunks =
    "UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1";
// The children a deletion of the root takes along: those no other root names. A chunk or page
// that another DAG shares stays with its row and binding, so deleting one DAG never leaves
// another one short of a child.
constexpr std::string_view kManifestChildren =
    "SELECT c.child_sha256 FROM federation_manifest_children c WHERE c.root_sha256 = ?1 AND NOT "
    "EXISTS (SELECT 1 FROM federation_manifest_children o WHERE o.child_sha256 = c.child_sha256 "
    "AND o.root_sha256 <> c.root_sha256)";
constexpr std::string_view kDeleteBinding =
    "DELETE FROM federation_community_blob_epoch WHERE at_rest_sha256 = ?1";
constexpr std::string_view kDeleteBlob = "DELETE FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kDeleteChildList =
    "DELETE FROM federation_manifest_children WHERE root_sha256 = ?1";
constexpr std::string_view kPresent = "SELECT 1 FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kHoldsClaims =
    "SELECT attestation_id, attesting_key_id, attestation_envelope, asserted_at FROM "
    "federation_attestations WHERE attestation_type = ?1";
constexpr std::string_view kWithdrawals =
    "SELECT attestation_envelope FROM federation_attestations WHERE (attestation_type = ?1 OR "
    "attestation_type = ?3) AND attesting_key_id = ?2";

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

Statement keyed(Connection& connection, std::string_view sql, const BlobHash& sha256,
                int parameters = 1) {
  Statement statement = prepare_with_parameters(connection, sql, parameters);
  statement.bind_blob(1, sha256);
  return statement;
}

PromotionOutcome promotion(PromotionOutcome::Kind kind, std::int64_t chunk_count = 0,
                           std::string storage_kind = {}) {
  return PromotionOutcome{kind, chunk_count, std::move(storage_kind)};
}

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

void record_access(Connection& writer, const BlobHash& sha256, base::Instant now) {
  keyed(writer, kRecordAccess, sha256, 2).bind(2, stored_instant_text(now)).run();
}

// admitted_at of a new attestation row: after every admission position already stored, so that
// a peer reading the attestation feed by position never misses this row.
base::Instant next_attestation_position(Connection& writer) {
  return select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
}

void insert_claim(Connection& writer, const HoldsBytesClaimRow& claim, base::Instant admitted_at) {
  Statement insert = prepare_with_parameters(writer, kInsertClaim, 18);
  insert.bind(1, claim.attestation_id)
      .bind(2, claim.attesting_key_id)
      .bind(3, claim.attesting_key_id)  // a holder claim attests its own holding
      .bind(4, claim.attestation_type)
      .bind(5, std::nullopt)  // the claim carries no weight; a stored 0 would not be what it signs
      .bind(6, stored_instant_text(claim.asserted_at))
      .bind(7, std::nullopt)
      .bind(8, claim.attestation_envelope)
      .bind_blob(9, claim.original_content_hash)
      .bind(10, claim.scrub_signature_classical)
      .bind(11, claim.scrub_signature_pqc)
      .bind(12, claim.scrub_key_id)
      .bind(13, stored_instant_text(claim.scrub_timestamp))
      .bind(14, std::nullopt)
      .bind(15, claim.persist_row_hash)
      .bind(16, claim.tier)
      .bind(17, claim.cohort_scope)
      .bind(18, stored_instant_text(admitted_at));
  insert.run();
}

void bind_optional_bytes(Statement& statement, int index, const std::optional<BlobBytes>& bytes) {
  if (bytes) {
    statement.bind_blob(index, *bytes);
  } else {
    statement.bind(index, std::nullopt);
  }
}

// Whether the attester withdrew or recanted the claim: one of its own "withdraws" or "recants"
// envelopes names the claim in "references_attestation_id". A withdrawal by any other key does
// not count.
bool withdrawn_by_attester(Connection& connection, const std::string& attesting_key_id,
                           const std::string& attestation_id) {
  Statement statement = prepare_with_parameters(connection, kWithdrawals, 3);
  statement.bind_all("withdraws", attesting_key_id, "recants");
  while (statement.step()) {
    const std::optional<json::Value> envelope =
        parsed_envelope(RowReader(statement).text("attestation_envelope"));
    if (envelope && store::blob::names_attestation(*envelope, attestation_id)) return true;
  }
  return false;
}

}  // namespace

// ---- Column reads ----

// ---- Reads ----

ColumnType column_type_of(const std::string& body_type) {
  return body_type == "text"      ? ColumnType::kText
         : body_type == "integer" ? ColumnType::kInteger
                                  : ColumnType::kReal;
}

namespace {

// Whether get_blob answers the row's body as inline bytes: an inline row, or a sealed manifest
// (handed back sealed). A plaintext manifest is parsed instead; any other kind is external.
bool inline_body_form(const std::string& storage_kind, const std::string& crypto_tier) {
  return storage_kind == "inline" || (storage_kind == "chunk_dag" && crypto_tier != "plaintext");
}

// The row of get_blob with no access recorded; an inline-form body goes to `place_inline` when
// given (body_placed), every other body to bytes_inline.
std::optional<BlobRow> read_unstamped_blob_row(Connection& connection, const BlobHash& sha256,
                                               const BodyPlace* place_inline) {
  std::optional<BlobRow> row;
  std::string body_type;
  std::int64_t rowid = 0;
  {
    Statement select = keyed(connection, kGetBlob, sha256);
    if (!select.step()) return row;
    const RowReader reader(select);
    row.emplace();
    row->storage_kind = reader.text("storage_kind");
    body_type = select.column_text(1);
    row->external_ref = reader.optional_text("external_ref");
    row->size_bytes = reader.int64("size_bytes");
    row->media_type = reader.optional_text("media_type");
    row->crypto_tier = reader.text("crypto_tier");
    rowid = select.column_int64(6);
  }
  if (body_type == "blob") {
    if (place_inline != nullptr && inline_body_form(row->storage_kind, row->crypto_tier)) {
      connection.read_blob_value_into("federation_blobs", "bytes_inline", rowid, *place_inline);
      row->body_placed = true;
    } else {
      row->bytes_inline = connection.read_blob_value("federation_blobs", "bytes_inline", rowid);
    }
  } else if (body_type != "null") {
    throw RowError::invalid_column_type(1, "bytes_inline", column_type_of(body_type));
  }
  return row;
}

// The row of get_blob, its access recorded when found; the caller holds the transaction.
std::optional<BlobRow> read_blob_row(Connection& writer, const BlobHash& sha256,
                                     base::Instant now) {
  std::optional<BlobRow> row = read_unstamped_blob_row(writer, sha256, nullptr);
  if (row) record_access(writer, sha256, now);
  return row;
}

// read_blob_row for get_blobs_into: a body that get_blob hands back as inline bytes (an inline
// row, a sealed manifest) is read into the memory `place` hands out, and the row carries only
// its kind and tier, marked body_placed; a row of any other form is read_blob_row's.
std::optional<BlobRow> read_placed_blob_row(
    Connection& writer, const BlobHash& sha256, base::Instant now,
    const std::function<std::span<std::uint8_t>(std::size_t)>& place) {
  std::optional<BlobRow> row;
  std::int64_t rowid = 0;
  {
    Statement head = keyed(writer, kPlacedBlobHead, sha256);
    if (!head.step()) return row;
    const RowReader reader(head);
    row.emplace();
    row->storage_kind = reader.text("storage_kind");
    row->crypto_tier = reader.text("crypto_tier");
    rowid = head.column_int64(2);
  }
  if (!inline_body_form(row->storage_kind, row->crypto_tier)) {
    return read_blob_row(writer, sha256, now);
  }
  std::string body_type;
  {
    Statement type = prepare_with_parameters(writer, kPlacedBodyType, 1);
    type.bind(1, rowid);
    if (type.step()) body_type = type.column_text(0);
  }
  if (body_type == "blob") {
    writer.read_blob_value_into("federation_blobs", "bytes_inline", rowid, place);
  } else if (body_type == "null") {
    (void)place(0);
  } else {
    // The refusal get_blob gives, which names the body by its place in its own select.
    throw RowError::invalid_column_type(1, "bytes_inline", column_type_of(body_type));
  }
  row->body_placed = true;
  record_access(writer, sha256, now);
  return row;
}

}  // namespace

std::optional<BlobRow> get_blob(Connection& writer, const BlobHash& sha256, base::Instant now) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::optional<BlobRow> row = read_blob_row(writer, sha256, now);
  transaction.commit();
  return row;
}

std::vector<std::optional<BlobRow>> get_blobs(Connection& writer, std::span<const BlobHash> hashes,
                                              base::Instant now) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::vector<std::optional<BlobRow>> rows;
  rows.reserve(hashes.size());
  for (const BlobHash& sha256 : hashes) rows.push_back(read_blob_row(writer, sha256, now));
  transaction.commit();
  return rows;
}

std::vector<std::optional<BlobRow>> get_blobs_into(
    Connection& writer, std::span<const BlobHash> hashes, base::Instant now,
    const std::function<std::span<std::uint8_t>(std::size_t, std::size_t)>& place) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::vector<std::optional<BlobRow>> rows;
  rows.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::function<std::span<std::uint8_t>(std::size_t)> place_this = [&](std::size_t size) {
      return place(i, size);
    };
    rows.push_back(read_placed_blob_row(writer, hashes[i], now, place_this));
  }
  transaction.commit();
  return rows;
}

std::optional<BlobRow> read_blob_row_for_range(Connection& connection, const BlobHash& sha256,
                                               const BodyPlace& place_inline) {
  return read_unstamped_blob_row(connection, sha256, &place_inline);
}

void record_blob_accesses(Connection& writer, std::span<const BlobAccess> accesses) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  Statement stamp = prepare_with_parameters(writer, kRecordHeldAccess, 2);
  for (const BlobAccess& access : accesses) {
    stamp.bind_blob(1, access.sha256).bind(2, stored_instant_text(access.at));
    stamp.run();
  }
  transaction.commit();
}

bool has_blob(Connection& writer, const BlobHash& sha256, base::Instant now) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::int64_t count = 0;
  {
    Statement select = keyed(writer, kHasBlob, sha256);
    if (select.step()) count = integer_column(select, 0);
  }
  if (count > 0) record_access(writer, sha256, now);
  transaction.commit();
  return count > 0;
}

BlobRangeOutcome get_blob_range(Connection& writer, const BlobHash& sha256, std::uint64_t start,
                                std::uint64_t end_inclusive, base::Instant now) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::string storage_kind;
  std::string crypto_tier;
  std::int64_t stored_size = 0;
  std::optional<std::string> external_ref;
  std::optional<std::string> media_type;
  {
    Statement head = keyed(writer, kRangeHead, sha256);
    if (!head.step()) return stored_range::Absent{};  // rolled back: nothing was written
    const RowReader reader(head);
    storage_kind = reader.text("storage_kind");
    stored_size = reader.int64("size_bytes");
    external_ref = reader.optional_text("external_ref");
    media_type = reader.optional_text("media_type");
    crypto_tier = reader.text("crypto_tier");
  }
  // A sealed DAG keeps its sealed bytes inline and is sliced like an inline blob; only a
  // plaintext DAG is walked chunk by chunk.
  const bool sealed_dag = storage_kind == "chunk_dag" && crypto_tier != "plaintext";
  record_access(writer, sha256, now);

  // The refusals below leave the access counted: the row was read.
  std::uint64_t size = 0;
  try {
    size = federation::stored_size_bytes(stored_size);
  } catch (const federation::BlobError&) {
    transaction.commit();
    throw;
  }
  if (start >= size) {
    transaction.commit();
    return stored_range::RangeNotSatisfiable{start, size};
  }
  // start < size <= the largest signed value, so every figure below fits the signed range.
  const std::uint64_t end = std::min(end_inclusive, size - 1);

  if (storage_kind == "inline" || sealed_dag) {
    // The substring bounds of every relational backend are 32-bit: a wider range is refused,
    // never truncated.
    std::int32_t first = 0;
    std::int32_t length = 0;
    try {
      first = federation::range_start_to_i32(start);  // 1-based
      length = federation::range_length_to_i32(end - start + 1);
    } catch (const federation::BlobError&) {
      transaction.commit();
      throw;
    }
    BlobBytes bytes;
    {
      Statement slice = keyed(writer, kRangeSlice, sha256, 3);
      slice.bind(2, static_cast<std::int64_t>(first)).bind(3, static_cast<std::int64_t>(length));
      if (slice.step()) bytes = blob_column(slice, 0);
    }
    transaction.commit();
    return stored_range::RangeBytes{std::move(bytes)};
  }
  if (storage_kind == "chunk_dag") {
    BlobBytes manifest;
    {
      Statement select = keyed(writer, kRangeManifest, sha256);
      if (select.step()) manifest = blob_column(select, 0);
    }
    transaction.commit();
    return stored_range::ManifestForRange{std::move(manifest), start, end};
  }
  transaction.commit();
  return stored_range::HeadOnly{std::move(storage_kind),
                                stored_size,
                                std::move(external_ref),
                                std::move(media_type),
                                std::move(crypto_tier),
                                start,
                                end};
}

std::optional<BlobHeadRow> blob_head(Connection& connection, const BlobHash& sha256) {
  Statement select = keyed(connection, kBlobHead, sha256);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return BlobHeadRow{reader.text("storage_kind"), reader.text("crypto_tier"),
                     reader.text("cohort_scope"), reader.int64("size_bytes")};
}

std::optional<BlobProvenanceRow> blob_provenance(Connection& connection, const BlobHash& sha256) {
  Statement select = keyed(connection, kBlobProvenance, sha256);
  if (!select.step()) return std::nullopt;
  const RowReader reader(select);
  return BlobProvenanceRow{reader.optional_text("author_key_id"), reader.text("cohort_scope"),
                           reader.optional_text("community_key_id")};
}

std::optional<std::string> blob_cohort_scope(Connection& connection, const BlobHash& sha256) {
  Statement select = keyed(connection, kBlobCohortScope, sha256);
  if (!select.step()) return std::nullopt;
  return RowReader(select).text("cohort_scope");
}

std::vector<BlobSweepCandidate> sweep_candidates(Connection& connection, std::int64_t limit) {
  Statement select = prepare_with_parameters(connection, kSweepCandidates, 1);
  select.bind(1, limit);
  const base::Instant now = base::Instant::now();
  std::vector<BlobSweepCandidate> out;
  while (select.step()) {
    const RowReader reader(select);
    std::optional<BlobHash> sha256 = hash_column(select, reader.index_of("sha256"));
    if (!sha256) continue;
    BlobSweepCandidate candidate;
    candidate.sha256 = *sha256;
    candidate.size_bytes = non_negative(reader.int64("size_bytes"));
    candidate.access_count = non_negative(reader.int64("access_count"));
    try {
      candidate.last_accessed_at = base::parse_rfc3339_strict(reader.text("last_accessed_at"));
    } catch (const base::InstantParseError&) {
      candidate.last_accessed_at = now;
    }
    candidate.media_type = reader.optional_text("media_type");
    candidate.author_key_id = reader.optional_text("author_key_id");
    out.push_back(std::move(candidate));
  }
  return out;
}

std::uint64_t pinned_blob_bytes(Connection& connection,
                                const std::vector<std::string>& media_types) {
  // Only placeholders join the text; the media types are bound.
  std::string sql(kPinnedBytesHead);
  for (std::size_t i = 0; i < media_types.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  Statement select = prepare_with_parameters(connection, sql, static_cast<int>(media_types.size()));
  for (std::size_t i = 0; i < media_types.size(); ++i) {
    select.bind(static_cast<int>(i + 1), media_types[i]);
  }
  if (!select.step()) return 0;
  return non_negative(integer_column(select, 0));
}

namespace {

// How a holder read treats a claim's age: not at all (list_local_holders), or its asserted_at
// must parse and, with `fresh_at`, be fresh at that instant (claim_fresh_at).
struct AgeRule {
  bool read = false;
  std::optional<base::Instant> fresh_at;
};

// The holders of the blob among its claims: the shared body of both holder reads.
std::vector<std::string> holders_of(Connection& connection, const BlobHash& sha256,
                                    const AgeRule& age) {
  const std::string sha256_hex = base::hex_encode(sha256);
  const std::string claim_type = "holds_bytes:sha256:" + sha256_hex.substr(0, 8);

  struct Claim {
    std::string attestation_id;
    std::string attesting_key_id;
    std::string attestation_envelope;
    std::string asserted_at;
  };
  std::vector<Claim> claims;
  {
    Statement select = prepare_with_parameters(connection, kHoldsClaims, 1);
    select.bind(1, claim_type);
    while (select.step()) {
      const RowReader reader(select);
      claims.push_back({reader.text("attestation_id"), reader.text("attesting_key_id"),
                        reader.text("attestation_envelope"), reader.text("asserted_at")});
    }
  }

  std::vector<std::string> holders;
  for (const Claim& claim : claims) {
    const std::optional<json::Value> envelope = parsed_envelope(claim.attestation_envelope);
    // The type carries only 8 hex digits: a claim on another blob sharing them is left out here.
    if (!envelope || !cites_hash(*envelope, sha256_hex)) continue;
    if (age.read) {
      try {
        const base::Instant asserted_at = base::parse_rfc3339(claim.asserted_at);
        if (age.fresh_at && !store::blob::claim_fresh_at(asserted_at, *age.fresh_at)) continue;
      } catch (const base::InstantParseError&) {
        continue;
      }
    }
    if (withdrawn_by_attester(connection, claim.attesting_key_id, claim.attestation_id)) continue;
    if (std::find(holders.begin(), holders.end(), claim.attesting_key_id) == holders.end()) {
      holders.push_back(claim.attesting_key_id);
    }
  }
  return holders;
}

bool blob_present(Connection& connection, const BlobHash& sha256) {
  Statement present = keyed(connection, kPresent, sha256);
  return present.step();
}

}  // namespace

std::vector<std::string> list_local_holders(Connection& connection, const BlobHash& sha256) {
  if (!blob_present(connection, sha256)) return {};
  return holders_of(connection, sha256, AgeRule{});
}

std::vector<std::string> list_holders(Connection& connection, const BlobHash& sha256,
                                      base::Instant now) {
  const bool held = blob_present(connection, sha256);
  // Bytes held here back their claims whatever their age; without them only a recent claim says
  // its holder still has the bytes.
  return holders_of(connection, sha256,
                    AgeRule{true, held ? std::nullopt : std::optional<base::Instant>(now)});
}

// ---- Writes ----

PutBlobOutcome put_blob(Connection& writer, const PutBlobRequest& request) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  if (!request.announce_only) {
    Statement insert = prepare_with_parameters(writer, kInsertBlob, 10);
    insert.bind_blob(1, request.sha256).bind(2, request.storage_kind);
    bind_optional_bytes(insert, 3, request.bytes_inline);
    insert.bind(4, request.external_ref)
        .bind(5, request.size_bytes)
        .bind(6, request.media_type)
        .bind(7, stored_instant_text(request.last_accessed_at))
        .bind(8, request.cohort_scope)
        .bind(9, request.crypto_tier)
        .bind(10, request.author_key_id);
    insert.run();
  } else {
    bool held = false;
    {
      Statement check = keyed(writer, kAnnouncedHeld, request.sha256, 2);
      check.bind(2, static_cast<std::int64_t>(request.requires_live_epoch_binding ? 0 : 1));
      held = check.step() && integer_column(check, 0) != 0;
    }
    if (!held) return PutBlobOutcome::kNotHeld;  // rolled back: nothing was written
    // The row's author as put_blob names it (given, else the attester); a stored one stays.
    keyed(writer, kSetAuthor, request.sha256, 2)
        .bind(2, request.author_key_id.value_or(request.claim.attesting_key_id))
        .run();
  }
  insert_claim(writer, request.claim, next_attestation_position(writer));
  transaction.commit();
  return PutBlobOutcome::kStored;
}

void adopt_sealed_blob_at(Connection& writer, const AdoptSealedBlobRequest& request,
                          std::string_view* step) {
  std::string_view ignored;
  std::string_view& at = step ? *step : ignored;
  at = "begin";
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  {
    at = "insert";
    Statement insert = keyed(writer, kAdoptBlob, request.sha256, 8);
    insert.bind_blob(2, request.envelope)
        .bind(3, static_cast<std::int64_t>(request.envelope.size()))
        .bind(4, request.media_type)
        .bind(5, stored_instant_text(request.now))
        .bind(6, request.cohort_scope)
        .bind(7, request.crypto_tier)
        .bind(8, request.author_key_id);
    insert.run();
  }
  if (request.binding) {
    at = "bind";
    const std::int64_t epoch = request.binding->epoch > static_cast<std::uint64_t>(kMaxSigned)
                                   ? kMaxSigned
                                   : static_cast<std::int64_t>(request.binding->epoch);
    Statement insert = keyed(writer, kAdoptBinding, request.sha256, 4);
    insert.bind(2, request.binding->community_key_id)
        .bind(3, request.binding->minter_key_id)
        .bind(4, epoch);
    insert.run();
  }
  if (request.claim) {
    at = "claim";
    insert_claim(writer, *request.claim, next_attestation_position(writer));
  }
  at = "commit";
  transaction.commit();
}

void put_blob_chunks(Connection& writer, const std::vector<BlobChunkRow>& rows, base::Instant now) {
  const std::string now_text = stored_instant_text(now);
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  for (const BlobChunkRow& row : rows) {
    Statement insert = keyed(writer, kInsertChunk, row.sha256, 6);
    insert.bind(2, row.storage_kind);
    bind_optional_bytes(insert, 3, row.bytes_inline);
    insert.bind(4, row.external_ref).bind(5, row.size_bytes).bind(6, now_text);
    insert.run();
  }
  transaction.commit();
}

PromotionOutcome promote_adopted_manifest_to_dag(Connection& writer, const BlobHash& sha256,
                                                 std::string_view stream_id,
                                                 std::uint64_t expected_chunk_count,
                                                 base::Instant sealed_at) {
  using Kind = PromotionOutcome::Kind;
  // Every early return below leaves the transaction to roll back: nothing has been written.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::string storage_kind;
  std::string crypto_tier;
  {
    Statement head = keyed(writer, kPromoteHead, sha256);
    if (!head.step()) return promotion(Kind::kAbsent);
    const RowReader reader(head);
    storage_kind = reader.text("storage_kind");
    crypto_tier = reader.text("crypto_tier");
  }
  if (storage_kind == "chunk_dag") return promotion(Kind::kAlreadyDag);
  if (storage_kind != "inline") return promotion(Kind::kOtherKind, 0, std::move(storage_kind));
  if (crypto_tier == "plaintext") return promotion(Kind::kPlaintextTier);

  std::int64_t count = 0;
  {
    Statement select = prepare_with_parameters(writer, kStreamChunkCount, 1);
    select.bind(1, stream_id);
    if (select.step()) count = integer_column(select, 0);
  }
  if (count < 0 || static_cast<std::uint64_t>(count) != expected_chunk_count) {
    return promotion(Kind::kCountMismatch, count);
  }
  keyed(writer, kMarkDag, sha256).run();
  {
    Statement seal = prepare_with_parameters(writer, kSealStreamChunks, 2);
    seal.bind_all(stream_id, stored_instant_text(sealed_at));
    seal.run();
  }
  transaction.commit();
  return promotion(Kind::kPromoted);
}

std::int64_t delete_blob(Connection& writer, const BlobHash& sha256) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::vector<BlobBytes> children;
  {
    Statement select = keyed(writer, kManifestChildren, sha256);
    while (select.step()) children.push_back(blob_column(select, 0));
  }
  const auto delete_by = [&](std::string_view sql, std::span<const std::uint8_t> key) {
    Statement statement = prepare_with_parameters(writer, sql, 1);
    statement.bind_blob(1, key);
    statement.run();
  };
  for (const BlobBytes& child : children) delete_by(kDeleteBinding, child);
  delete_by(kDeleteBinding, sha256);
  for (const BlobBytes& child : children) delete_by(kDeleteBlob, child);
  delete_by(kDeleteChildList, sha256);
  delete_by(kDeleteBlob, sha256);
  const std::int64_t removed = writer.changes();
  transaction.commit();
  return removed;
}

}  // namespace fenra::store::sqlite
