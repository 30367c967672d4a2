#pragma once

// Statements of the attestation tables: federation_attestations, its side tables
// (federation_withdraws_admission_depths, federation_trust_direction_held, attestation_subjects)
// and the revocation rows of a subject digest. The reads find rows by attester, subject, type,
// content and reference, list the expired, count them by type and page through them for
// sweeps, migrations and post-quantum completion; the writes are the steps of the local-tier
// attestation write and of the admitted (gated) attestation write, each run by its caller inside
// one transaction on the writer. The subject rows and the depth entry serve both writes.
//
// Every function runs its statements on the connection it is given (a borrowed reader or the
// writer; the reads stay valid on a query_only connection). Every value is bound as a parameter;
// the two statements built at run time are put together from constants only. A list read
// collects every row in the statement's order and the first row that fails to decode fails the
// whole read: nothing partial is returned.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a row that does not
// decode. The calling operation words either as "<operation>: <what()>".
//
// Threads: the connection's; these functions keep no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The serve position of a federation_attestations row: its admission, or for a row admitted
// before admission instants were kept its promotion, else its assertion. Every write that adds
// or moves an attestation row takes its admitted_at over this expression (select_max_timestamp).
inline constexpr std::string_view kAttestationServePosition =
    "COALESCE(admitted_at, promoted_at, asserted_at)";

// ---- Row decoders (columns read by name) ----

// One Attestation from a row carrying the 21 attestation columns. attestation_envelope,
// subject_key_ids and additional_scrubs are JSON text; original_content_hash a BLOB turned into
// lower-case hex; the instants RFC 3339 text; withdraws_admission_rule an integer 0 to 255 or
// NULL. A column of the wrong storage class, JSON that does not parse or has the wrong shape, or
// an instant that does not read throws RowError.
records::Attestation decode_attestation_row(const Statement& row);

// One Revocation from a row carrying the 17 columns of the subject listing, with the same rules.
records::Revocation decode_revocation_row(const Statement& row);

// ---- Reads ----

// Whether `attesting_key_id` already holds an attestation of `attestation_type` whose envelope
// is a JSON object with a string `references_attestation_id` equal, byte for byte, to
// `referenced_attestation_id`. Envelopes that are not such objects are passed over.
bool attester_holds_retraction(Connection& connection, std::string_view attestation_type,
                               std::string_view attesting_key_id,
                               std::string_view referenced_attestation_id);

// The stored persist_row_hash of `attestation_id`; none when no row has that id.
std::optional<std::string> select_attestation_row_hash(Connection& connection,
                                                       std::string_view attestation_id);

// (attesting key id, envelope text) of every claim of `claim_type` that its own attester has not
// withdrawn or recanted, ascending by attester then attestation id.
std::vector<std::pair<std::string, std::string>> select_holder_claims(Connection& connection,
                                                                      std::string_view claim_type);

// Federation-tier rows said by / about a key, newest asserted_at first.
std::vector<records::Attestation> select_attestations_by(Connection& connection,
                                                         std::string_view attesting_key_id);
std::vector<records::Attestation> select_attestations_for(Connection& connection,
                                                          std::string_view attested_key_id);
// The rows select_attestations_for answers whose type is one of `attestation_types` (none for
// an empty list), newest asserted_at first.
std::vector<records::Attestation> select_attestations_for_of_types(
    Connection& connection, std::string_view attested_key_id,
    const std::vector<std::string>& attestation_types);
// Federation-tier rows whose subject_key_ids hold `subject_key_id` (its subject rows seek
// them; a row that names the key only as its attested key is not one), newest first.
std::vector<records::Attestation> select_attestations_by_subject(Connection& connection,
                                                                 std::string_view subject_key_id);

// One entry per attestation type (both tiers), ascending by type. A negative count reads as 0;
// an earliest or latest asserted_at that does not read as RFC 3339 reads as the current time.
std::vector<records::AttestationTypeCensusRow> select_attestation_type_census(
    Connection& connection);

// The consent-revocation statement: the text without `since` ends " ORDER BY asserted_at DESC"
// and takes no parameter; with it, " AND asserted_at >= ?1" comes before the order.
std::string consent_revocations_sql(bool with_since);
// withdraws rows admitted under rules 2, 3 or 4 and rows whose dimension names a revoked consent
// state, both tiers, newest first; only rows asserted at or after `since` when it is given.
std::vector<records::Attestation> select_consent_revocations(
    Connection& connection, const std::optional<base::Instant>& since);

// The SQL condition, over the column expression `column` (a constant of the calling code), that
// an envelope names no non-empty community_id, community_key_id, cohort_key_id or family_key_id
// and holds no content pointer under a community key.
std::string unbound_envelope_predicate(std::string_view column);
// The widening-candidate statement (cursor ?1, limit ?2, "supersedes" ?3, "delegates_to" ?4).
std::string widening_candidates_sql();
// Federation-tier self or family rows bound to no group key that their attester has not
// superseded and, for a delegates_to, that no wider delegates_to of the same attester, subject
// and dimension already matches (an absent dimension matches an absent one); ascending by
// attestation id after `after`, at most `limit`.
std::vector<records::Attestation> select_widening_candidates(Connection& connection,
                                                             std::optional<std::string_view> after,
                                                             std::uint32_t limit);

// The stored admission depth of a withdraws row, as stored (the caller decides what a negative
// value means); none when no row.
std::optional<std::int64_t> select_withdraws_admission_depth(Connection& connection,
                                                             std::string_view attestation_id);

// The ids among `attestation_ids` whose trust direction is held, ascending. An empty list runs
// no statement.
std::vector<std::string> select_trust_direction_held_among(
    Connection& connection, const std::vector<std::string>& attestation_ids);

// Rows of `granter` / for `grantee` that a consent peer set rests on, newest first.
std::vector<records::Attestation> select_live_consent_grants_by(Connection& connection,
                                                                std::string_view granter);
std::vector<records::Attestation> select_live_consent_grants_for(Connection& connection,
                                                                 std::string_view grantee);

// Federation-tier scores rows whose envelope text contains `content_hash` (LIKE, so ASCII
// letters match without regard to case), newest first. A prefilter: the caller keeps the rows
// whose envelope really binds the content.
std::vector<records::Attestation> select_scores_citing_content(Connection& connection,
                                                               std::string_view content_hash);

// Ids of rows whose stored expires_at sorts, as text, before the cutoff's stored text, excluding
// the structural types; earliest expiry first. A limit above the signed 64-bit range is bound as
// its maximum; an offset above it (a negative signed value) as 0.
std::vector<std::string> select_expired_attestation_ids(Connection& connection,
                                                        base::Instant cutoff, std::uint64_t limit,
                                                        std::uint64_t offset);

// Local-tier rows, and every row of both tiers for a migration walk: ascending by attestation
// id, strictly after `after` when given, at most `limit`.
std::vector<records::Attestation> select_local_tier_attestations(
    Connection& connection, std::optional<std::string_view> after, std::uint32_t limit);
std::vector<records::Attestation> select_attestations_for_migration(
    Connection& connection, std::optional<std::string_view> after, std::uint32_t limit);

// Federation-tier withdraws, recants and supersedes rows whose top-level
// references_attestation_id is `referenced_attestation_id`, whoever wrote them, newest first.
std::vector<records::Attestation> select_attestations_referencing(
    Connection& connection, std::string_view referenced_attestation_id);

// A row still waiting for its post-quantum signature, as stored.
struct PendingAttestationRow {
  std::string attestation_id;
  std::string envelope_text;
  std::string scrub_signature_classical;

  bool operator==(const PendingAttestationRow&) const = default;
};
// Rows without pqc_completed_at, oldest asserted_at first, at most `limit` (a negative limit is
// SQLite's: no limit).
std::vector<PendingAttestationRow> select_hybrid_pending_attestations(Connection& connection,
                                                                      std::int64_t limit);

// Revocations whose subject digest is exactly `digest` (so only the lower-case form finds
// rows), latest effective_at first.
std::vector<records::Revocation> select_revocations_for_subject(Connection& connection,
                                                                std::string_view digest);

// ---- Steps of the local-tier write (writer, inside the caller's transaction) ----

// Deletes the local-tier rows of `attesting_key_id` whose envelope dimension is `dimension`, and
// first the renditions sourced from them. Federation-tier rows are never touched.
void delete_local_attestations_of_dimension(Connection& writer, std::string_view attesting_key_id,
                                            std::string_view dimension);

// Inserts `row` at tier 'local' with promoted_at NULL and withdraws_admission_rule NULL, unless
// a row of the same attestation_id exists (then nothing changes). Returns whether a row was
// inserted. The envelope is stored as `envelope_text`.
bool insert_local_attestation_row(Connection& writer, const records::Attestation& row,
                                  std::string_view envelope_text,
                                  std::span<const std::uint8_t> original_content_hash,
                                  base::Instant admitted_at);

// The subject index rows of an attestation: one per distinct subject (attested_key_id and each
// of subject_key_ids), replacing an existing row of the same subject and attestation.
void write_attestation_subject_rows(Connection& writer, const records::Attestation& row,
                                    const std::optional<std::string>& dimension,
                                    std::string_view tier);

// ---- Steps of the admitted attestation write (writer, inside the caller's transaction) ----

// The column values of an admitted row that are rendered before the write: the envelope as
// compact JSON, the content hash as its 32 bytes, the subject list and the co-scrubs as JSON.
struct AdmittedColumns {
  std::string envelope_text;
  std::vector<std::uint8_t> original_content_hash;
  std::string subject_key_ids;
  std::string additional_scrubs;
};

// Inserts `row` exactly as given (its tier, promotion, withdraws rule and row hash included)
// with `admitted_at`, unless a row of the same attestation_id exists (then nothing changes).
// Returns whether a row was inserted.
bool insert_admitted_attestation_row(Connection& writer, const records::Attestation& row,
                                     const AdmittedColumns& columns, base::Instant admitted_at);

// Records `depth` for the stored row `attestation_id` when it has no depth entry yet; no stored
// row, or one with its entry, changes nothing.
void repair_withdraws_admission_depth(Connection& writer, std::string_view attestation_id,
                                      std::int64_t depth);

// Records the delegation-walk depth a withdraws row was admitted under (the schema allows 0 to
// 16), replacing an earlier entry.
void upsert_withdraws_admission_depth(Connection& writer, std::string_view attestation_id,
                                      std::int64_t depth);

// One page of the attestation log as selected, before its quarantine step: federation-tier
// rows (those whose subject rows name `subject_key_id`, each once, when given) strictly before
// the cursor's (asserted_at, attestation_id), newest first, at most `limit`.
std::vector<records::Attestation> select_attestation_log(
    Connection& connection, const std::optional<std::string>& subject_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit);

// ---- Score reads ----

// The rows of attestation_subjects s JOIN federation_attestations fa that `conditions` (SQLite
// style, its values bound in order) select, each attestation once, newest first by
// (asserted_at, attestation_id), at most `limit` (bound after the conditions' values).
std::vector<records::Attestation> select_score_rows(Connection& connection,
                                                    const read_query::ScoreConditions& conditions,
                                                    std::int64_t limit);

// Every supersedes, withdraws and recants row (both tiers, any scope) by one of `attesters`;
// an empty list runs no statement.
std::vector<records::Attestation> select_attester_retractions(
    Connection& connection, const std::vector<std::string>& attesters);

}  // namespace fenra::store::sqlite
