// The attestation listings of the SQLite read API: the shared conditions of an attestation query
// (read_query/attestation_listing.hpp) turned into one page statement over
// federation_attestations, run by the listing statement on a reader.

#include <string>
#include <variant>
#include <vector>

#include "fenra/store/common/read_query/attestation_listing.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/read_listings.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rq = read_query;

// The 21 columns of an Attestation, in its field order; the row decoder reads them by name.
constexpr std::string_view kAttestationSelect =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, "
    "cohort_scope, tier, promoted_at, additional_scrubs FROM federation_attestations ";

// Maps one shared filter value to a type the SQLite listing can bind. Text and doubles pass
// unchanged, while an instant must become text in the stored form, because the columns are
// compared with it as text.
ListingValue listing_value(const rq::FilterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // The text form the attestation columns keep their instants in.
  if (const auto* at = std::get_if<base::Instant>(&value)) return stored_instant_text(*at);
  // The SQLite conditions bind no lists; a list would bind as its members joined by ",".
  std::string joined;
  // Reached when the three earlier alternatives did not match. A new alternative added to
  // FilterValue would make this std::get throw std::bad_variant_access, so it needs its own branch
  // above.
  for (const std::string& member : std::get<std::vector<std::string>>(value)) {
    if (!joined.empty()) joined += ',';
    joined += member;
  }
  return joined;
}

// The cursor's keyset after the conditions, then the statement with the limit bound last.
ListingJob attestation_job(rq::ScoreConditions conditions,
                           const std::optional<records::AttestationCursor>& cursor,
                           std::int64_t limit) {
  // Paging goes by position in the sort order, not by offset. If the last row was (10:00, "b"),
  // the next page may start at (10:00, "a") and goes on to earlier times. The strict "<" keeps the
  // last row from coming back, and the id separates rows with equal times.
  if (cursor) {
    rq::check_listing_cursor_version("AttestationCursor", cursor->version);
    const std::string at = conditions.bind(cursor->last_asserted_at);
    const std::string id = conditions.bind(cursor->last_attestation_id);
    // The pair must name the same columns in the same order as the ORDER BY below, or pages would
    // skip or repeat rows.
    conditions.add("(asserted_at, attestation_id) < (" + at + ", " + id + ")");
  }
  ListingJob job;
  // One extra slot is reserved for the limit.
  job.values.reserve(conditions.values().size() + 1);
  for (const rq::FilterValue& value : conditions.values()) job.values.push_back(listing_value(value));
  // The limit goes in last, so its placeholder number equals the size of the list. With two filter
  // values and a cursor the list holds 2 + 2 + 1 = 5 values and the text ends in "LIMIT ?5".
  job.values.emplace_back(limit);
  job.sql = std::string(kAttestationSelect) + conditions.where() +
            " ORDER BY asserted_at DESC, attestation_id DESC LIMIT ?" +
            std::to_string(job.values.size());
  // The cast relies on both job builders calling check_listing_limit first, since a negative limit
  // would wrap to a huge unsigned number.
  job.limit = static_cast<std::uint64_t>(limit);
  return job;
}

}  // namespace

ListingJob attestation_listing_job(const records::AttestationFilter& filter,
                                   const std::optional<records::AttestationCursor>& cursor,
                                   std::int64_t limit, const rq::CallerScope& scope) {
  rq::check_listing_limit(limit);
  return attestation_job(
      rq::attestation_listing_conditions(rq::PlaceholderStyle::kSqlite, filter, scope), cursor,
      limit);
}

ListingJob attestations_for_job(std::string_view target_key_id,
                                const std::optional<records::AttestationCursor>& cursor,
                                std::int64_t limit, const rq::CallerScope& scope) {
  rq::check_listing_limit(limit);
  return attestation_job(
      rq::attestations_for_conditions(rq::PlaceholderStyle::kSqlite, target_key_id, scope),
      cursor, limit);
}

rq::AttestationListPage list_attestations(SqliteBackend& backend,
                                          const records::AttestationFilter& filter,
                                          const std::optional<records::AttestationCursor>& cursor,
                                          std::int64_t limit, const rq::CallerScope& scope) {
  // The job is built before a reader is requested, so the limit and cursor version checks do not
  // occupy a connection.
  const ListingJob job = attestation_listing_job(filter, cursor, limit, scope);
  return backend.run_reader_task([&](Connection& connection) {
    return attestation_listing_statement("list_attestations", job, connection);
  });
}

rq::AttestationListPage query_attestations(SqliteBackend& backend,
                                           const records::AttestationFilter& filter,
                                           const std::optional<records::AttestationCursor>& cursor,
                                           std::int64_t limit, const rq::CallerScope& scope) {
  // The statement therefore runs under the name "list_attestations" for both entry points.
  return list_attestations(backend, filter, cursor, limit, scope);
}

rq::AttestationListPage list_attestations_for(
    SqliteBackend& backend, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const rq::CallerScope& scope) {
  const ListingJob job = attestations_for_job(target_key_id, cursor, limit, scope);
  return backend.run_reader_task([&](Connection& connection) {
    return attestation_listing_statement("list_attestations_for", job, connection);
  });
}

}  // namespace fenra::store::sqlite
