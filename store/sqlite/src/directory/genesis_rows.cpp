// SqliteDirectory: the re-bake door of the genesis delegation rows. The row goes only while it
// still has the classified row hash, and only under a baked genesis id (or one the presented,
// quorum-verified bundle names); its subject rows go with it (ON DELETE CASCADE).

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/genesis/guards.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kPurgeGenesisRow =
    "DELETE FROM federation_attestations WHERE attestation_id = ?1 AND persist_row_hash = ?2";

}  // namespace

bool SqliteDirectory::purge_genesis_delegation_row_v31(
    std::string_view attestation_id, std::string_view persist_row_hash,
    const std::optional<records::GenesisBundle>& authority) const {
  federation::genesis::require_baked_attestation(attestation_id, authority);
  return backend_->write_operation("purge_genesis_delegation_row_v31: ", [&](Connection& writer) {
    writer.prepare(kPurgeGenesisRow).bind(1, attestation_id).bind(2, persist_row_hash).step();
    return writer.changes() > 0;
  });
}

}  // namespace fenra::store::sqlite
