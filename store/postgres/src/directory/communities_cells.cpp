// PostgresDirectory: the geographic containment read. One statement reads every geographic
// community; the shared selection (federation/geo) keeps those whose constraint cell contains the
// asked cell, so the rule reads the same on every backend.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/geo/community_cells.hpp"
#include "fenra/records/community.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, prev_head_digest, charter_digest, persist_row_hash FROM "
    "fenralens.federation_communities WHERE policy_blob->>'cohort_subkind' = 'geographic' ORDER "
    "BY community_key_id COLLATE \"C\" ASC";

}  // namespace

std::vector<records::Community> PostgresDirectory::communities_containing(
    std::string_view cell) const {
  const std::string asked(cell);
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("communities_containing", [&] { return client->exec(kGeographicCommunities); });
  return federation::geo::communities_containing_cell(collect_rows(result, decode_community_row),
                                                      asked);
}

}  // namespace fenra::store::postgres
