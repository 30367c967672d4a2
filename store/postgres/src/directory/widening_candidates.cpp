// PostgresDirectory: the narrow rows a widening pass may offer to a wider audience, paged by
// attestation id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// The envelope binds the row to no party but its producer: no non-empty group key member, and
// no community content pointer (an object with a 64-digit hexadecimal content_sha256 and a
// non-empty community_key_id) as a direct member or an element of an array member. Built from
// constants only.
std::string no_party_predicate(std::string_view column) {
  const std::string c = std::string(column) + "::jsonb";
  std::string sql = "(";
  for (std::string_view key :
       {"community_id", "community_key_id", "cohort_key_id", "family_key_id"}) {
    const std::string k(key);
    sql += "(COALESCE(jsonb_typeof(" + c + " -> '" + k + "'), '') <> 'string' OR (" + c + " ->> '" +
           k + "') = '') AND ";
  }
  sql += "NOT EXISTS (SELECT 1 FROM jsonb_each(CASE WHEN jsonb_typeof(" + c + ") = 'object' THEN " +
         c +
         " ELSE '{}'::jsonb END) top CROSS JOIN LATERAL (SELECT top.value AS v UNION ALL SELECT "
         "item FROM jsonb_array_elements( CASE WHEN jsonb_typeof(top.value) = 'array' THEN "
         "top.value ELSE '[]'::jsonb END) item) ptr WHERE jsonb_typeof(ptr.v) = 'object' AND "
         "jsonb_typeof(ptr.v -> 'content_sha256') = 'string' AND (ptr.v ->> 'content_sha256') ~ "
         "'^[0-9a-fA-F]{64}$' AND jsonb_typeof(ptr.v -> 'community_key_id') = 'string' AND "
         "(ptr.v ->> 'community_key_id') <> ''))";
  return sql;
}

// A narrow federation row naming no other party, not superseded by its own attester and, for a
// delegation, without a wider federation twin of the same attester, subject and dimension (an
// absent dimension equals an absent one). Ids order, and the cursor compares, by their bytes, as
// SQLite and memory order them; the tier and scope tests are those the byte-order index of the
// narrow rows is filtered by, so that the page walks that index in order.
std::string widening_candidates_sql() {
  return "SELECT " + std::string(kAttestationColumns) +
         " FROM fenralens.federation_attestations a WHERE a.tier = 'federation' AND "
         "a.cohort_scope IN ('self', 'family') AND " +
         no_party_predicate("a.attestation_envelope") +
         " AND ($1::text IS NULL OR a.attestation_id COLLATE \"C\" > $1) AND NOT EXISTS (SELECT 1 "
         "FROM fenralens.federation_attestations s WHERE s.attestation_type = $3 AND "
         "s.attesting_key_id = a.attesting_key_id AND (s.attestation_envelope::jsonb ->> "
         "'references_attestation_id') = a.attestation_id::text) AND NOT EXISTS (SELECT 1 FROM "
         "fenralens.federation_attestations e WHERE e.tier = 'federation' AND e.cohort_scope "
         "NOT IN ('self', 'family') AND e.attestation_type = $4 AND a.attestation_type = $4 AND "
         "e.attesting_key_id = a.attesting_key_id AND e.attested_key_id = a.attested_key_id AND "
         "(e.attestation_envelope::jsonb ->> 'dimension') IS NOT DISTINCT FROM "
         "(a.attestation_envelope::jsonb ->> 'dimension')) ORDER BY a.attestation_id COLLATE \"C\" "
         "ASC LIMIT $2";
}

}  // namespace

std::vector<records::Attestation> PostgresDirectory::list_widening_candidates(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  static const std::string sql = widening_candidates_sql();
  const PgParam params[] = {after, static_cast<std::int64_t>(limit), "supersedes", "delegates_to"};
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("list_widening_candidates", [&] { return client->exec(sql, params); });
  return collect_rows(result, decode_attestation_row);
}

}  // namespace fenra::store::postgres
