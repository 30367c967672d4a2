/*
 * Builds and runs paged reads of federation attestations. Both entry points check the limit, take
 * a pool client and have the shared builder turn the filter or target key, together with the
 * caller's scope, into conditions. The local helper then binds those into one query and hands it
 * to the shared pager.
 */
#include "fenra/store/postgres/attestation_listings.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "directory/rows.hpp"
#include "fenra/store/common/read_query/attestation_listing.hpp"
#include "fenra/store/postgres/paged_reads.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "listing_page.hpp"

namespace fenra::store::postgres {

namespace {

namespace rq = read_query;

const std::string kAttestationsSelect =
    "SELECT " + std::string(kAttestationColumns) + " FROM fenralens.federation_attestations";

// The conditions, numbered from $1 by the shared builder, and their values as the statement's
// first parameters in the same order (a key-id set as one text[]); the cursor and the page size
// are numbered after them.
PagedQuery paged_query_of(const rq::ScoreConditions& conditions) {
  PagedQuery q;
  // Values are bound in the builder's order, so its placeholders match: three values occupy $1 to
  // $3, and the next parameter bound is $4.
  for (const rq::FilterValue& value : conditions.values()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      q.bind(*text);
    } else if (const auto* real = std::get_if<double>(&value)) {
      q.bind(*real);
    } else if (const auto* at = std::get_if<base::Instant>(&value)) {
      q.bind(*at);
    } else {
      // The last case assumes a string list. A further alternative in the variant would still
      // compile, but would throw std::bad_variant_access here.
      q.bind(text_array_param(std::get<std::vector<std::string>>(value)));
    }
  }
  for (const std::string& condition : conditions.conditions()) q.where(condition);
  return q;
}

rq::AttestationListPage page(PgPool::Client& client, const rq::ScoreConditions& conditions,
                             const std::optional<records::AttestationCursor>& cursor,
                             std::int64_t limit, std::string_view label) {
  PagedQuery q = paged_query_of(conditions);
  const Listing listing{kAttestationsSelect, "asserted_at",         "attestation_id",
                        "AttestationCursor",  label, "decode Attestation"};
  return page_of<rq::AttestationListPage>(
      client, listing, q, cursor, limit, decode_attestation_row,
      [](const records::Attestation& row) {
        // The pair follows the listing's key columns, asserted_at first and attestation_id second.
        // Changing one order without the other would make page positions disagree with the sort.
        return std::pair(row.asserted_at, row.attestation_id);
      });
}

}  // namespace

rq::AttestationListPage list_attestations(PgPool& pool, const records::AttestationFilter& filter,
                                          const std::optional<records::AttestationCursor>& cursor,
                                          std::int64_t limit, const rq::CallerScope& scope) {
  // The limit is checked before a client is taken, so a refused limit costs no connection.
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);
  const rq::ScoreConditions conditions =
      rq::attestation_listing_conditions(rq::PlaceholderStyle::kPostgres, filter, scope);
  return page(client, conditions, cursor, limit, "list_attestations");
}

rq::AttestationListPage list_attestations_for(
    PgPool& pool, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const rq::CallerScope& scope) {
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);
  // Only the condition builder differs from list_attestations: the target key replaces the filter,
  // while the scope is still applied.
  const rq::ScoreConditions conditions =
      rq::attestations_for_conditions(rq::PlaceholderStyle::kPostgres, target_key_id, scope);
  return page(client, conditions, cursor, limit, "list_attestations_for");
}

}  // namespace fenra::store::postgres
