/*
 * Keeps two lookup tables in step with consent attestations and reads them back, and sets the
 * consent role on a key row. An attestation passes through consent_peer_projection, which yields a
 * retraction, a grant or neither, and that result alone decides which statements run. Rows carry
 * the id of the attestation they came from, and a later retraction finds them by it. The two
 * selects read what those upserts left.
 */
#include "sql/consent_peers.hpp"

#include "fenra/federation/consent/consent_peer_projection.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The three deletes share one shape, a single source_attestation_id parameter, so the retraction
// loop can run them with the same binding.
constexpr std::string_view kDeletePeerSet =
    "DELETE FROM consent_peer_set WHERE source_attestation_id = ?1";
constexpr std::string_view kDeletePeerSetFor =
    "DELETE FROM consent_peer_set_for WHERE source_attestation_id = ?1";
constexpr std::string_view kDeleteRenditions =
    "DELETE FROM blob_renditions WHERE source_attestation_id = ?1";
constexpr std::string_view kUpsertPeerSet =
    "INSERT OR REPLACE INTO consent_peer_set (node_key_id, for_key_id, peer_key_id, "
    "source_attestation_id, asserted_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kUpsertPeerSetFor =
    "INSERT OR REPLACE INTO consent_peer_set_for (author_key_id, for_key_id, peer_key_id, "
    "source_attestation_id, asserted_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// DISTINCT is needed because one node can hold the same peer under several for_key_id values.
constexpr std::string_view kConsentPeers =
    "SELECT DISTINCT peer_key_id FROM consent_peer_set WHERE node_key_id = ?1 ORDER BY "
    "peer_key_id ASC";
constexpr std::string_view kConsentPeersFor =
    "SELECT DISTINCT author_key_id, peer_key_id FROM consent_peer_set_for WHERE for_key_id = ?1 "
    "ORDER BY author_key_id ASC, peer_key_id ASC";
constexpr std::string_view kSetConsentRole =
    "UPDATE federation_keys SET consent_role = ?2, mutated_at = ?3 WHERE key_id = ?1";

}  // namespace

void project_consent_peer_set(Connection& writer, const records::Attestation& row) {
  const federation::consent::ConsentPeerProjection projection =
      federation::consent::consent_peer_projection(row);
  // A retraction names the earlier attestation, not this row, so the deletes bind that id. It
  // returns before the grant branch and writes no rows; a source that projected nothing makes the
  // deletes no-ops.
  if (projection.retracted_source) {
    for (std::string_view sql : {kDeletePeerSet, kDeletePeerSetFor, kDeleteRenditions}) {
      prepare_with_parameters(writer, sql, 1).bind_all(*projection.retracted_source).run();
    }
    return;
  }
  if (!projection.grant) return;
  const auto& grant = *projection.grant;
  const std::string asserted_at = stored_instant_text(row.asserted_at);
  for (const std::string& peer : grant.peer_key_ids) {
    // On a unique-key collision OR REPLACE drops the old row, so source_attestation_id moves to
    // this attestation and retracting the earlier one no longer removes the row.
    prepare_with_parameters(writer, kUpsertPeerSet, 5)
        .bind_all(grant.author_key_id, grant.for_key_id(), peer, row.attestation_id, asserted_at)
        .run();
    // The second table takes a row just when the grant names a for key explicitly; the first table
    // gets one for each peer either way.
    if (grant.named_for_key_id) {
      prepare_with_parameters(writer, kUpsertPeerSetFor, 5)
          .bind_all(grant.author_key_id, grant.for_key_id(), peer, row.attestation_id, asserted_at)
          .run();
    }
  }
}

std::vector<std::string> select_consent_peers(Connection& connection,
                                              std::string_view node_key_id) {
  Statement statement = prepare_with_parameters(connection, kConsentPeers, 1);
  statement.bind(1, node_key_id);
  std::vector<std::string> peers;
  while (statement.step()) peers.push_back(RowReader(statement).text("peer_key_id"));
  return peers;
}

std::vector<std::pair<std::string, std::string>> select_consent_peers_for(
    Connection& connection, std::string_view for_key_id) {
  Statement statement = prepare_with_parameters(connection, kConsentPeersFor, 1);
  statement.bind(1, for_key_id);
  std::vector<std::pair<std::string, std::string>> pairs;
  while (statement.step()) {
    const RowReader reader(statement);
    pairs.emplace_back(reader.text("author_key_id"), reader.text("peer_key_id"));
  }
  return pairs;
}

bool update_consent_role(Connection& writer, std::string_view key_id, std::string_view role) {
  // The instant is allocated before the update is tried, so this happens even when no row has the
  // key.
  const std::string mutated_at = key_row_instant_text(next_key_serve_position(writer));
  prepare_with_parameters(writer, kSetConsentRole, 3).bind_all(key_id, role, mutated_at).run();
  // SQLite counts rows matched by the WHERE clause, so setting the role a key already has still
  // returns true.
  return writer.changes() != 0;
}

}  // namespace fenra::store::sqlite
