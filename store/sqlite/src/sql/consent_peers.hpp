#pragma once

// Statements of the consent peer projections (consent_peer_set, consent_peer_set_for) and of a
// key's consent role.
//
// The projection writer runs on the writer inside the transaction that stores the attestation,
// so the rows and the row they derive from commit or roll back together. The reads run on any
// connection and see committed rows only.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a column that is not
// text. Threads: the connection's; no state.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Applies federation::consent::consent_peer_projection of `row`: a retraction deletes every
// projection row sourced from the id it names (and the renditions it sourced); a replication
// grant replaces one row per consented peer.
void project_consent_peer_set(Connection& writer, const records::Attestation& row);

// The distinct peers of `node_key_id`'s projected grants, ascending.
std::vector<std::string> select_consent_peers(Connection& connection, std::string_view node_key_id);

// The distinct (author, peer) pairs of the projected grants that name `for_key_id`, ascending by
// author, then peer.
std::vector<std::pair<std::string, std::string>> select_consent_peers_for(
    Connection& connection, std::string_view for_key_id);

// Allocates the key row's mutation instant and sets its consent role. False when no row of
// `key_id` exists (nothing changed then).
bool update_consent_role(Connection& writer, std::string_view key_id, std::string_view role);

}  // namespace fenra::store::sqlite
