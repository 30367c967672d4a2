// PostgresBlobStorage: construction, the blob reads and rows (through BlobRows), the range read,
// put_blob with its holds_bytes claim, the plaintext chunk DAG, sealed adoption, and the at-rest
// grants with the pending key-grant ledger.

#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "blob/blob_rows.hpp"
#include "blob/statements.hpp"
#include "directory/operation.hpp"
#include "directory/wire_index.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob/range_read.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/blob/row_rules.hpp"

namespace fenra::store::postgres {

using blob::at_most_one;
using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;
using blob::Transaction;
using federation::BlobError;
using federation::BlobHash;

namespace {

// Counts the access and reads the row's head in one statement. An unknown hash updates nothing and
// returns no row, which is how get_blob_range tells that the blob is absent.
constexpr std::string_view kRangeHead =
    "UPDATE fenralens.federation_blobs SET access_count = access_count + 1, last_accessed_at = "
    "NOW() WHERE sha256 = $1 RETURNING storage_kind, size_bytes, external_ref, media_type, "
    "crypto_tier";
// SQL substring counts bytes from 1, so the caller passes its zero-based start plus one, and a
// length rather than an end.
constexpr std::string_view kRangeSlice =
    "SELECT substring(bytes_inline FROM $2::int4 FOR $3::int4) AS slice FROM "
    "fenralens.federation_blobs WHERE sha256 = $1";
constexpr std::string_view kRangeManifest =
    "SELECT bytes_inline FROM fenralens.federation_blobs WHERE sha256 = $1";

// A row already stored under the hash stays exactly as it is, including its media type, scope,
// tier and author; the new values are dropped without an error.
constexpr std::string_view kInsertBlob =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ($1, $2, $3, $4, "
    "$5, $6, $7, $8, $9) ON CONFLICT (sha256) DO NOTHING";
// The second parameter switches the binding test off: true asks only that the blob row exists,
// false also demands a community epoch binding that has not been evicted.
constexpr std::string_view kAnnouncedHeld =
    "SELECT (EXISTS(SELECT 1 FROM fenralens.federation_blobs WHERE sha256 = $1) AND ($2::boolean "
    "OR EXISTS(SELECT 1 FROM fenralens.federation_community_blob_epoch WHERE at_rest_sha256 = $1 "
    "AND evicted_at IS NULL))) AS held";
constexpr std::string_view kLiveBindingCommunity =
    "SELECT community_key_id FROM fenralens.federation_community_blob_epoch WHERE at_rest_sha256 "
    "= $1 AND evicted_at IS NULL";
// The IS NULL test makes this fill a gap only, so a later announcement cannot replace an author
// already on the row.
constexpr std::string_view kSetAuthor =
    "UPDATE fenralens.federation_blobs SET author_key_id = $2 WHERE sha256 = $1 AND "
    "author_key_id IS NULL";
// MAX over an empty table still yields one row, holding NULL, so the reader of this query must
// accept a null position.
constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";
// The attester's key is bound once and used for both key columns, so a claim is always about the
// attester itself. There is no ON CONFLICT clause: a reused attestation id fails the statement and
// is reported through claim_failure.
constexpr std::string_view kInsertClaim =
    "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, tier, cohort_scope, admitted_at) "
    "VALUES ($1, $2, $2, $3, NULL, $4, NULL, $5, $6, $7, $8, $9, $10, NULL, $11, $12, $13, $14)";
// Sealed envelopes are stored inline whatever they contain, hence the literal kind and the NULL
// external reference. Adopting an envelope that is already stored leaves the first row untouched.
constexpr std::string_view kAdoptBlob =
    "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
    "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ($1, 'inline', $2, "
    "NULL, $3, $4, $5, $6, $7) ON CONFLICT (sha256) DO NOTHING";
// The blob's first binding wins: adopting it again under another community, minter or epoch does
// not move it.
constexpr std::string_view kAdoptBinding =
    "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, community_key_id, "
    "minter_key_id, epoch) VALUES ($1, $2, $3, $4) ON CONFLICT (at_rest_sha256) DO NOTHING";

// A recipient has at most one grant per blob. A second one is skipped, not updated, and adds
// nothing to the affected count that put_at_rest_grants sums.
constexpr std::string_view kInsertAtRestGrant =
    "INSERT INTO fenralens.federation_blob_key_grants (at_rest_sha256, recipient_key_id, "
    "wrap_algorithm, wrapped_dek, cohort_scope) VALUES ($1, $2, $3, $4, $5) ON CONFLICT "
    "(at_rest_sha256, recipient_key_id) DO NOTHING";
// Oldest entries come first; entries created at the same moment are ordered by the bytes of their
// id, which keeps the listing stable under any database locale.
constexpr std::string_view kPendingList =
    "SELECT attestation_id, signer_key_id FROM fenralens.federation_key_grant_pending WHERE "
    "at_rest_sha256 = $1 AND cohort_scope = $2 ORDER BY created_at, attestation_id COLLATE \"C\"";
// All three values must match, so other attestations waiting on the same blob and scope stay in
// the ledger.
constexpr std::string_view kDeletePending =
    "DELETE FROM fenralens.federation_key_grant_pending WHERE at_rest_sha256 = $1 AND "
    "cohort_scope = $2 AND attestation_id = $3";

// SQLSTATEs the claim transactions classify.
constexpr std::string_view kForeignKeyViolation = "23503";
constexpr std::string_view kUniqueViolation = "23505";

// The largest value a bigint column can take; adopt_sealed_blob_at caps epochs at it.
constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

// The size column is signed while the range arithmetic is unsigned. Without this a stored -1 would
// turn into an enormous size and let every start offset through; as 0 it makes each range
// unsatisfiable.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A failure inside a claim transaction, classified by the server's code.
BlobError claim_failure(std::string_view tx_label, const PgError& error) {
  const std::string cause = error.what();
  if (error.sqlstate() == kForeignKeyViolation) {
    return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " +
                                                  cause);
  }
  if (error.sqlstate() == kUniqueViolation) {
    return BlobError::attestation_emission_failed("attestation_id collision: " + cause);
  }
  // Only the two constraint violations count as a failed attestation. Everything else is a backend
  // error and carries the caller's label, which tells the failing step.
  return BlobError::backend(std::string(tx_label) + ": " + cause);
}

// The claim's insert with its serve position: after every admission position already stored, so
// a peer reading the attestation feed by position never misses it. Throws PgError.
void insert_claim(PgConnection& client, const store::blob::HoldsBytesClaimRow& claim) {
  // Declared outside the try block because the insert below needs it. The position is read on the
  // same client, and so in the same transaction, as the insert that uses it.
  base::Instant admitted_at;
  try {
    admitted_at = next_serve_position(client, kGreatestAttestationPosition,
                                      "last federation_attestations serve position");
  } catch (const records::FederationError& error) {
    // Turned into a PgError so that the one catch in adopt_sealed_blob_at covers this read as well
    // as the statements, and labels it with the current step.
    throw PgError(error.what());
  }
  // The values are positional and must follow the parameter numbers of kInsertClaim.
  // insert_put_blob_claim binds the same list, so a change to the statement has to be made in both
  // places.
  client.exec(
      kInsertClaim,
      {claim.attestation_id, claim.attesting_key_id, claim.attestation_type, claim.asserted_at,
       claim.attestation_envelope, PgParam::bytes(claim.original_content_hash),
       claim.scrub_signature_classical, claim.scrub_signature_pqc, claim.scrub_key_id,
       claim.scrub_timestamp, claim.persist_row_hash, claim.tier, claim.cohort_scope, admitted_at});
}

// put_blob's claim insert at its serve position, each step's failure under its own label: the
// position read as "serve position: last federation_attestations serve position: {cause}", the
// insert classified as claim_failure does with "insert holds_bytes attestation" for the rest.
void insert_put_blob_claim(PgConnection& client, const store::blob::HoldsBytesClaimRow& claim) {
  // The position read and the insert sit in separate try blocks so that a failed read is never
  // classified as a failed attestation insert.
  base::Instant admitted_at;
  try {
    admitted_at = next_serve_position(client, kGreatestAttestationPosition,
                                      "last federation_attestations serve position");
  } catch (const records::FederationError& error) {
    // Already a BlobError, so it leaves put_blob as it is, without passing through claim_failure.
    throw BlobError::backend("serve position: " + error.detail());
  }
  try {
    // Executed directly on the connection so that the PgError, with its SQLSTATE, reaches the
    // catch below for classification.
    client.exec(kInsertClaim,
                {claim.attestation_id, claim.attesting_key_id, claim.attestation_type,
                 claim.asserted_at, claim.attestation_envelope,
                 PgParam::bytes(claim.original_content_hash), claim.scrub_signature_classical,
                 claim.scrub_signature_pqc, claim.scrub_key_id, claim.scrub_timestamp,
                 claim.persist_row_hash, claim.tier, claim.cohort_scope, admitted_at});
  } catch (const PgError& error) {
    throw claim_failure("insert holds_bytes attestation", error);
  }
}

// A body without inline bytes is bound as a null, whereas an empty inline body is still bound as
// bytes; the two must stay distinct in the row.
PgParam optional_bytes(const std::optional<federation::BlobBytes>& bytes) {
  return bytes ? PgParam::bytes(*bytes) : PgParam(std::nullopt);
}

// The options with the cap in force: their own, else the backend's.
PostgresBlobStorage::Options with_inline_cap(PostgresBlobStorage::Options options,
                                             const PostgresBackend& backend) {
  // The constructor dereferences inline_cap straight afterwards, so it has to be filled here when
  // the caller left it out. A cap given by the caller wins over the backend's.
  if (!options.inline_cap) options.inline_cap = backend.inline_bytes_cap();
  return options;
}

}  // namespace

PostgresBlobStorage::PostgresBlobStorage(std::shared_ptr<PostgresBackend> backend)
    : PostgresBlobStorage(std::move(backend), Options{}) {}

// The initialisers depend on each other: the parameter is moved from first, so the later ones read
// backend_, and rows_ needs the cap that with_inline_cap has settled. Members are initialised in
// the order the class declares them, so that order must keep backend_ before options_ and options_
// before rows_. The backend must not be null, since it is dereferenced here.
PostgresBlobStorage::PostgresBlobStorage(std::shared_ptr<PostgresBackend> backend, Options options)
    : backend_(std::move(backend)),
      options_(with_inline_cap(std::move(options), *backend_)),
      rows_(std::make_unique<blob::BlobRows>(backend_, *options_.inline_cap)),
      hardware_(options_.hardware_master) {}

// Defined here, where blob_rows.hpp is included, because destroying the unique_ptr needs the
// complete BlobRows type.
PostgresBlobStorage::~PostgresBlobStorage() = default;

// ---- Blob reads ----

std::optional<federation::BlobBody> PostgresBlobStorage::get_blob(const BlobHash& sha256) const {
  return rows_->get_blob(sha256);
}

bool PostgresBlobStorage::has_blob(const BlobHash& sha256) const { return rows_->has_blob(sha256); }

std::optional<federation::BlobHead> PostgresBlobStorage::blob_head(const BlobHash& sha256) const {
  return rows_->blob_head(sha256);
}

std::optional<federation::BlobProvenance> PostgresBlobStorage::blob_provenance(
    const BlobHash& sha256) const {
  return rows_->blob_provenance(sha256);
}

std::optional<std::string> PostgresBlobStorage::blob_cohort_scope(const BlobHash& sha256) const {
  return blob::held_blob_cohort_scope(*backend_, sha256);
}

std::optional<federation::BlobRange> PostgresBlobStorage::get_blob_range(
    const BlobHash& sha256, std::uint64_t range_start, std::uint64_t range_end) const {
  // Both ends are inclusive, so equal values ask for one byte. This check comes before any client
  // is taken, and a reversed range therefore does not count as an access.
  if (range_start > range_end) throw BlobError::invalid_argument("range_start > range_end");
  constexpr std::string_view kContext = "get_blob_range";

  // Filled only for a plaintext chunk DAG; each of the other outcomes returns or throws inside the
  // block below. The block's end gives the client back before the chunks are read.
  std::optional<federation::BlobBytes> manifest;
  std::uint64_t start = range_start;
  std::uint64_t end = range_end;
  {
    PgPool::Client client = take_client(*backend_);
    Transaction tx(*client, "get_blob_range tx");
    // The update also locks the row until the transaction ends, so the later reads of its bytes
    // cannot race with a delete or a change of the same row.
    const PgResult head = run(*client, kContext, kRangeHead, {digest(sha256)});
    if (!at_most_one(head, kContext)) return std::nullopt;  // rolled back: nothing written
    const std::string storage_kind = column(head, "storage_kind", &PgResult::text);
    const std::string crypto_tier = column(head, "crypto_tier", &PgResult::text);
    const std::uint64_t size = non_negative(column(head, "size_bytes", &PgResult::int64));
    // A sealed DAG keeps its sealed bytes inline and is sliced like an inline blob; only a
    // plaintext DAG is walked chunk by chunk.
    const bool sealed_dag = storage_kind == "chunk_dag" && crypto_tier != "plaintext";
    // An empty blob has no valid start, so even a start of 0 ends here. The commit must come
    // before the throw, or leaving the scope would roll the access count back.
    if (start >= size) {
      tx.commit("get_blob_range commit");  // the access still counts
      throw BlobError::range_not_satisfiable(start, size);
    }
    // start < size <= the largest signed value, so every figure below fits the signed range.
    end = std::min(end, size - 1);
    // The end was cut to the last byte; size is at least 1 here, so size - 1 cannot wrap. For a
    // 100-byte blob and a request for 90 to 200, end becomes 99 and the slice is taken from
    // position 91 for 10 bytes.
    if (storage_kind == "inline" || sealed_dag) {
      const PgResult slice = run(*client, kContext, kRangeSlice,
                                 {digest(sha256), static_cast<std::int64_t>(start + 1),
                                  static_cast<std::int64_t>(end - start + 1)});
      federation::BlobBytes bytes;
      if (slice.rows() == 1) bytes = column(slice, "slice", &PgResult::bytes);
      tx.commit("get_blob_range commit");
      return federation::BlobRange{federation::blob_range::Bytes{std::move(bytes)}};
    }
    // A kind that is neither inline nor chunk_dag is answered by reference: no bytes are read, and
    // the caller gets the location with the size and the range already cut to it. A null reference
    // comes back as an empty string.
    if (storage_kind != "chunk_dag") {
      federation::blob_range::External external{
          column(head, "external_ref", &PgResult::opt_text).value_or(std::string{}),
          column(head, "media_type", &PgResult::opt_text), size, start, end};
      tx.commit("get_blob_range commit");
      return federation::BlobRange{std::move(external)};
    }
    // Only a plaintext chunk DAG gets this far. Its inline bytes are the manifest, not content, so
    // they are fetched whole and not sliced by the requested range.
    const PgResult root = run(*client, kContext, kRangeManifest, {digest(sha256)});
    manifest =
        root.rows() == 1 ? column(root, "bytes_inline", &PgResult::bytes) : federation::BlobBytes{};
    tx.commit("get_blob_range commit");
  }

  // A plaintext chunk DAG: the root's transaction is committed; walk its chunks, each read an
  // operation of its own (with its own access count), holding no client in between.
  const federation::ChunkManifest parsed = federation::blob::parse_chunk_manifest(*manifest);
  // The start and end passed on are offsets into the whole content, already cut to the size on the
  // root's row. Passing this object lets the chunks be read through its own blob reads.
  federation::BlobBytes answer =
      federation::blob::read_plaintext_dag_range(*this, parsed, start, end);
  return federation::BlobRange{federation::blob_range::Bytes{std::move(answer)}};
}

// ---- Blob rows ----

void PostgresBlobStorage::store_blob_local(const BlobHash& sha256, const federation::BlobBody& body,
                                           const std::optional<std::string>& media_type,
                                           std::string_view cohort_scope,
                                           federation::CryptoTier crypto_tier,
                                           const std::optional<std::string>& author_key_id) const {
  rows_->store_blob_local(sha256, body, media_type, cohort_scope, crypto_tier, author_key_id);
}

bool PostgresBlobStorage::delete_blob(const BlobHash& sha256) const {
  return rows_->delete_blob(sha256);
}

void PostgresBlobStorage::put_blob_chunks(
    const federation::ChunkManifest& manifest,
    const std::vector<federation::BlobBody>& chunk_bodies) const {
  // The whole plan is made before any row is written, so a manifest or body refused while planning
  // leaves the store unchanged.
  rows_->put_blob_chunks(store::blob::plan_chunk_dag_rows(manifest, chunk_bodies, inline_cap()));
}

// Stores a blob, or only announces one already held, and records the attester's holds_bytes claim
// in the same transaction, so neither is kept without the other. Indexing the claim comes after
// the commit as a separate write: if it throws, the caller sees an error although the blob and
// claim are stored.
void PostgresBlobStorage::put_blob(const BlobHash& sha256, const federation::BlobBody& body,
                                   const std::optional<std::string>& media_type,
                                   std::string_view cohort_scope,
                                   federation::CryptoTier crypto_tier,
                                   const std::optional<std::string>& author_key_id,
                                   const federation::HoldsBytesClaim& claim) const {
  // The trust gate installed on the backend, read once for this write (none admits every
  // attester).
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  // Every rule that needs no database is settled here, before a client is taken. The body columns,
  // the author and the claim row used below all come from this result, not from the raw arguments.
  const store::blob::PreparedPutBlob prepared = store::blob::prepare_put_blob(
      sha256, body, cohort_scope, crypto_tier, author_key_id, claim, inline_cap(),
      federation::SizeColumn::PostgresBigint, gate.get());
  const store::blob::BodyColumns& columns = prepared.columns;

  // One transaction, each step under its own label. A community_dek announcement first finds
  // the live binding's community and takes that community's lock before it checks presence, so
  // an epoch change or key-state move of the community cannot interleave with the claim.
  bool held = true;
  {
    PgPool::Client client = take_client(*backend_);
    Transaction tx(*client, "begin tx");
    if (!prepared.announce_only) {
      // If the hash is already stored this inserts nothing, yet the claim below is still written,
      // so a second attester can claim the same blob.
      run(*client, "insert federation_blobs", kInsertBlob,
          {digest(sha256), columns.storage_kind, optional_bytes(columns.bytes_inline),
           columns.external_ref, static_cast<std::int64_t>(columns.size), media_type, cohort_scope,
           federation::crypto_tier_label(crypto_tier), prepared.author_key_id});
    } else {
      if (prepared.requires_live_epoch_binding) {
        // This first read only finds out whose lock to take. It proves nothing lasting, because
        // the binding may be evicted before the lock is granted.
        const PgResult bound = run(*client, "announce", kLiveBindingCommunity, {digest(sha256)});
        held = at_most_one(bound, "announce");
        if (held) {
          blob::lock_community_dek(*client, column(bound, "community_key_id", &PgResult::text));
        }
      }
      if (held) {
        // Presence is decided here, after the lock, and this answer overrides the first one. The
        // flag is negated because the statement's parameter means that no live binding is needed:
        // an ordinary announcement passes true and only the blob row counts.
        const PgResult check = run(*client, "announce", kAnnouncedHeld,
                                   {digest(sha256), !prepared.requires_live_epoch_binding});
        held = at_most_one(check, "announce") && column(check, "held", &PgResult::boolean);
      }
      // The row's author as put_blob names it (given, else the attester); a stored one stays.
      if (held) {
        // Done only once the blob is known to be held. It shares the claim's transaction, so a
        // claim that fails also undoes the author.
        run(*client, "announce author", kSetAuthor, {digest(sha256), prepared.author_key_id});
      }
    }
    if (held) {
      // The claim goes last, so its serve position is read as close to the commit as possible.
      insert_put_blob_claim(*client, prepared.claim);
      tx.commit("commit blob+attestation");
    }  // otherwise rolled back: nothing was written
  }
  // Thrown once the block has closed, when the transaction is rolled back and the client released.
  if (!held) throw BlobError::not_held(sha256);

  // After the commit: a federation-scope claim is indexed for lookup by content hash, under the
  // hash of its row read back as stored.
  index_holds_bytes_claim(*backend_, prepared.attestation.attestation_id,
                          prepared.attestation.cohort_scope);
}

// ---- Sealed adoption ----

BlobHash PostgresBlobStorage::adopt_sealed_blob_at(
    federation::BlobBytes envelope, const std::optional<federation::BlobEpochBinding>& binding,
    const std::optional<federation::SignedHoldsBytesClaim>& claim, std::string_view cohort_scope,
    std::string_view author_key_id, const std::optional<std::string>& media_type,
    federation::CryptoTier tier) const {
  // Checks that take no client.
  const BlobHash address =
      store::blob::check_adopted_envelope(envelope, claim, cohort_scope, tier, inline_cap());
  // Built ahead of the transaction so that a claim that cannot be turned into a row fails before
  // anything is written. It stays empty when the caller gave no claim.
  std::optional<store::blob::HoldsBytesClaimRow> claim_row;
  if (claim) claim_row = store::blob::claim_row(claim->attestation);

  // Each failure names the statement it came from ("adopt_sealed_blob_at bind: {cause}").
  {
    // The blob, its binding and its claim share this transaction: a failure in any of them undoes
    // all three.
    PgPool::Client client = take_client(*backend_, "adopt_sealed_blob_at begin: ");
    Transaction tx(*client, "adopt_sealed_blob_at begin");
    // Names the statement about to run. It is moved on before each one, so the single catch can
    // label the failure; a new statement needs its own assignment.
    std::string_view step = "adopt_sealed_blob_at insert";
    try {
      client->exec(kAdoptBlob, {digest(address), PgParam::bytes(envelope),
                                static_cast<std::int64_t>(envelope.size()), media_type,
                                cohort_scope, federation::crypto_tier_label(tier), author_key_id});
      if (binding) {
        step = "adopt_sealed_blob_at bind";
        // Epochs are unsigned in memory but signed in the table. One above the signed maximum is
        // stored as that maximum, where a plain cast would make it negative: 2^63 is kept as 2^63
        // - 1.
        const std::int64_t epoch = binding->epoch > static_cast<std::uint64_t>(kMaxSigned)
                                       ? kMaxSigned
                                       : static_cast<std::int64_t>(binding->epoch);
        client->exec(kAdoptBinding,
                     {digest(address), binding->community_key_id, binding->minter_key_id, epoch});
      }
      // Comes after the blob's insert, so the claim is never stored for an envelope whose row
      // could not be written.
      if (claim_row) {
        step = "adopt_sealed_blob_at claim";
        insert_claim(*client, *claim_row);
      }
    } catch (const PgError& error) {
      throw claim_failure(step, error);
    }
    tx.commit("adopt_sealed_blob_at commit");
  }

  // After the commit, its own write: a federation-tier claim enters the signed wire index under
  // the hash of its row read back as stored.
  if (claim) {
    // The block above has already returned its client. A failure here reaches the caller but does
    // not undo the adoption.
    index_holds_bytes_claim(*backend_, claim->attestation.attestation_id, claim->attestation.tier);
  }
  return address;
}

// ---- At-rest grants and the pending ledger ----

std::uint64_t PostgresBlobStorage::put_at_rest_grants(
    const BlobHash& at_rest_sha256, const std::vector<federation::AtRestGrant>& grants,
    std::string_view cohort_scope) const {
  constexpr std::string_view kContext = "put_at_rest_grants";
  PgPool::Client client = take_client(*backend_, "put_at_rest_grants: ");
  Transaction tx(*client, kContext);
  // Counts rows really added, not grants passed in. With three grants of which one recipient
  // already has theirs, the result is 2; a recipient named twice in the list counts once.
  std::uint64_t inserted = 0;
  for (const federation::AtRestGrant& grant : grants) {
    inserted +=
        static_cast<std::uint64_t>(run(*client, kContext, kInsertAtRestGrant,
                                       {digest(at_rest_sha256), grant.recipient_key_id,
                                        grant.wrap_algorithm, grant.wrapped_dek, cohort_scope})
                                       .affected());
  }
  // The grants become visible together, and a failure on any of them leaves none behind. An empty
  // list commits nothing and returns 0.
  tx.commit(kContext);
  return inserted;
}

std::shared_ptr<const federation::blob::PerceptualHashMatcher>
PostgresBlobStorage::perceptual_hash_matcher() const {
  // Readers share the lock and leave with their own shared_ptr, so a matcher in use stays alive
  // even if another is installed meanwhile.
  std::shared_lock lock(matcher_lock_);
  return matcher_;
}

void PostgresBlobStorage::install_perceptual_hash_matcher(
    std::shared_ptr<const federation::blob::PerceptualHashMatcher> matcher) {
  // Exclusive, because readers copy the same pointer under the shared lock. Installing a null
  // pointer removes the current matcher.
  std::unique_lock lock(matcher_lock_);
  matcher_ = std::move(matcher);
}

void PostgresBlobStorage::put_at_rest_grant(const BlobHash& at_rest_sha256,
                                            std::string_view recipient_key_id,
                                            std::string_view wrap_algorithm,
                                            std::string_view wrapped_dek,
                                            std::string_view cohort_scope) const {
  PgPool::Client client = take_client(*backend_, "put_at_rest_grant: ");
  // A single statement, so it needs no explicit transaction. Unlike put_at_rest_grants it does not
  // tell the caller whether the grant was new or the recipient already had one.
  run(*client, "put_at_rest_grant", kInsertAtRestGrant,
      {digest(at_rest_sha256), recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope});
}

std::vector<federation::PendingKeyGrant> PostgresBlobStorage::key_grant_pending_list(
    const BlobHash& at_rest_sha256, std::string_view cohort_scope) const {
  constexpr std::string_view kContext = "key_grant_pending_list";
  PgPool::Client client = take_client(*backend_, "key_grant_pending_list: ");
  const PgResult rows =
      run(*client, kContext, kPendingList, {digest(at_rest_sha256), cohort_scope});
  std::vector<federation::PendingKeyGrant> answer;
  answer.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    // The values are placed by position, so the id must stay ahead of the signer as in
    // PendingKeyGrant. No entries give an empty vector.
    answer.push_back({column(rows, row, "attestation_id", &PgResult::text),
                      column(rows, row, "signer_key_id", &PgResult::text)});
  }
  return answer;
}

void PostgresBlobStorage::key_grant_pending_delete(const BlobHash& at_rest_sha256,
                                                   std::string_view cohort_scope,
                                                   std::string_view attestation_id) const {
  PgPool::Client client = take_client(*backend_, "key_grant_pending_delete: ");
  // The affected count is not looked at, so deleting an entry that is already gone passes quietly
  // and the call can be repeated.
  run(*client, "key_grant_pending_delete", kDeletePending,
      {digest(at_rest_sha256), cohort_scope, attestation_id});
}

}  // namespace fenra::store::postgres
