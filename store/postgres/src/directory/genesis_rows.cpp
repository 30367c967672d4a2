// PostgresDirectory: the re-bake door of the genesis delegation rows. The row goes only while
// it still has the classified row hash, and only under a baked genesis id (or one the presented,
// quorum-verified bundle names); its subject rows go with it (ON DELETE CASCADE).

#include <optional>
#include <string_view>

#include "directory/operation.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kPurgeGenesisRow =
    "DELETE FROM fenralens.federation_attestations WHERE attestation_id = $1 AND "
    "persist_row_hash = $2";

}  // namespace

bool PostgresDirectory::purge_genesis_delegation_row_v31(
    std::string_view attestation_id, std::string_view persist_row_hash,
    const std::optional<records::GenesisBundle>& authority) const {
  federation::genesis::require_baked_attestation(attestation_id, authority);
  PgPool::Client client = take_client(*backend_);
  return run_labelled("purge_genesis_delegation_row_v31", [&] {
           return client->exec(kPurgeGenesisRow, {attestation_id, persist_row_hash});
         }).affected() > 0;
}

}  // namespace fenra::store::postgres
