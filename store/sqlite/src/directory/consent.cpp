// SqliteDirectory: a key's consent role and the consent peers of a node.

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/consent/consent_peer_projection.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/consent_peers.hpp"

namespace fenra::store::sqlite {

using records::FederationError;

// Keeps the consent role of a key and answers the four consent listings. A role change passes
// validation, then the row update on the writer, then the refresh of that key's wire index entry,
// in that order. Each listing is one select inside a labelled read operation. The two grant
// listings also send their rows through the shared replication filter before returning them.
void SqliteDirectory::set_consent_role(std::string_view key_id,
                                       std::string_view consent_role) const {
  const std::string role(consent_role);
  // Judged before the writer is used, so a refused role leaves both the row and the index entry as
  // they were. The caller gets the rule's own text.
  if (std::optional<std::string> refusal = federation::rules::validate_consent_role(role)) {
    throw FederationError::invalid_argument(*refusal);
  }
  const std::string id(key_id);
  const bool updated = backend_->write_operation("set_consent_role: ", [&](Connection& writer) {
    return update_consent_role(writer, id, role);
  });
  // A false result means no row took the role. Throwing here also keeps the index refresh below
  // from running for an id that has no key row.
  if (!updated) {
    throw FederationError::invalid_argument("set_consent_role: no federation_keys row for " + id);
  }
  // The row hash leaves the role out, but the record the wire index serves carries it.
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this), id);
}

std::vector<std::string> SqliteDirectory::list_consent_peers(std::string_view node_key_id) const {
  const std::string id(node_key_id);
  return backend_->read_operation("list_consent_peers: ", [&](Connection& connection) {
    return select_consent_peers(connection, id);
  });
}

std::vector<std::pair<std::string, std::string>> SqliteDirectory::list_consent_peers_for(
    std::string_view key_id) const {
  const std::string id(key_id);
  return backend_->read_operation("list_consent_peers_for: ", [&](Connection& connection) {
    return select_consent_peers_for(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_live_consent_grants_by(
    std::string_view key_id) const {
  const std::string id(key_id);
  // The select does not settle the result alone: the filter runs on the rows once the read has
  // returned, and can still drop some.
  return federation::consent::only_replication_grants(backend_->read_operation(
      "list_live_consent_grants_by: ",
      [&](Connection& connection) { return select_live_consent_grants_by(connection, id); }));
}

std::vector<records::Attestation> SqliteDirectory::list_live_consent_grants_for(
    std::string_view key_id) const {
  const std::string id(key_id);
  // The listing by machine reports its failures under the listing by author's name.
  return federation::consent::only_replication_grants(backend_->read_operation(
      "list_live_consent_grants_by: ",
      [&](Connection& connection) { return select_live_consent_grants_for(connection, id); }));
}

}  // namespace fenra::store::sqlite
