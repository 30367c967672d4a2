// PostgresDirectory: the geographic containment read. One statement reads every geographic
// community; the shared selection (federation/geo) keeps those whose constraint cell contains the
// asked cell, so the rule reads the same on every backend.

#include <string>
#include <string_view>
#include <vector>

#include "federation/geo/community_cells.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/postgres/directory/directory_operation.hpp"
#include "store/postgres/directory/directory_rows.hpp"
#include "store/postgres/directory/postgres_directory.hpp"

namespace fenra::persist::store::postgres {

namespace {

using records::FederationError;

// The ->> operator yields NULL when policy_blob is NULL or has no cohort_subkind, so such rows
// drop out of the WHERE clause. The statement takes no cell parameter because containment is
// decided in C++ afterwards. Every column decode_community_columns asks for by name must stay in
// this list.
constexpr std::string_view kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, prev_head_digest, charter_digest, persist_row_hash FROM "
    "fenralens.federation_communities WHERE policy_blob->>'cohort_subkind' = 'geographic' ORDER "
    "BY community_key_id ASC";

// T follows from the PgResult reader passed in, so the reader chosen at the call also fixes the
// field's type. A PgError becomes a backend FederationError naming the column.
template <typename T>
T column(const PgResult& r, int row, std::string_view name,
         T (PgResult::*read)(int, Column) const) {
  try {
    return (r.*read)(row, name);
  } catch (const PgError& error) {
    throw FederationError::backend("decode column " + std::string(name) + ": " + error.what());
  }
}

// The community columns of a row, as the group plane's lookups decode them.
records::Community decode_community_columns(const PgResult& r, int row) {
  records::Community community;
  community.community_key_id = column(r, row, "community_key_id", &PgResult::text);
  community.community_name = column(r, row, "community_name", &PgResult::text);
  // Reading the JSON and turning it into members are separate steps with separate texts: a
  // FederationError passes through unchanged, while any other base::Error gains the "members
  // deserialize: " prefix.
  const base::json::Value members = column(r, row, "members", &PgResult::json);
  try {
    community.members = codecs::read_community_members(members);
  } catch (const FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("members deserialize: ") + error.what());
  }
  community.founded_at = column(r, row, "founded_at", &PgResult::instant);
  community.consensus_protocol = column(r, row, "consensus_protocol", &PgResult::text);
  community.policy_blob = column(r, row, "policy_blob", &PgResult::opt_json);
  community.prev_head_digest = column(r, row, "prev_head_digest", &PgResult::text);
  community.charter_digest = column(r, row, "charter_digest", &PgResult::text);
  community.persist_row_hash = column(r, row, "persist_row_hash", &PgResult::text);
  return community;
}

}  // namespace

std::vector<records::Community> PostgresDirectory::communities_containing(
    std::string_view cell) const {
  const std::string asked(cell);
  PgPool::Client client = take_client(*backend_);
  // Only the statement runs under the operation label. Rows are decoded after it, which keeps
  // decode errors free of the operation prefix. The cost follows the number of geographic
  // communities, not the size of the answer.
  const PgResult result =
      run_labelled("communities_containing", [&] { return client->exec(kGeographicCommunities); });
  return federation::geo::communities_containing_cell(
      collect_rows(result, decode_community_columns), asked);
}

}  // namespace fenra::persist::store::postgres
