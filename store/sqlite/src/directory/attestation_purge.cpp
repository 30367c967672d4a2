// The general purge of one attestation on SQLite and the purge of what was derived from it. The
// row is read and classified before the writer is taken; the delete takes the row's subject rows
// with it by the foreign-key cascade, and leaves its wire index entry, consent peer rows and
// renditions to purge_attestation_projections, whose three deletes are separate statements (a
// failure leaves the earlier ones done; running it again completes it).

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/rules/attestation_purge.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kDeleteAttestation =
    "DELETE FROM federation_attestations WHERE attestation_id = ?1";
constexpr std::string_view kDeleteWireEntry =
    "DELETE FROM signed_wire_index WHERE kind = 'Attestation' AND record_key = ?1";
constexpr std::string_view kDeleteConsentPeers =
    "DELETE FROM consent_peer_set WHERE source_attestation_id = ?1";
constexpr std::string_view kDeleteRenditions =
    "DELETE FROM blob_renditions WHERE source_attestation_id = ?1";

}  // namespace

bool SqliteDirectory::purge_attestation_v31(std::string_view attestation_id) const {
  const std::optional<records::Attestation> row = get_attestation(attestation_id);
  if (row) federation::rules::check_attestation_purgeable(*row);
  return backend_->write_operation("purge_attestation_v31: ", [&](Connection& writer) {
    Statement remove = prepare_with_parameters(writer, kDeleteAttestation, 1);
    remove.bind(1, attestation_id);
    remove.run();
    return writer.changes() > 0;
  });
}

void SqliteDirectory::purge_attestation_projections(std::string_view attestation_id) const {
  const std::string record_key =
      store::wire_record_key({{"attestation_id", attestation_id}});
  backend_->write_operation("purge_attestation_projections: ", [&](Connection& writer) {
    for (const auto& [sql, key] :
         {std::pair{kDeleteWireEntry, std::string_view(record_key)},
          std::pair{kDeleteConsentPeers, attestation_id}, std::pair{kDeleteRenditions, attestation_id}}) {
      Statement remove = prepare_with_parameters(writer, sql, 1);
      remove.bind(1, key);
      remove.run();
    }
  });
}

}  // namespace fenra::store::sqlite
