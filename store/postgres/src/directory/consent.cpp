// PostgresDirectory: a key's consent role, the consent peers of a node, and the consent peer
// projections the attestation write keeps.

#include <optional>
#include <string>
#include <vector>

#include "directory/consent_projection.hpp"
#include "directory/joined_columns.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/federation/consent/consent_peer_projection.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

// Keeps consent state in federation_keys and two peer tables, and reads it back.
// project_consent_peer_set fills or clears the peer tables from one attestation, on the connection
// its caller hands in; the directory methods take their own client from the pool. The listings
// return either bare key ids or, through live_grants, the attestations that some peer row still
// names as its source. A grant therefore counts as live only while a projected row points at it.
constexpr std::string_view kGreatestKeyPosition =
    "SELECT MAX(GREATEST(admitted_at, mutated_at)) FROM fenralens.federation_keys";
// The role and mutated_at change in one statement, so a new role is not stored without its new
// position.
constexpr std::string_view kSetConsentRole =
    "UPDATE fenralens.federation_keys SET consent_role = $2, mutated_at = $3 WHERE key_id = $1";
// One peer can have several rows under a node, one for each for_key_id, and the grouping folds
// them: p stored for f1 and for f2 is listed once. COLLATE "C" orders by bytes, whatever the
// database locale.
constexpr std::string_view kConsentPeers =
    "SELECT peer_key_id FROM fenralens.consent_peer_set WHERE node_key_id = $1 GROUP BY "
    "peer_key_id ORDER BY peer_key_id COLLATE \"C\" ASC";

// The same question from the other side: the key asked about is the one the grants were made for,
// so each row must also say which author named the peer.
constexpr std::string_view kConsentPeersFor =
    "SELECT author_key_id, peer_key_id FROM fenralens.consent_peer_set_for WHERE for_key_id = $1 "
    "GROUP BY author_key_id, peer_key_id ORDER BY author_key_id COLLATE \"C\" ASC, peer_key_id "
    "COLLATE \"C\" ASC";

// A text column of a peer read; its failure names the column alone.
std::string peer_column(const PgResult& result, int row, const char* column) {
  try {
    return result.text(row, std::string_view(column));
  } catch (const PgError& error) {
    throw FederationError::backend(std::string(column) + ": " + error.what());
  }
}

// EXISTS, unlike a join, returns a grant once however many peer rows it has: a grant with three
// peers is still one row.
const std::string kLiveGrantsBy =
    "SELECT " + std::string(kPrefixedAttestationColumns) +
    " FROM fenralens.federation_attestations fa WHERE fa.attesting_key_id = $1 AND EXISTS (SELECT "
    "1 FROM fenralens.consent_peer_set cps "
    "WHERE cps.source_attestation_id = fa.attestation_id::text) ORDER BY fa.asserted_at DESC";
// The key is matched on the peer row, not on the attestation, so grants of different authors for
// the same key come back together.
const std::string kLiveGrantsFor =
    "SELECT " + std::string(kPrefixedAttestationColumns) +
    " FROM fenralens.federation_attestations fa WHERE 1 = 1 AND EXISTS (SELECT 1 FROM "
    "fenralens.consent_peer_set_for cps WHERE "
    "cps.source_attestation_id = fa.attestation_id::text AND cps.for_key_id = $1) ORDER BY "
    "fa.asserted_at DESC";

// The SQL only proves that a peer row names the attestation; the shared filter then decides which
// of those rows are returned, and it keeps the same rule for both listings.
std::vector<records::Attestation> live_grants(const PostgresBackend& backend,
                                              std::string_view label, const std::string& sql,
                                              std::string_view key_id) {
  PgPool::Client client = take_client(backend);
  const PgResult result =
      run_labelled(label, [&] { return client->exec(sql, {std::string(key_id)}); });
  return federation::consent::only_replication_grants(collect_rows(result, decode_attestation_row));
}

// Matches on the source, so it removes just the rows this attestation was the last to write. If
// grant A wrote p1 and p2 and grant B of the same author and for key then wrote p2, retracting A
// deletes p1 and leaves p2 to B.
constexpr std::string_view kDeletePeerSet =
    "DELETE FROM fenralens.consent_peer_set WHERE source_attestation_id = $1";
constexpr std::string_view kDeletePeerSetFor =
    "DELETE FROM fenralens.consent_peer_set_for WHERE source_attestation_id = $1";
// Renditions hang on the same source id, so a retraction clears them together with the peers.
constexpr std::string_view kDeleteRenditions =
    "DELETE FROM fenralens.blob_renditions WHERE source_attestation_id = $1";
// A repeated (node, for, peer) triple takes over the existing row instead of adding one; its
// source and asserted_at become those of the attestation projected last.
constexpr std::string_view kUpsertPeerSet =
    "INSERT INTO fenralens.consent_peer_set (node_key_id, for_key_id, peer_key_id, "
    "source_attestation_id, asserted_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (node_key_id, "
    "for_key_id, peer_key_id) DO UPDATE SET source_attestation_id = "
    "EXCLUDED.source_attestation_id, "
    "asserted_at = EXCLUDED.asserted_at";
constexpr std::string_view kUpsertPeerSetFor =
    "INSERT INTO fenralens.consent_peer_set_for (author_key_id, for_key_id, peer_key_id, "
    "source_attestation_id, asserted_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (author_key_id, "
    "for_key_id, peer_key_id) DO UPDATE SET source_attestation_id = "
    "EXCLUDED.source_attestation_id, asserted_at = EXCLUDED.asserted_at";

}  // namespace

// An attestation is handled as a retraction, as a grant, or not at all. Retraction is tested first
// and returns, so one row is never both.
void project_consent_peer_set(PgConnection& connection, const records::Attestation& row) {
  const federation::consent::ConsentPeerProjection projection =
      federation::consent::consent_peer_projection(row);
  if (projection.retracted_source) {
    run_labelled("consent peer set retraction", [&] {
      // Each statement gets the same source id. A source that had projected nothing deletes no
      // rows, which is not an error.
      for (std::string_view sql : {kDeletePeerSet, kDeletePeerSetFor, kDeleteRenditions}) {
        connection.exec(sql, {*projection.retracted_source});
      }
    });
    return;
  }
  if (!projection.grant) return;
  const auto& grant = *projection.grant;
  run_labelled("consent peer set projection", [&] {
    // Each peer is written by itself, so an empty peer list writes nothing. Two peers with a named
    // for key make four upserts, without one just two.
    for (const std::string& peer : grant.peer_key_ids) {
      connection.exec(kUpsertPeerSet, {grant.author_key_id, grant.for_key_id(), peer,
                                       row.attestation_id, row.asserted_at});
      // The first table takes for_key_id() in either case; this one gets a row only when the grant
      // itself named a key, so list_consent_peers_for shows named grants alone.
      if (grant.named_for_key_id) {
        connection.exec(kUpsertPeerSetFor, {grant.author_key_id, grant.for_key_id(), peer,
                                            row.attestation_id, row.asserted_at});
      }
    }
  });
}

void PostgresDirectory::set_consent_role(std::string_view key_id,
                                         std::string_view consent_role) const {
  const std::string role(consent_role);
  // Checked before a client is taken, so a refused role costs no connection and changes no row.
  if (std::optional<std::string> refusal = federation::rules::validate_consent_role(role)) {
    throw FederationError::invalid_argument(*refusal);
  }
  const std::string id(key_id);
  std::int64_t changed = 0;
  {
    // The optional lives in this inner block so that the client is given back before the wire
    // index step below; this method does not hold it through that work.
    std::optional<PgPool::Client> held(take_client(*backend_));
    PgConnection& connection = **held;
    // The query looks at the whole table, not just this key. GREATEST skips NULL, so a key that
    // was never mutated still counts with its admitted_at.
    const base::Instant mutated_at =
        next_serve_position(connection, kGreatestKeyPosition, "last serve position");
    changed = run_labelled("set_consent_role " + id, [&] {
                return connection.exec(kSetConsentRole, {id, role, mutated_at});
              }).affected();
  }
  // An UPDATE that matches no key succeeds in SQL, so the count is what tells an unknown key
  // apart. Throwing here also keeps the wire index untouched.
  if (changed == 0) {
    throw FederationError::invalid_argument("set_consent_role: no federation_keys row for " + id);
  }
  // The row hash leaves the role out, but the record the wire index serves carries it.
  upsert_key_wire_index(id);
}

// A node without peers gives an empty list; one column that cannot be read fails the whole
// listing.
std::vector<std::string> PostgresDirectory::list_consent_peers(std::string_view node_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_consent_peers", [&] {
    return client->exec(kConsentPeers, {std::string(node_key_id)});
  });
  std::vector<std::string> peers;
  peers.reserve(result.rows());
  for (int row = 0; row < result.rows(); ++row) {
    peers.push_back(peer_column(result, row, "peer_key_id"));
  }
  return peers;
}

std::vector<std::pair<std::string, std::string>> PostgresDirectory::list_consent_peers_for(
    std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_consent_peers_for", [&] {
    return client->exec(kConsentPeersFor, {std::string(key_id)});
  });
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(result.rows());
  for (int row = 0; row < result.rows(); ++row) {
    // The author comes first in the pair and the peer second, matching the sort order of the
    // statement.
    pairs.emplace_back(peer_column(result, row, "author_key_id"),
                       peer_column(result, row, "peer_key_id"));
  }
  return pairs;
}

std::vector<records::Attestation> PostgresDirectory::list_live_consent_grants_by(
    std::string_view key_id) const {
  return live_grants(*backend_, "list_live_consent_grants_by", kLiveGrantsBy, key_id);
}

std::vector<records::Attestation> PostgresDirectory::list_live_consent_grants_for(
    std::string_view key_id) const {
  return live_grants(*backend_, "list_live_consent_grants_for", kLiveGrantsFor, key_id);
}

}  // namespace fenra::store::postgres
